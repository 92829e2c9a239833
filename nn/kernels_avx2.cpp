// AVX2 kernels (8 lanes), compiled with -mavx2 and without FMA; chosen at run time only on a
// CPU and OS with AVX2 state enabled.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "nn/kernel_common.h"
#include "nn/kernels.h"

namespace nn {
namespace avx2 {
namespace {

alignas(64) const int32_t kLaneMask[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

struct V {
  using T = __m256;
  static constexpr int kWidth = 8;
  // Broadcasts and weights are folded into the arithmetic as memory operands: the 16 registers
  // hold NP·NV accumulators plus a product.
  static constexpr int kMaxVectors = 3;
  static constexpr int pixelsFor(int nv) { return 12 / nv; }
  static constexpr int kRegisters = 16;
  static __m256i mask(int n) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMask + 8 - n)); }
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  // The first n (1..7) lanes: masked, so nothing beyond them is read or written.
  static T loadN(const float* p, int n) { return _mm256_maskload_ps(p, mask(n)); }
  static void storeN(float* p, T v, int n) { _mm256_maskstore_ps(p, mask(n), v); }
  static T set1(float x) { return _mm256_set1_ps(x); }
  static T dupHalf(const float* p) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)); }
  static T pairSet(float a, float b) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(a)), _mm_set1_ps(b), 1);
  }
  static T zero() { return _mm256_setzero_ps(); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T div(T a, T b) { return _mm256_div_ps(a, b); }
  static T max(T a, T b) { return _mm256_max_ps(a, b); }
  static T min(T a, T b) { return _mm256_min_ps(a, b); }
  // r[l] holds row l; afterwards r[i] holds column i (lane l = old r[l][i]): 4x4 transposes
  // inside each 128-bit half, then the halves exchanged.
  static void transpose(T (&r)[kWidth]) {
    T u[8];
    for (int a = 0; a < 2; ++a) {
      const T t0 = _mm256_unpacklo_ps(r[4 * a], r[4 * a + 1]), t1 = _mm256_unpackhi_ps(r[4 * a], r[4 * a + 1]);
      const T t2 = _mm256_unpacklo_ps(r[4 * a + 2], r[4 * a + 3]), t3 = _mm256_unpackhi_ps(r[4 * a + 2], r[4 * a + 3]);
      u[4 * a] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
      u[4 * a + 1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      u[4 * a + 2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
      u[4 * a + 3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int j = 0; j < 4; ++j) {
      r[j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x20);
      r[4 + j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x31);
    }
  }
  static void interleave(T a, T b, T& lo, T& hi) {
    const T t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
    lo = _mm256_permute2f128_ps(t0, t1, 0x20);
    hi = _mm256_permute2f128_ps(t0, t1, 0x31);
  }
  struct D {
    using T = __m256d;
    static T set1(double x) { return _mm256_set1_pd(x); }
    static T add(T a, T b) { return _mm256_add_pd(a, b); }
    static T sub(T a, T b) { return _mm256_sub_pd(a, b); }
    static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
    static T max(T a, T b) { return _mm256_max_pd(a, b); }
    static T min(T a, T b) { return _mm256_min_pd(a, b); }
    static T neg(T a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    static T pow2(T k) {
      return _mm256_castsi256_pd(
          _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(k), _mm256_set1_epi64x(1023)), 52));
    }
  };
  static D::T widenLo(T x) { return _mm256_cvtps_pd(_mm256_castps256_ps128(x)); }
  static D::T widenHi(T x) { return _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)); }
  static T narrow(D::T lo, D::T hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
  }
  static T gather(const float* p, ptrdiff_t s) {
    const __m256i idx = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(int(s)));
    return _mm256_i32gather_ps(p, idx, 4);
  }
};

}  // namespace

#include "nn/kernels_simd.h"

}  // namespace avx2
}  // namespace nn
