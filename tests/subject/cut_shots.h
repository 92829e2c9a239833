// Reduced frames cut from the project's photographs, and the table of cuts and of
// changes that are no cut which both motion estimates (the render thread's and the
// worker's) are held to with the same thresholds.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "host/image_io.h"

namespace cutshots {

constexpr int32_t kW = 256, kH = 144;

// The 16:9 band across a photograph's middle at kW x kH, its content moved by
// (sx, sy) pixels, its colour scaled by `gain` and raised by `lift` (clipped as a
// camera clips), camera noise of two steps on top.
struct Shot {
  const char* photo;
  int32_t sx = 0, sy = 0;
  float gain = 1.0f, lift = 0.0f;
};

// Calls put(x, y, rgb) for every pixel of the shot, rows top-down.
template <class Put>
void drawShot(const Image& photo, const Shot& shot, uint32_t seed, Put&& put) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  const float scale = static_cast<float>(photo.width) / (kW + 64);
  const float y0 = 0.5f * (static_cast<float>(photo.height) - scale * (kH + 64));
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) {
      // The margin of 32 lets a shift show content.
      const int32_t u = static_cast<int32_t>(scale * static_cast<float>(x - shot.sx + 32));
      const int32_t v = static_cast<int32_t>(y0 + scale * static_cast<float>(y - shot.sy + 32));
      const uint8_t* src = &photo.rgba[(static_cast<size_t>(std::clamp(v, 0, photo.height - 1)) * photo.width +
                                        std::clamp(u, 0, photo.width - 1)) * 4];
      float rgb[3];
      for (int c = 0; c < 3; ++c) rgb[c] = std::fmin(std::fmax(src[c] * shot.gain + shot.lift + noise(rng), 0.0f), 255.0f);
      put(x, y, rgb);
    }
  }
}

struct CutCase {
  const char* name;
  Shot from, to;
  bool cut;
};

// Six cuts between different photographs; a still picture, two pans (the first by
// `pan` pixels, within what the estimate follows), light down and up, two flashes.
inline std::vector<CutCase> cutCases(int32_t pan, const char* panName) {
  const char* astronaut = QEV_MEDIA_DIR "/astronaut.png";
  const char* cameraman = QEV_PEOPLE_DIR "/cameraman.png";
  const char* basketball = QEV_PEOPLE_DIR "/basketball1.png";
  const char* couple = QEV_PEOPLE_DIR "/couple.jpg";
  const char* shop = QEV_PEOPLE_DIR "/elvis_shop.jpg";
  const char* hug = QEV_PEOPLE_DIR "/hug.jpg";
  return {
      {"astronaut to cameraman", {astronaut}, {cameraman}, true},
      {"astronaut to basketball", {astronaut}, {basketball}, true},
      {"cameraman to couple", {cameraman}, {couple}, true},
      {"couple to shop", {couple}, {shop}, true},
      {"shop to hug", {shop}, {hug}, true},
      {"hug to astronaut", {hug}, {astronaut}, true},
      {"astronaut, still", {astronaut}, {astronaut}, false},
      {panName, {astronaut}, {astronaut, pan, 0}, false},
      {"shop, panned 14 x 8 px", {shop}, {shop, -14, 8}, false},
      {"astronaut, light down to 45 %", {astronaut}, {astronaut, 0, 0, 0.45f, 0.0f}, false},
      {"couple, light up 60 %", {couple}, {couple, 0, 0, 1.6f, 10.0f}, false},
      {"hug, flash", {hug}, {hug, 0, 0, 2.2f, 90.0f}, false},
      {"hug, milder flash", {hug}, {hug, 0, 0, 1.5f, 40.0f}, false},
  };
}

}  // namespace cutshots
