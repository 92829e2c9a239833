// The matching cost of the worker's motion estimate (worker_flow_cpu.cpp): the
// sum of max(|a - b| - 1, 0) over `rows` rows of `n` pixels (n > 0), the rows
// `stride` apart in both, so a difference of one 8-bit step costs nothing.
//
// The scalar version is the definition; the SSE2 one is what the estimate runs
// where the compiler targets SSE2 (every x86-64 build). Both give the same sum
// for every input (tests/subject/worker_flow_cpu_test.cpp compares them). Either
// may read up to kPatchCostReadPast - 1 bytes past each row's end.
#pragma once
#include <cstddef>
#include <cstdint>

namespace fx {

constexpr size_t kPatchCostReadPast = 16;

int64_t patchCostScalar(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t n, int32_t rows);
#if defined(__SSE2__)
int64_t patchCostSse2(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t n, int32_t rows);
#endif

inline int64_t patchCost(const uint8_t* a, const uint8_t* b, int32_t stride, int32_t n, int32_t rows) {
#if defined(__SSE2__)
  return patchCostSse2(a, b, stride, n, rows);
#else
  return patchCostScalar(a, b, stride, n, rows);
#endif
}

}  // namespace fx
