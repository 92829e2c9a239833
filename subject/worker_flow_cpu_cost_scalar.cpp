/*
 * Sums two patches' pixel differences one at a time, each widened to 32 bits first.
 */
#include <cstdlib>

#include "subject/worker_flow_cpu_cost.h"

namespace fx {

int64_t patchCostScalar(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t n, int32_t rows) {
  int64_t sum = 0;
  for (int32_t y = 0; y < rows; ++y, a += stride, b += stride) {
    for (int32_t x = 0; x < n; ++x) {
      const int32_t d = std::abs(static_cast<int32_t>(a[x]) - static_cast<int32_t>(b[x]));
      // Without the test, equal pixels would add -1.
      sum += d > 0 ? d - 1 : 0;
    }
  }
  return sum;
}

}  // namespace fx
