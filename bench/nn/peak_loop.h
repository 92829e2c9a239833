// The peak multiply-add loop, written once over a vector type (as the kernels are) and compiled
// once per instruction-set level. It has the shape of the convolutions' inner loop: per
// multiply-add one vector load from a small buffer that stays in L1, one multiply by a
// broadcast factor and one add into one of kChains independent accumulators. Only the adds
// form dependency chains, and kChains (10, or 20 with 32 registers) covers their latency; the
// loads move on every iteration, so nothing can be hoisted. The buffer and the factor are 0:
// nothing overflows or turns subnormal. One multiply plus one add counts as one multiply-add
// per lane. Included inside a per-level namespace after defining `PeakV` (T, kWidth,
// kRegisters, load, set1, mul, add, first).
#pragma once

constexpr int kChains = PeakV::kRegisters >= 32 ? 20 : 10;
constexpr int kRows = 16;
alignas(64) float gPeakBuffer[kRows * kChains * PeakV::kWidth];
volatile float gPeakFactor = 0.0f;
volatile float gPeakSink;

inline int64_t peakLoop(int64_t iters) {
  using T = PeakV::T;
  const T b = PeakV::set1(gPeakFactor);
  T acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = PeakV::set1(float(i));
  const float* p = gPeakBuffer;
  const float* end = gPeakBuffer + kRows * kChains * PeakV::kWidth;
  for (int64_t it = 0; it < iters; ++it) {
#pragma GCC unroll 32
    for (int i = 0; i < kChains; ++i) acc[i] = PeakV::add(acc[i], PeakV::mul(PeakV::load(p + PeakV::kWidth * i), b));
    p += kChains * PeakV::kWidth;
    if (p == end) p = gPeakBuffer;
  }
  T t = PeakV::set1(0.0f);
  for (int i = 0; i < kChains; ++i) t = PeakV::add(t, acc[i]);
  gPeakSink = PeakV::first(t);
  return iters * kChains * PeakV::kWidth;  // multiply-adds done
}
