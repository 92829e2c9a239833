// AVX-512F kernels (16 lanes, masked remainders), compiled with -mavx512f and without FMA;
// chosen at run time only on a CPU and OS with the ZMM state enabled.
// GCC 12's avx512fintrin.h initialises _mm512_undefined_ps() from itself, which its own
// uninitialised-use warnings then report inside the intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "nn/kernel_common.h"
#include "nn/kernels.h"

namespace nn {
namespace avx512 {
namespace {

struct V {
  using T = __m512;
  static constexpr int kWidth = 16;
  // 32 registers: up to 24 accumulators.
  static constexpr int kMaxVectors = 4;
  static constexpr int pixelsFor(int nv) { return nv == 1 ? 12 : nv == 2 ? 12 : nv == 3 ? 8 : 6; }
  static constexpr int kRegisters = 32;
  static __mmask16 mask(int n) { return __mmask16((1u << n) - 1u); }
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  // The first n (1..15) lanes: masked, so nothing beyond them is read or written.
  static T loadN(const float* p, int n) { return _mm512_maskz_loadu_ps(mask(n), p); }
  static void storeN(float* p, T v, int n) { _mm512_mask_storeu_ps(p, mask(n), v); }
  static T set1(float x) { return _mm512_set1_ps(x); }
  // (the 256-bit float forms of these are AVX-512DQ; the double forms move the same bits)
  static T dupHalf(const float* p) {
    return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(p))));
  }
  static T pairSet(float a, float b) {
    const __m512d lo = _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_set1_ps(a)));
    return _mm512_castpd_ps(_mm512_insertf64x4(lo, _mm256_castps_pd(_mm256_set1_ps(b)), 1));
  }
  static T zero() { return _mm512_setzero_ps(); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T div(T a, T b) { return _mm512_div_ps(a, b); }
  static T max(T a, T b) { return _mm512_max_ps(a, b); }
  static T min(T a, T b) { return _mm512_min_ps(a, b); }
  // r[l] holds row l; afterwards r[i] holds column i (lane l = old r[l][i]): 4x4 transposes
  // inside each 128-bit block, then the 4x4 arrangement of blocks transposed.
  static void transpose(T (&r)[kWidth]) {
    T u[4][4];  // u[a][j]: block k holds column 4k + j of rows 4a..4a+3
    for (int a = 0; a < 4; ++a) {
      const T t0 = _mm512_unpacklo_ps(r[4 * a], r[4 * a + 1]), t1 = _mm512_unpackhi_ps(r[4 * a], r[4 * a + 1]);
      const T t2 = _mm512_unpacklo_ps(r[4 * a + 2], r[4 * a + 3]), t3 = _mm512_unpackhi_ps(r[4 * a + 2], r[4 * a + 3]);
      u[a][0] = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
      u[a][1] = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      u[a][2] = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
      u[a][3] = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int j = 0; j < 4; ++j) {
      const T v0 = _mm512_shuffle_f32x4(u[0][j], u[1][j], _MM_SHUFFLE(2, 0, 2, 0));
      const T v1 = _mm512_shuffle_f32x4(u[0][j], u[1][j], _MM_SHUFFLE(3, 1, 3, 1));
      const T v2 = _mm512_shuffle_f32x4(u[2][j], u[3][j], _MM_SHUFFLE(2, 0, 2, 0));
      const T v3 = _mm512_shuffle_f32x4(u[2][j], u[3][j], _MM_SHUFFLE(3, 1, 3, 1));
      r[j] = _mm512_shuffle_f32x4(v0, v2, _MM_SHUFFLE(2, 0, 2, 0));       // column j (blocks k = 0)
      r[8 + j] = _mm512_shuffle_f32x4(v0, v2, _MM_SHUFFLE(3, 1, 3, 1));   // column 8 + j
      r[4 + j] = _mm512_shuffle_f32x4(v1, v3, _MM_SHUFFLE(2, 0, 2, 0));   // column 4 + j
      r[12 + j] = _mm512_shuffle_f32x4(v1, v3, _MM_SHUFFLE(3, 1, 3, 1));  // column 12 + j
    }
  }
  static void interleave(T a, T b, T& lo, T& hi) {
    const __m512i i0 = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i i1 = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    lo = _mm512_permutex2var_ps(a, i0, b);
    hi = _mm512_permutex2var_ps(a, i1, b);
  }
  struct D {
    using T = __m512d;
    static T set1(double x) { return _mm512_set1_pd(x); }
    static T add(T a, T b) { return _mm512_add_pd(a, b); }
    static T sub(T a, T b) { return _mm512_sub_pd(a, b); }
    static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
    static T max(T a, T b) { return _mm512_max_pd(a, b); }
    static T min(T a, T b) { return _mm512_min_pd(a, b); }
    static T neg(T a) {  // (the double-typed xor is AVX-512DQ)
      return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN)));
    }
    static T pow2(T k) {
      const __m512i bits = _mm512_add_epi64(_mm512_castpd_si512(k), _mm512_set1_epi64(1023));
      return _mm512_castsi512_pd(_mm512_slli_epi64(bits, 52));
    }
  };
  static D::T widenLo(T x) { return _mm512_cvtps_pd(_mm512_castps512_ps256(x)); }
  static D::T widenHi(T x) {
    return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
  }
  static T narrow(D::T lo, D::T hi) {
    const __m512d l = _mm512_castpd256_pd512(_mm256_castps_pd(_mm512_cvtpd_ps(lo)));
    return _mm512_castpd_ps(_mm512_insertf64x4(l, _mm256_castps_pd(_mm512_cvtpd_ps(hi)), 1));
  }
  static T gather(const float* p, ptrdiff_t s) {
    const __m512i idx = _mm512_mullo_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(int(s)));
    return _mm512_i32gather_ps(idx, p, 4);
  }
};

}  // namespace

#include "nn/kernels_simd.h"

}  // namespace avx512
}  // namespace nn
