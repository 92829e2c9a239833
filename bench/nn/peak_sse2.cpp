// The peak loop at 4 lanes (sse2), compiled with this level's flags only.
#include <emmintrin.h>

#include <cstdint>

#include "bench/nn/peak.h"

namespace nn_bench {
namespace sse2 {
namespace {
struct PeakV {
  using T = __m128;
  static constexpr int kWidth = 4;
  static constexpr int kRegisters = 16;
  static float first(T v) { return _mm_cvtss_f32(v); }
  static T set1(float x) { return _mm_set1_ps(x); }
  static T mul(T a, T b) { return _mm_mul_ps(a, b); }
  static T add(T a, T b) { return _mm_add_ps(a, b); }
};
#include "bench/nn/peak_loop.h"
}  // namespace
}  // namespace sse2

int64_t peakLoop_sse2(int64_t iters) { return sse2::peakLoop(iters); }

}  // namespace nn_bench
