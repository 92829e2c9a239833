// A CPU model of the print look and of the shared shader functions, written
// from their formulas in float math. It is the oracle for the GL tests: the
// tests render the pass on the real context and compare with it.
#pragma once
#include <cstdint>
#include <vector>

namespace look {

struct V3 {
  float x, y, z;
};
struct V4 {
  float x, y, z, w;
};

// An 8-bit texture as uploaded to GL (rows bottom-up), sampled with nearest
// filtering and clamp-to-edge.
struct Tex {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 4;  // 4 (RGBA8) or 1 (R8)
  std::vector<uint8_t> bytes;

  // `fragile` is set when the coordinate lies so close to a texel boundary
  // that the GPU may pick the neighbour.
  V4 sample(float s, float t, bool* fragile) const;
};

// Everything the look reads, as the pass effect feeds it.
struct Frame {
  int32_t width = 0, height = 0;  // uRes
  const Tex* input = nullptr;
  const Tex* mask = nullptr;
  float inputMax[2] = {1.0f, 1.0f};
  float p[7] = {};
  bool person = false;
  float personLuma[3] = {0.1f, 0.45f, 0.9f};
  float mix = 1.0f;
};

// The prelude and header functions.
float fract(float v);
float hash12(float x, float y);
float noise(float x, float y);
float luma(V3 c);
float autoLevel(float l, V3 r);
float scanV(float pxX, float resY, float amount);

// The ink set k: plate A's ink, its shadow ink and plate B's ink.
void inks(int k, V3* a, V3* aDark, V3* b);

// The colour that the pass writes at pixel (x, y) (y counted from the bottom),
// before 8-bit quantisation. `fragile` is set when the pixel depends on a hash
// or sample position so close to a threshold that float rounding may flip it.
V4 shade(const Frame& f, int32_t x, int32_t y, bool* fragile);

}  // namespace look
