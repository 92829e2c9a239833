#include "subject/region_geometry.h"

#include <algorithm>
#include <cmath>

namespace fx {
namespace {

constexpr float kMarginShare = 0.25f;           // of the people's height, on every side
constexpr float kMinRegionHeight = 0.25f;       // of the frame: four times zoom at most
constexpr float kMinCloserHeight = 1.0f / 6;    // a closer look: six times at most
constexpr float kWholeAbove = 0.9f;             // a region this share of the frame is the whole frame
constexpr float kTileHeight = 0.5f;             // search tiles: zoomed twice

// The region around `box` with `margin` of its height on every side, at least
// `minHeight` tall.
RegionRect regionWithMargin(const RegionRect& box, float margin, float minHeight, float frameAspect,
                            float networkAspect) {
  const RegionRect whole;
  const float bh = box.height(), bw = box.width() * frameAspect;  // in frame heights
  if (!(bh > 0.0f) || !(bw > 0.0f) || !(frameAspect > 0.0f) || !(networkAspect > 0.0f)) return whole;
  float h = std::max(bh * (1.0f + 2.0f * margin), minHeight);
  float w = bw + 2.0f * margin * bh;
  if (w < h * networkAspect) {
    w = h * networkAspect;
  } else {
    h = w / networkAspect;
  }
  const float wUv = w / frameAspect;
  if (h >= kWholeAbove || wUv >= kWholeAbove) return whole;
  const float cx = 0.5f * (box.x0 + box.x1), cy = 0.5f * (box.y0 + box.y1);
  const float ox = kRegionOverhang * wUv;
  const float x0 = std::min(std::max(cx - 0.5f * wUv, -ox), 1.0f + ox - wUv);
  const float y0 = std::min(std::max(cy - 0.5f * h, 0.0f), 1.0f - h);
  return RegionRect{x0, y0, x0 + wUv, y0 + h};
}

// The three checks of steadyRegion(). `my` and `mx` are half the margin, in frame
// heights and in frame widths.
//
// The box stays well inside the last region: half the margin on every side not
// at the frame's border.
bool stillHolds(const RegionRect& last, const RegionRect& box, float mx, float my) {
  return (box.x0 - last.x0 >= mx || last.x0 <= 0.0f) && (last.x1 - box.x1 >= mx || last.x1 >= 1.0f) &&
         (box.y0 - last.y0 >= my || last.y0 <= 0.0f) && (last.y1 - box.y1 >= my || last.y1 >= 1.0f);
}

// A new region for the box would lie no further than half the margin from the last.
bool stillCentred(const RegionRect& last, const RegionRect& fresh, float mx, float my) {
  return std::fabs(0.5f * (fresh.x0 + fresh.x1 - last.x0 - last.x1)) <= mx &&
         std::fabs(0.5f * (fresh.y0 + fresh.y1 - last.y0 - last.y1)) <= my;
}

// The last region's size still fits the people: within a fifth of a new one's.
bool sizeStillFits(const RegionRect& last, const RegionRect& fresh) {
  const float ratio = fresh.height() / last.height();
  return ratio >= 0.8f && ratio <= 1.25f;
}

}  // namespace

RegionRect regionAround(const RegionRect& box, float frameAspect, float networkAspect) {
  return regionWithMargin(box, kMarginShare, kMinRegionHeight, frameAspect, networkAspect);
}

RegionRect closerRegion(const RegionRect& box, float frameAspect, float networkAspect) {
  return regionWithMargin(box, 0.5f * (1.0f / kCloserFill - 1.0f), kMinCloserHeight, frameAspect, networkAspect);
}

RegionRect searchTile(int32_t index, float frameAspect, float networkAspect) {
  // Row 0 is the floor's.
  static const int32_t kRowOrder[kSearchRows] = {1, 0, 2};
  static const int32_t kColumnOrder[kSearchColumns] = {1, 0, 2};
  const int32_t i = ((index % kSearchTiles) + kSearchTiles) % kSearchTiles;
  const int32_t row = kRowOrder[i / kSearchColumns], col = kColumnOrder[i % kSearchColumns];
  float th = kTileHeight;
  float tw = th * networkAspect / frameAspect;
  if (!(tw <= 1.0f)) {
    tw = 1.0f;
    th = frameAspect / networkAspect;
  }
  const float x0 = static_cast<float>(col) * (1.0f - tw) / static_cast<float>(kSearchColumns - 1);
  const float y0 = static_cast<float>(row) * (1.0f - th) / static_cast<float>(kSearchRows - 1);
  return RegionRect{x0, y0, x0 + tw, y0 + th};
}

RegionRect steadyRegion(const RegionRect& last, const RegionRect& box, float frameAspect, float networkAspect) {
  const RegionRect fresh = regionAround(box, frameAspect, networkAspect);
  if (last.isWholeFrame() || fresh.isWholeFrame()) return fresh;
  const float my = 0.5f * kMarginShare * std::min(box.height(), fresh.height()), mx = my / frameAspect;
  const bool keep = stillHolds(last, box, mx, my) && stillCentred(last, fresh, mx, my) &&
                    sizeStillFits(last, fresh);
  return keep ? last : fresh;
}

RegionRect unite(const RegionRect& a, const RegionRect& b) {
  return RegionRect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool overlap(const RegionRect& a, const RegionRect& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

bool holdsCentre(const RegionRect& r, const RegionRect& box) {
  const float x = 0.5f * (box.x0 + box.x1), y = 0.5f * (box.y0 + box.y1);
  return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
}

bool hardlyMoved(const RegionRect& a, const RegionRect& b, float frameAspect) {
  const float tol = 0.1f * a.height();
  return std::fabs(0.5f * (a.y0 + a.y1 - b.y0 - b.y1)) <= tol &&
         std::fabs(0.5f * (a.x0 + a.x1 - b.x0 - b.x1)) * frameAspect <= tol &&
         std::fabs(b.height() - a.height()) <= tol;
}

}  // namespace fx
