// Peak multiply-add loops per instruction-set level (peak_<level>.cpp); each returns the
// multiply-adds it did. Only call a level the CPU supports.
#pragma once
#include <cstdint>

namespace nn_bench {
int64_t peakLoop_sse2(int64_t iters);
int64_t peakLoop_avx2(int64_t iters);
int64_t peakLoop_avx512(int64_t iters);
}  // namespace nn_bench
