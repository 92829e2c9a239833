// The peak multiply-add loop, written once over a vector type (as the kernels are) and compiled
// once per instruction-set level: seven independent multiply chains and seven independent add
// chains in registers, no memory traffic; one multiply plus one add counts as one multiply-add.
// Included inside a per-level namespace after defining `PeakV` (T, kWidth, set1, mul, add).
#pragma once

constexpr int kPeakChains = 7;

inline int64_t peakLoop(int64_t iters) {
  using T = PeakV::T;
  T one = PeakV::set1(1.0f), zero = PeakV::set1(0.0f);
  // Opaque to the optimiser, so x * 1 and x + 0 stay real instructions.
  asm volatile("" : "+v"(one), "+v"(zero));
  T m0 = PeakV::set1(1.1f), m1 = PeakV::set1(1.2f), m2 = PeakV::set1(1.3f), m3 = PeakV::set1(1.4f),
    m4 = PeakV::set1(1.5f), m5 = PeakV::set1(1.6f), m6 = PeakV::set1(1.7f);
  T a0 = m0, a1 = m1, a2 = m2, a3 = m3, a4 = m4, a5 = m5, a6 = m6;
  for (int64_t i = 0; i < iters; ++i) {
    m0 = PeakV::mul(m0, one), a0 = PeakV::add(a0, zero);
    m1 = PeakV::mul(m1, one), a1 = PeakV::add(a1, zero);
    m2 = PeakV::mul(m2, one), a2 = PeakV::add(a2, zero);
    m3 = PeakV::mul(m3, one), a3 = PeakV::add(a3, zero);
    m4 = PeakV::mul(m4, one), a4 = PeakV::add(a4, zero);
    m5 = PeakV::mul(m5, one), a5 = PeakV::add(a5, zero);
    m6 = PeakV::mul(m6, one), a6 = PeakV::add(a6, zero);
    asm volatile("" : "+v"(m0), "+v"(m1), "+v"(m2), "+v"(m3), "+v"(m4), "+v"(m5), "+v"(m6));
    asm volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5), "+v"(a6));
  }
  asm volatile("" ::"v"(m0), "v"(a0));
  return iters * kPeakChains * PeakV::kWidth;  // multiply-adds done
}
