/*
 * Widens a 16-bit half-precision value to float without rounding, by scaling its integer mantissa.
 */
#include <cmath>
#include <limits>

#include "nn/net.h"

namespace nn {

// For example 0x3C00 has e = 15 and m = 0, giving 1024 · 2^-10 = 1.
float halfToFloat(uint16_t h) {
  const int e = (h >> 10) & 0x1f;
  const int m = h & 0x3ff;
  float v;
  if (e == 0)
    v = std::ldexp(float(m), -24);  // zero and subnormals
  else if (e == 31)
    v = m == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
  else
    v = std::ldexp(float(m + 1024), e - 25);
  return (h & 0x8000) ? -v : v;
}

}  // namespace nn
