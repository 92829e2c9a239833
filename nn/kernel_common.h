// Definitions shared by the vectorised and the reference kernels. Internal linkage throughout:
// the kernel files are compiled for different instruction sets, and a shared out-of-line copy
// built for a wider one must never be picked for a baseline caller.
#pragma once
#include <cmath>
#include <cstddef>

#include "nn/net.h"

namespace nn {

static inline float applyAct(float v, int32_t act) {
  if (act == ActRelu) return v > 0.0f ? v : 0.0f;  // NaN and -0 give +0
  if (act == ActRelu6) return v < 0.0f ? 0.0f : (v > 6.0f ? 6.0f : v);
  return v;
}

// SAME padding puts the odd extra row / column at the bottom / right.
static inline int samePadBefore(int32_t padMode, int k, int s, int outSize, int inSize) {
  if (padMode != 0) return 0;
  const int extra = k + s * (outSize - 1) - inSize;
  return extra > 0 ? extra / 2 : 0;
}

static inline int transposePadBefore(int k, int s, int inSize, int outSize) {
  const int extra = k + s * (inSize - 1) - outSize;
  return extra > 0 ? extra / 2 : 0;
}

constexpr float kOneSixth = 0.16666667f;  // nearest float to 1/6; HardSwish multiplies by it
constexpr float kMaxPoolStart = -1.0e30f;

// 1 / (e + 1) with e = exp(-x) rounded to float. The exponential is taken in double and
// rounded once: single-precision exp differs between C libraries (glibc and MinGW-w64 disagree
// in the last bit for a few percent of inputs), the double one rounded to float agrees for
// every float input, so results are the same bits on Linux and Windows.
static inline float sigmoidOf(float x) {
  const float e = float(std::exp(-double(x)));
  return 1.0f / (e + 1.0f);
}

static inline ptrdiff_t pixelIndex(int y, int x, int w, int c) {
  return (ptrdiff_t(y) * w + x) * c;
}

}  // namespace nn
