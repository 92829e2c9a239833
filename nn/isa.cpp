/*
 * Finds the widest vector level usable at run time and maps levels to and from their names. CPU
 * feature bits and the register state enabled by the OS are probed together on the first query,
 * and the cached result answers later ones. Off x86 the probe reports neither AVX level, so the
 * choice falls to Sse2.
 */
#include "nn/isa.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace nn {

namespace {

struct Support {
  bool avx2 = false;
  bool avx512 = false;
};

#if defined(__x86_64__) || defined(__i386__)
// XCR0 through xgetbv, written out so this file needs no -mxsave.
uint64_t readXcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

Support detect() {
  Support s;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return s;
  const bool osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0;
  // xgetbv raises an invalid-opcode fault when OSXSAVE is clear, so this return has to come before
  // readXcr0.
  if (!osxsave || !avx) return s;
  const uint64_t xcr0 = readXcr0();
  const bool ymmState = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
  const bool zmmState = (xcr0 & 0xE6) == 0xE6;  // plus opmask and both halves of ZMM
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return s;
  s.avx2 = ymmState && (b & bit_AVX2) != 0;
  // Building on s.avx2 keeps the levels nested: avx512 is never reported without avx2.
  s.avx512 = s.avx2 && zmmState && (b & bit_AVX512F) != 0;
  return s;
}
#else
Support detect() { return {}; }
#endif

const Support& support() {
  static const Support s = detect();
  return s;
}

}  // namespace

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
    default: return "sse2";
  }
}

// The match is exact and case-sensitive; on failure *isa is left untouched.
bool parseIsa(const char* name, Isa* isa) {
  for (int i = 0; i < kIsaCount; ++i) {
    if (std::strcmp(name, isaName(Isa(i))) == 0) {
      *isa = Isa(i);
      return true;
    }
  }
  return false;
}

bool isaSupported(Isa isa) {
  switch (isa) {
    case Isa::Sse2: return true;
    case Isa::Avx2: return support().avx2;
    case Isa::Avx512: return support().avx512;
  }
  return false;
}

Isa bestIsa() {
  static const Isa best = isaSupported(Isa::Avx512) ? Isa::Avx512 : isaSupported(Isa::Avx2) ? Isa::Avx2 : Isa::Sse2;
  return best;
}

}  // namespace nn
