// Definitions shared by the vectorised and the reference kernels. Internal linkage throughout:
// the kernel files are compiled for different instruction sets, and a shared out-of-line copy
// built for a wider one must never be picked for a baseline caller.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nn/net.h"

namespace nn {

static inline float applyAct(float v, int32_t act) {
  if (act == Activation::Relu) return v > 0.0f ? v : 0.0f;  // NaN and -0 give +0
  if (act == Activation::Relu6) return v < 0.0f ? 0.0f : (v > 6.0f ? 6.0f : v);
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

// The exponential behind Sigmoid, in double precision from + − × only, so that the scalar
// reference and every vector level (kernels_simd.h, the same steps lane-wise) give the same
// bits on every platform without a C library in the loop:
//   1. y is clamped to [−105, 89]: beyond, the result rounded to float is already 0 or +inf
//      (a NaN passes through the comparisons and stays a NaN);
//   2. y = n·ln2 + r with n the nearest integer to y·log2(e) (rounded by adding 1.5·2^52) and
//      r = (y − n·C1) − n·C2, C1 + C2 = ln2 with n·C1 exact, so |r| ≤ ~0.347;
//   3. exp(r) by its Taylor series to r^11 (Horner, each step a multiply then an add; the
//      truncation error is below 1e-14 relative);
//   4. times 2^n, built from the exponent bits (n + 1023 lies in [872, 1151]: always normal).
// Rounded to float, this is the correctly rounded exponential except where the exact value lies
// within about 1e-14 of a float rounding boundary.
constexpr double kExpLo = -105.0, kExpHi = 89.0;
constexpr double kLog2e = 1.4426950408889634074;
constexpr double kLn2C1 = 6.93145751953125e-1, kLn2C2 = 1.42860682030941723212e-6;
constexpr double kRoundMagic = 6755399441055744.0;  // 1.5 * 2^52
constexpr double kExpTaylor[12] = {1.0,
                                   1.0,
                                   1.0 / 2,
                                   1.0 / 6,
                                   1.0 / 24,
                                   1.0 / 120,
                                   1.0 / 720,
                                   1.0 / 5040,
                                   1.0 / 40320,
                                   1.0 / 362880,
                                   1.0 / 3628800,
                                   1.0 / 39916800};

static inline double sigmoidExp(double y) {
  double t = kExpLo > y ? kExpLo : y;
  t = kExpHi < t ? kExpHi : t;
  const double k = t * kLog2e + kRoundMagic;
  const double n = k - kRoundMagic;
  const double r = (t - n * kLn2C1) - n * kLn2C2;
  double p = kExpTaylor[11];
  for (int j = 10; j >= 0; --j) p = p * r + kExpTaylor[j];
  uint64_t bits;
  std::memcpy(&bits, &k, sizeof bits);
  bits = (bits + 1023u) << 52;  // low bits of k hold n; 2^n
  double scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// 1 / (e + 1) with e = exp(−x) (sigmoidExp, rounded once to float).
static inline float sigmoidOf(float x) {
  const float e = float(sigmoidExp(-double(x)));
  return 1.0f / (e + 1.0f);
}

static inline ptrdiff_t pixelIndex(int y, int x, int w, int c) {
  return (ptrdiff_t(y) * w + x) * c;
}

}  // namespace nn
