// The peak loop at 16 lanes (avx512), compiled with this level's flags only.
#include <immintrin.h>

#include <cstdint>

#include "bench/nn/peak.h"

namespace nn_bench {
namespace avx512 {
namespace {
struct PeakV {
  using T = __m512;
  static constexpr int kWidth = 16;
  static constexpr int kRegisters = 32;
  static float first(T v) { return _mm512_cvtss_f32(v); }
  static T set1(float x) { return _mm512_set1_ps(x); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
};
#include "bench/nn/peak_loop.h"
}  // namespace
}  // namespace avx512

int64_t peakLoop_avx512(int64_t iters) { return avx512::peakLoop(iters); }

}  // namespace nn_bench
