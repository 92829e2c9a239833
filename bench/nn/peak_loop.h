// The peak multiply-add loop, written once over a vector type (as the kernels are) and compiled
// once per instruction-set level. It measures the core's arithmetic rate, not its load rate:
// every operand is a register. Per iteration each of kChains accumulators takes one add of one
// product x[i] * f; an empty asm statement tells the compiler that f may have changed, so the
// products are formed again every iteration (no instruction is spent on it). Only the adds
// form dependency chains; the multiplies are independent, as in a convolution's inner loop.
// kChains accumulators and kChains multiplicands fill the register file less one for f (7 of
// 16, 15 of 32), more than the adds' latency times their issue rate. Every value is 0 or a
// small integer: nothing overflows or turns subnormal. One multiply plus one add counts as one
// multiply-add per lane. Included inside a per-level namespace after defining `PeakV` (T,
// kWidth, kRegisters, set1, mul, add, first).
#pragma once

constexpr int kChains = (PeakV::kRegisters - 1) / 2;
volatile float gPeakFactor = 0.0f;
volatile float gPeakSink;

inline int64_t peakLoop(int64_t iters) {
  using T = PeakV::T;
  T f = PeakV::set1(gPeakFactor);
  T x[kChains], acc[kChains];
  for (int i = 0; i < kChains; ++i) {
    x[i] = PeakV::set1(gPeakFactor);
    acc[i] = PeakV::set1(float(i));
  }
  for (int64_t it = 0; it < iters; ++it) {
    asm("" : "+v"(f));
#pragma GCC unroll 32
    for (int i = 0; i < kChains; ++i) acc[i] = PeakV::add(acc[i], PeakV::mul(f, x[i]));
  }
  T t = PeakV::set1(0.0f);
  for (int i = 0; i < kChains; ++i) t = PeakV::add(t, acc[i]);
  gPeakSink = PeakV::first(t);
  return iters * kChains * PeakV::kWidth;  // multiply-adds done
}
