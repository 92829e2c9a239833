/*
 * Checks nn::halfToFloat against a table of exact bit patterns, a few NaNs and, on x86 with
 * GNU-style compilers, the CPU's own instruction. Results are compared through bitsOf, because
 * float equality would accept -0 for +0 and reject equal NaNs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "nn/net.h"

namespace {

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(HalfToFloat, EdgeCases) {
  struct Case {
    uint16_t half;
    uint32_t floatBits;
  } const cases[] = {
      {0x3C00, 0x3F800000},  // 1.0
      {0xBC00, 0xBF800000},  // -1.0
      {0x0000, 0x00000000},  // +0
      {0x8000, 0x80000000},  // -0
      {0x0001, 0x33800000},  // 2^-24, smallest subnormal
      {0x8001, 0xB3800000},
      {0x03FF, 0x387FC000},  // 1023 * 2^-24, largest subnormal
      {0x0400, 0x38800000},  // 2^-14, smallest normal
      {0x7BFF, 0x477FE000},  // 65504, largest finite
      {0x3555, 0x3EAAA000},  // 0.333251953125
      {0x7C00, 0x7F800000},  // +inf
      {0xFC00, 0xFF800000},  // -inf
  };
  for (const Case& c : cases)
    EXPECT_EQ(bitsOf(nn::halfToFloat(c.half)), c.floatBits) << std::hex << "half 0x" << c.half;
}

TEST(HalfToFloat, NaNsAreQuietAndKeepTheirSign) {
  for (uint16_t h : {0x7E00, 0x7C01, 0x7FFF, 0xFE00, 0xFC01}) {
    const float f = nn::halfToFloat(h);
    EXPECT_TRUE(std::isnan(f)) << std::hex << h;
    EXPECT_EQ(std::signbit(f), (h & 0x8000) != 0) << std::hex << h;
    // With the sign masked off, one pattern remains for differing payloads: 0x7C01 and 0x7FFF must
    // both give 0x7FC00000.
    EXPECT_EQ(bitsOf(f) & 0x7FFFFFFF, 0x7FC00000u) << std::hex << h;
  }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

// The attribute enables F16C for this function alone; calling it on a CPU without F16C would
// fault, so callers check support first.
__attribute__((target("f16c"))) float hardwareHalfToFloat(uint16_t h) {
  return _cvtsh_ss(h);
}

// Every finite and infinite pattern against the CPU's own conversion, where it has one.
TEST(HalfToFloat, AllPatternsMatchF16C) {
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "CPU without F16C";
  int mismatches = 0;
  // A 16-bit counter would wrap to 0 and never end the loop.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float got = nn::halfToFloat(uint16_t(h));
    const float want = hardwareHalfToFloat(uint16_t(h));
    // NaNs match on sign only, as the hardware keeps the payload: 0x7FFF becomes 0x7FFFE000 there.
    if (std::isnan(want)) {
      if (!std::isnan(got) || std::signbit(got) != std::signbit(want)) ++mismatches;
    } else if (bitsOf(got) != bitsOf(want)) {
      ADD_FAILURE() << std::hex << "half 0x" << h << ": 0x" << bitsOf(got) << " vs 0x" << bitsOf(want);
      if (++mismatches > 10) break;
    }
  }
  EXPECT_EQ(mismatches, 0);
}
#endif

}  // namespace
