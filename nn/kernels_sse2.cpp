// SSE2 kernels (4 lanes): the baseline every x86-64 CPU runs. Compiled without extra -m flags.
#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "nn/kernel_common.h"
#include "nn/kernels.h"

namespace nn {
namespace sse2 {
namespace {

struct V {
  using T = __m128;
  static constexpr int kWidth = 4;
  // Broadcasting an input costs a shuffle here, so blocks are wide in channels and narrow in
  // pixels: NP·NV accumulators plus one broadcast and one product within the 16 registers, and
  // no more than 8 vectors of channels (with 11 or 12 the compiler spilled accumulators).
  static constexpr int kMaxVectors = 8;
  static constexpr int pixelsFor(int nv) { return nv == 1 ? 12 : nv == 2 ? 6 : nv == 3 ? 4 : nv == 4 ? 3 : nv <= 6 ? 2 : 1; }
  static constexpr int kRegisters = 16;
  static T load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, T v) { _mm_storeu_ps(p, v); }
  // The first n (1..3) lanes, touching nothing beyond them; the rest read as zero and are
  // never stored.
  static T loadN(const float* p, int n) {
    if (n == 1) return _mm_load_ss(p);
    // (the 64-bit integer forms are the ones declared for unaligned addresses)
    const T lo = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return n == 2 ? lo : _mm_movelh_ps(lo, _mm_load_ss(p + 2));
  }
  static void storeN(float* p, T v, int n) {
    if (n == 1) return _mm_store_ss(p, v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v));
    if (n == 3) _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
  }
  static T set1(float x) { return _mm_set1_ps(x); }
  // Half a vector of floats at p in both halves; a in the low half's lanes, b in the high half's.
  static T dupHalf(const float* p) { return _mm_castpd_ps(_mm_load1_pd(reinterpret_cast<const double*>(p))); }
  static T pairSet(float a, float b) { return _mm_shuffle_ps(_mm_set_ss(a), _mm_set_ss(b), 0); }
  static T zero() { return _mm_setzero_ps(); }
  static T add(T a, T b) { return _mm_add_ps(a, b); }
  static T mul(T a, T b) { return _mm_mul_ps(a, b); }
  static T div(T a, T b) { return _mm_div_ps(a, b); }
  // a > b ? a : b and a < b ? a : b, lane-wise (the second operand when either is NaN).
  static T max(T a, T b) { return _mm_max_ps(a, b); }
  static T min(T a, T b) { return _mm_min_ps(a, b); }
  // Lanes p[0], p[stride], p[2 stride], p[3 stride].
  // r[l] holds row l; afterwards r[i] holds column i (lane l = old r[l][i]).
  static void transpose(T (&r)[kWidth]) { _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]); }
  // lo, hi = a0 b0 a1 b1 ..., the lanes of a and b alternating.
  static void interleave(T a, T b, T& lo, T& hi) {
    lo = _mm_unpacklo_ps(a, b);
    hi = _mm_unpackhi_ps(a, b);
  }
  // Double lanes for the sigmoid's exponential.
  struct D {
    using T = __m128d;
    static T set1(double x) { return _mm_set1_pd(x); }
    static T add(T a, T b) { return _mm_add_pd(a, b); }
    static T sub(T a, T b) { return _mm_sub_pd(a, b); }
    static T mul(T a, T b) { return _mm_mul_pd(a, b); }
    static T max(T a, T b) { return _mm_max_pd(a, b); }
    static T min(T a, T b) { return _mm_min_pd(a, b); }
    static T neg(T a) { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }
    // 2^n from k = 1.5·2^52 + n (see sigmoidExp).
    static T pow2(T k) {
      return _mm_castsi128_pd(_mm_slli_epi64(_mm_add_epi64(_mm_castpd_si128(k), _mm_set1_epi64x(1023)), 52));
    }
  };
  static D::T widenLo(T x) { return _mm_cvtps_pd(x); }
  static D::T widenHi(T x) { return _mm_cvtps_pd(_mm_movehl_ps(x, x)); }
  static T narrow(D::T lo, D::T hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }
  static T gather(const float* p, ptrdiff_t s) { return _mm_setr_ps(p[0], p[s], p[2 * s], p[3 * s]); }
};

}  // namespace

#include "nn/kernels_simd.h"

}  // namespace sse2
}  // namespace nn
