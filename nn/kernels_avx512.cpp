// AVX-512F kernels (16 lanes, masked remainders), compiled with -mavx512f and without FMA;
// chosen at run time only on a CPU and OS with the ZMM state enabled.
#include <immintrin.h>

#include <cmath>
#include <cstring>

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
  static constexpr int pixelsFor(int nv) { return 24 / nv; }
  static constexpr int kRegisters = 32;
  static __mmask16 mask(int n) { return __mmask16((1u << n) - 1u); }
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  // The first n (1..15) lanes: masked, so nothing beyond them is read or written.
  static T loadN(const float* p, int n) { return _mm512_maskz_loadu_ps(mask(n), p); }
  static void storeN(float* p, T v, int n) { _mm512_mask_storeu_ps(p, mask(n), v); }
  static T set1(float x) { return _mm512_set1_ps(x); }
  static T zero() { return _mm512_setzero_ps(); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T div(T a, T b) { return _mm512_div_ps(a, b); }
  static T max(T a, T b) { return _mm512_max_ps(a, b); }
  static T min(T a, T b) { return _mm512_min_ps(a, b); }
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
