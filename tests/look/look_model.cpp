/*
 * Computes on the CPU, in float, the colour a two-plate print effect gives one pixel, and notes
 * when GPU rounding could change the answer. shade drives it all: it samples the source and mask,
 * builds grain from cell hashes and smooth noise, works out the coverage of each plate, prints
 * them on paper or on a clear ground, and mixes the result over the source. The checked helpers
 * wrap the plain maths and share one fragile flag. They only ever set it, so the caller must clear
 * it before each pixel.
 */
#include "tests/look/look_model.h"

#include <algorithm>
#include <cmath>

namespace look {
namespace {

// Margins inside which float rounding on the GPU may land on the other side.
constexpr float kHashMargin = 1.5e-3f;
// Measured in texels or cells, since it is compared with the fractional part of a scaled
// coordinate, whereas kHashMargin is compared with hash values in 0..1.
constexpr float kEdgeMargin = 1e-3f;

V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
V3 operator+(V3 a, float s) { return {a.x + s, a.y + s, a.z + s}; }
float mixf(float a, float b, float t) { return a * (1.0f - t) + b * t; }
V3 mix3(V3 a, V3 b, float t) { return {mixf(a.x, b.x, t), mixf(a.y, b.y, t), mixf(a.z, b.z, t)}; }
float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
float smoothstepf(float e0, float e1, float v) {
  const float t = clampf((v - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// A hash evaluation that remembers whether its result sits near the wrap of fract.
float hashChecked(float x, float y, bool* fragile) {
  const float h = hash12(x, y);
  // fract jumps from just under 1 to 0, so a tiny rounding difference near either end can give a
  // hash at the opposite end.
  if (h < kHashMargin || h > 1.0f - kHashMargin) *fragile = true;
  return h;
}

// 1 when h <= edge, flagged when h is within the margin of the edge.
float atMost(float h, float edge, bool* fragile) {
  if (std::fabs(h - edge) < kHashMargin) *fragile = true;
  return h <= edge ? 1.0f : 0.0f;
}

float floorChecked(float v, bool* fragile) {
  const float f = std::floor(v);
  // For v = 2.9995 the floor is 2, but the fraction 0.9995 exceeds 0.999, so the GPU might reach 3
  // and the pixel is flagged.
  if (v - f < kEdgeMargin || v - f > 1.0f - kEdgeMargin) *fragile = true;
  return f;
}

float noiseChecked(float x, float y, bool* fragile) {
  const float ix = std::floor(x), iy = std::floor(y);
  for (int dy = 0; dy < 2; ++dy) {
    // The four corner hashes are evaluated only for their flags. The floors need no flag because
    // the fade weights reach 0 or 1 at a cell border, which keeps the noise continuous there.
    for (int dx = 0; dx < 2; ++dx) hashChecked(ix + static_cast<float>(dx), iy + static_cast<float>(dy), fragile);
  }
  return noise(x, y);
}

// The cell hash of size s: the hash of the pixel's cell, its coordinate moved by `add`.
float cellHash(float pxX, float pxY, float s, float add, bool* fragile) {
  // Cells are never smaller than a pixel: 1.3 * 0.5 = 0.65 becomes 1. The shift is added after the
  // floor, so it changes the hash but leaves the cell borders alone.
  const float size = std::max(1.0f, s);
  return hashChecked(floorChecked(pxX / size, fragile) + add, floorChecked(pxY / size, fragile) + add, fragile);
}

V4 srcPM(const Frame& f, float u, float v, bool* fragile) {
  // Clamping comes before scaling, so a coordinate past the edge stops at the border of the used
  // part of the texture.
  return f.input->sample(clampf(u, 0.0f, 1.0f) * f.inputMax[0], clampf(v, 0.0f, 1.0f) * f.inputMax[1], fragile);
}

V3 srcRGB(const Frame& f, float u, float v, bool* fragile) {
  const V4 c = srcPM(f, u, v, fragile);
  // Undoes the premultiplied alpha. With 8-bit input the smallest non-zero alpha is 1/255, so only
  // alpha 0 takes the black branch, which avoids dividing by zero.
  if (c.w > 0.0001f) return {c.x / c.w, c.y / c.w, c.z / c.w};
  return {0.0f, 0.0f, 0.0f};
}

float personAt(const Frame& f, float u, float v, bool* fragile) {
  return f.mask->sample(clampf(u, 0.0f, 1.0f), clampf(v, 0.0f, 1.0f), fragile).x;
}

}  // namespace

float fract(float v) { return v - std::floor(v); }

float hash12(float x, float y) {
  float p3x = fract(x * 0.1031f), p3y = fract(y * 0.1031f), p3z = fract(x * 0.1031f);
  // The sum must be taken before any of the three parts changes, because each part then receives
  // the same d.
  const float d = p3x * (p3y + 33.33f) + p3y * (p3z + 33.33f) + p3z * (p3x + 33.33f);
  p3x += d;
  p3y += d;
  p3z += d;
  return fract((p3x + p3y) * p3z);
}

float noise(float x, float y) {
  const float ix = std::floor(x), iy = std::floor(y);
  const float fx = x - ix, fy = y - iy;
  // The fade has zero slope at cell borders. At (2.5, 4.0) ux is 0.5 and uy is 0, giving the
  // average of the hashes at (2, 4) and (3, 4).
  const float ux = fx * fx * (3.0f - 2.0f * fx), uy = fy * fy * (3.0f - 2.0f * fy);
  return mixf(mixf(hash12(ix, iy), hash12(ix + 1.0f, iy), ux),
              mixf(hash12(ix, iy + 1.0f), hash12(ix + 1.0f, iy + 1.0f), ux), uy);
}

float luma(V3 c) { return c.x * 0.2126f + c.y * 0.7152f + c.z * 0.0722f; }

// Stretches r.x..r.z to 0..1 and ignores r.y. With r.x = 0.1 and r.z = 0.9, l = 0.5 gives 0.5; the
// 0.08 floor keeps a flat picture from being stretched without limit.
float autoLevel(float l, V3 r) { return clampf((l - r.x) / std::max(r.z - r.x, 0.08f), 0.0f, 1.0f); }

float scanV(float pxX, float resY, float amount) {
  const float per = std::max(2.0f, resY / 640.0f);
  const float s = 0.5f + 0.5f * std::cos(6.2831853f * pxX / per);
  return 1.0f - amount * 0.22f * s;
}

void inks(int k, V3* a, V3* aDark, V3* b) {
  static const V3 kTable[5][3] = {
      {{0.137f, 0.106f, 0.635f}, {0.059f, 0.031f, 0.322f}, {0.839f, 0.043f, 0.051f}},
      {{0.0f, 0.47f, 0.55f}, {0.0f, 0.22f, 0.28f}, {1.0f, 0.35f, 0.62f}},
      {{0.42f, 0.18f, 0.62f}, {0.20f, 0.06f, 0.32f}, {1.0f, 0.88f, 0.10f}},
      {{0.12f, 0.12f, 0.13f}, {0.02f, 0.02f, 0.02f}, {0.90f, 0.10f, 0.10f}},
      {{0.0f, 0.52f, 0.32f}, {0.0f, 0.25f, 0.15f}, {1.0f, 0.45f, 0.05f}},
  };
  // Any k outside 1..4, negatives included, selects the first row.
  const int row = (k >= 1 && k <= 4) ? k : 0;
  *a = kTable[row][0];
  *aDark = kTable[row][1];
  *b = kTable[row][2];
}

V4 Tex::sample(float s, float t, bool* fragile) const {
  const float fs = clampf(s, 0.0f, 1.0f) * static_cast<float>(width);
  const float ft = clampf(t, 0.0f, 1.0f) * static_cast<float>(height);
  // Only an interior boundary is ambiguous; the clamped ends are not.
  if (fs > kEdgeMargin && fs < static_cast<float>(width) - kEdgeMargin) floorChecked(fs, fragile);
  if (ft > kEdgeMargin && ft < static_cast<float>(height) - kEdgeMargin) floorChecked(ft, fragile);
  // A coordinate of 1 scales to exactly width, one past the last texel, so it is brought back to
  // width - 1.
  const int32_t i = std::min(static_cast<int32_t>(fs), width - 1);
  const int32_t j = std::min(static_cast<int32_t>(ft), height - 1);
  const uint8_t* p = &bytes[(static_cast<size_t>(j) * static_cast<size_t>(width) + static_cast<size_t>(i)) *
                            static_cast<size_t>(channels)];
  // A one-channel texture reads as (r, 0, 0, 1), as GL fills the absent channels.
  if (channels == 1) return {p[0] / 255.0f, 0.0f, 0.0f, 1.0f};
  return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

V4 shade(const Frame& f, int32_t x, int32_t y, bool* fragile) {
  const float* P = f.p;
  const float resX = static_cast<float>(f.width), resY = static_cast<float>(f.height);
  // 1. Pixel position and the resolution scale.
  const float pxX = static_cast<float>(x) + 0.5f, pxY = static_cast<float>(y) + 0.5f;
  const float uvX = pxX / resX, uvY = pxY / resY;
  // Scales pixel sizes with the shorter side: 1 at 1080, 0.5 at 540.
  const float u = std::min(resX, resY) / 1080.0f;

  // 2, 3, 4. Source, darkness, plate A's mask.
  const float a = srcPM(f, uvX, uvY, fragile).w;
  const float l = luma(srcRGB(f, uvX, uvY, fragile));
  // Without a person the levels are fixed and both mask values are 1, so f.mask is never read and
  // may be null.
  const V3 lr = f.person ? V3{f.personLuma[0], f.personLuma[1], f.personLuma[2]} : V3{0.05f, 0.5f, 0.95f};
  const float d = 1.0f - autoLevel(l, lr);
  const float pm = f.person ? personAt(f, uvX, uvY, fragile) : 1.0f;

  // 5, 6. Misregistration and plate B's samples.
  const float ang = P[2] * 6.2831853f;
  // Dividing by the resolution turns pixels into uv. P[2] counts whole turns, and P[1] = 0.5 at u
  // = 1 moves the plate 20 pixels.
  const float offX = std::cos(ang) * (40.0f * P[1]) * u / resX;
  const float offY = std::sin(ang) * (40.0f * P[1]) * u / resY;
  const float pmR = f.person ? personAt(f, uvX - offX, uvY - offY, fragile) : 1.0f;
  const float lR = luma(srcRGB(f, uvX - offX, uvY - offY, fragile));

  // 7. Drum grain.
  // Without grain its hashes have no weight, so they cannot make a pixel fragile.
  const float grain = P[4];
  bool unweighted = false;
  bool* gf = grain > 0.0f ? fragile : &unweighted;
  const float fine = cellHash(pxX, pxY, 1.3f * u, 0.0f, gf);
  const float coarse = noiseChecked(pxX / (18.0f * u), pxY / (18.0f * u), gf);
  // With grain 0.5, a dot present and coarse 0.4, this is 1 - 0.5 * (0.55 + 0.1) = 0.675.
  const float gA = 1.0f - grain * (0.55f * atMost(fine, 0.30f, gf) + 0.25f * coarse);
  const float fineB = cellHash(pxX, pxY, 1.3f * u, 31.7f, gf);
  const float coarseB = noiseChecked(pxX / (18.0f * u) + 7.3f, pxY / (18.0f * u) + 7.3f, gf);
  const float gB = 1.0f - grain * (0.55f * atMost(fineB, 0.30f, gf) + 0.25f * coarseB);

  // 8. Inks and density.
  V3 ia, iad, ib;
  inks(static_cast<int>(P[0] + 0.5f), &ia, &iad, &ib);
  const float dens = mixf(0.6f, 1.0f, P[3]);

  // 9. Plate A.
  const float covA = pm * mixf(0.9f, 1.0f, dens);
  V3 inkA = mix3(ia, iad, smoothstepf(0.45f, 1.0f, d));
  // Grain pulls plate A towards its shadow ink, while on plate B it thins the coverage through gB.
  inkA = mix3(inkA, iad, (1.0f - gA) * 0.9f);
  const float fleck = atMost(cellHash(pxX, pxY, 1.6f * u, 9.1f, gf), 0.12f, gf);
  inkA = mix3(inkA, ia * 1.35f, grain * 0.35f * fleck);

  // 10. Plate B.
  const float covB = pmR * clampf(0.85f + 0.15f * (1.0f - autoLevel(lR, lr)), 0.0f, 1.0f) * dens * gB;

  // 11. Paper.
  const int pk = static_cast<int>(P[5] + 0.5f);
  V3 paper = pk == 1 ? V3{0.95f, 0.95f, 0.94f} : pk == 2 ? V3{0.74f, 0.62f, 0.46f} : V3{0.894f, 0.863f, 0.808f};
  // This noise is not weighted by grain, so it reports to the real flag.
  paper = paper * (0.97f + 0.03f * noiseChecked(pxX / (3.0f * u), pxY / (3.0f * u), fragile));
  const float speck = atMost(cellHash(pxX, pxY, 1.5f * u, 53.1f, gf), 0.10f * grain, gf);

  // 12, 13. Printing and the result.
  V4 o;
  if (pk == 3) {
    const float al = clampf(std::max(covA, covB), 0.0f, 1.0f) * a;
    // The weight is plate A's share when A lies over B: coverages of 0.5 and 0.5 give 0.5 / 0.75,
    // about 0.67. The 0.001 floor covers the case where both are zero.
    const V3 c2 = mix3(ib, inkA, covA / std::max(covA + covB * (1.0f - covA), 0.001f));
    o = {c2.x * al, c2.y * al, c2.z * al, al};
  } else {
    // Plate B goes down first and plate A over it, so full coverage of A hides B.
    V3 col = mix3(paper, ib * (paper * 0.08f + 0.92f), covB);
    col = mix3(col, inkA * (paper * 0.15f + 0.85f), covA);
    col = mix3(col, paper, speck * covA * 0.7f);
    // At a period of 2, unshifted pixel centres would all give cosine 0 and the stripes would
    // vanish into an even tone.
    const float sv = scanV(pxX - 0.5f, resY, P[6]);  // stripe centres on pixel centres
    col = {clampf(col.x, 0.0f, 1.0f) * sv, clampf(col.y, 0.0f, 1.0f) * sv, clampf(col.z, 0.0f, 1.0f) * sv};
    o = {col.x * a, col.y * a, col.z * a, a};
  }

  // The shared main: the clamped effect over the source by the mix amount.
  const V4 s = srcPM(f, uvX, uvY, fragile);
  const float m = clampf(f.mix, 0.0f, 1.0f);
  return {mixf(s.x, clampf(o.x, 0.0f, 1.0f), m), mixf(s.y, clampf(o.y, 0.0f, 1.0f), m),
          mixf(s.z, clampf(o.z, 0.0f, 1.0f), m), mixf(s.w, clampf(o.w, 0.0f, 1.0f), m)};
}

}  // namespace look
