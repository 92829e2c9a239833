/*
 * Finds people in one look's picture and reports them in frame coordinates. The network's input is
 * square, so find() fits the picture into it with margins, runs the network, decodes its outputs
 * and maps each detection back. Filling and mapping must share one Letterbox, or people land in
 * the wrong place. findWith() asks a caller's function instead and needs no letterbox.
 */
#include "subject/person_finder.h"

#include <algorithm>
#include <cmath>

namespace fx {
namespace {

// The body region is a circle's square around the hip that holds the whole body,
// with a margin: a standing body is about this share of its side tall (measured on
// the sample performer at a sixth of the frame), and this share of its height wide.
constexpr float kBodyHeightShare = 0.42f;
constexpr float kBodyWidthShare = 0.4f;

}  // namespace

Letterbox letterboxFor(float aspect) {
  Letterbox b;
  // The negated test also catches NaN; such an aspect gets the default box.
  if (!(aspect > 0.0f) || !std::isfinite(aspect)) return b;
  if (aspect >= 1.0f) {
    // A 16:9 picture fills the width: h is 0.5625, with margins of 0.21875 above and below.
    b.h = 1.0f / aspect;
    b.y0 = 0.5f * (1.0f - b.h);
  } else {
    b.w = aspect;
    b.x0 = 0.5f * (1.0f - b.w);
  }
  return b;
}

FoundPerson personInFrame(float cx, float cy, float size, const Letterbox& box, const RegionRect& rect,
                          float score) {
  const float rw = rect.width(), rh = rect.height();
  float ux, uy;
  squareToFrame(cx, cy, box, rect, &ux, &uy);
  // Dividing by the box turns a share of the square into a share of the picture. With size 0.45,
  // box.h 0.5625 and a full rect, halfH is 0.4.
  const float halfW = 0.5f * size / box.w * rw, halfH = 0.5f * size / box.h * rh;
  const float bodyH = kBodyHeightShare * halfH, bodyW = kBodyWidthShare * kBodyHeightShare * halfW;
  FoundPerson p;
  p.score = score;
  // Neither rectangle is clipped, so near a border they can reach outside 0 to 1.
  p.region = RegionRect{ux - halfW, uy - halfH, ux + halfW, uy + halfH};
  p.box = RegionRect{ux - bodyW, uy - bodyH, ux + bodyW, uy + bodyH};
  return p;
}

// Rows of the square run downward and v upward, hence the subtraction from the top edge.
void squareToFrame(float x, float y, const Letterbox& box, const RegionRect& rect, float* u, float* v) {
  *u = rect.x0 + (x - box.x0) / box.w * rect.width();
  *v = rect.y1 - (y - box.y0) / box.h * rect.height();
}

void PersonFinder::fillInput(const uint8_t* block, int32_t w, int32_t h, const Letterbox& box, float* input,
                             int32_t pixels, float scale, float offset) {
  const float side = static_cast<float>(pixels);
  for (int32_t y = 0; y < pixels; ++y) {
    // Rows of the block, top-down, bilinear between the two nearest.
    const float t = ((static_cast<float>(y) + 0.5f) / side - box.y0) / box.h;
    const bool rowIn = t >= 0.0f && t < 1.0f;
    // The clamp repeats the edge row where the sample lies within half a pixel of the border.
    const float sy = std::min(std::max(t * static_cast<float>(h) - 0.5f, 0.0f), static_cast<float>(h - 1));
    const int32_t r0 = static_cast<int32_t>(sy), r1 = std::min(r0 + 1, h - 1);
    const float fy = sy - static_cast<float>(r0);
    const uint8_t* row0 = block + static_cast<size_t>(h - 1 - r0) * static_cast<size_t>(w) * 4;
    const uint8_t* row1 = block + static_cast<size_t>(h - 1 - r1) * static_cast<size_t>(w) * 4;
    for (int32_t x = 0; x < pixels; ++x, input += 3) {
      const float u = ((static_cast<float>(x) + 0.5f) / side - box.x0) / box.w;
      if (!rowIn || !(u >= 0.0f && u < 1.0f)) {
        // Margins get what a black pixel gives: 0 * scale + offset.
        input[0] = input[1] = input[2] = offset;
        continue;
      }
      const float sx = std::min(std::max(u * static_cast<float>(w) - 0.5f, 0.0f), static_cast<float>(w - 1));
      const int32_t c0 = static_cast<int32_t>(sx), c1 = std::min(c0 + 1, w - 1);
      const float fx = sx - static_cast<float>(c0);
      for (int32_t k = 0; k < 3; ++k) {
        const float top = row0[c0 * 4 + k] + fx * (row0[c1 * 4 + k] - row0[c0 * 4 + k]);
        const float bottom = row1[c0 * 4 + k] + fx * (row1[c1 * 4 + k] - row1[c0 * 4 + k]);
        input[k] = (top + fy * (bottom - top)) * scale + offset;
      }
    }
  }
}

bool PersonFinder::find(const uint8_t* block, int32_t w, int32_t h, const RegionRect& rect, float frameAspect,
                        FoundPeople* found) {
  if (!net_.loaded() && !net_.load(nn::kPoseDetector)) return false;
  // The rect is in uv, so its shape needs the frame's: half the width at full height of a 16:9
  // frame gives 0.889.
  const float aspect = rect.width() * frameAspect / std::max(rect.height(), 1e-6f);
  const Letterbox box = letterboxFor(aspect);
  fillInput(block, w, h, box, net_.input());
  net_.run();
  // After a stop the outputs are not decoded and found stays as it was.
  if (net_.stopRequested()) return false;
  const int32_t n = decoder_.decode(net_.output("regressors"), net_.output("scores"), detections_,
                                    FoundPeople::kMaxFound);
  for (int32_t i = 0; i < n; ++i) {
    if (!(detections_[i].score >= kFindScore)) continue;
    const BodyRegion& r = detections_[i].region;
    const FoundPerson p = personInFrame(r.cx, r.cy, r.size, box, rect, detections_[i].score);
    // Height is judged against the rect, so a closer look admits smaller people.
    if (!holdsCentre(rect, p.box) || p.box.height() < kMinBodyShare * rect.height()) continue;
    found->add(p);
  }
  return true;
}

bool PersonFinder::findWith(const DetectFn& stand, const uint8_t* block, int32_t w, int32_t h,
                            const RegionRect& rect, FoundPeople* found) const {
  float boxes[FoundPeople::kMaxFound * 4];
  // Capped in case the function reports more than the buffer holds.
  const int32_t n = std::min(stand(block, w, h, boxes, FoundPeople::kMaxFound), FoundPeople::kMaxFound);
  for (int32_t i = 0; i < n; ++i) {
    const float* b = boxes + i * 4;
    FoundPerson p;
    p.score = 1.0f;
    p.box = RegionRect{rect.x0 + b[0] * rect.width(), rect.y0 + b[1] * rect.height(),
                       rect.x0 + b[2] * rect.width(), rect.y0 + b[3] * rect.height()};
    // The function gives boxes only, so the region is the box itself.
    p.region = p.box;
    found->add(p);
  }
  return true;
}

}  // namespace fx
