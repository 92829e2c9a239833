// The peak loop at 8 lanes (avx2), compiled with this level's flags only.
#include <immintrin.h>

#include <cstdint>

#include "bench/nn/peak.h"

namespace nn_bench {
namespace avx2 {
namespace {
struct PeakV {
  using T = __m256;
  static constexpr int kWidth = 8;
  static constexpr int kRegisters = 16;
  static float first(T v) { return _mm256_cvtss_f32(v); }
  static T set1(float x) { return _mm256_set1_ps(x); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
};
#include "bench/nn/peak_loop.h"
}  // namespace
}  // namespace avx2

int64_t peakLoop_avx2(int64_t iters) { return avx2::peakLoop(iters); }

}  // namespace nn_bench
