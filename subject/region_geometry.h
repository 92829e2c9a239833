// Rectangles of the frame the analysis looks at: the region around people, the
// closer look's region, the search tiles, and the small checks the tracker decides
// with. Pure arithmetic on rectangles in frame uv (0..1 across the used input, x
// right, y up, as SubjectInfo's box); a region's aspect is the network's, given as
// its input's width / height in pixels (`networkAspect`), inside a frame of
// `frameAspect` (width / height).
#pragma once
#include <cstdint>

namespace fx {

struct RegionRect {
  float x0 = 0.0f, y0 = 0.0f, x1 = 1.0f, y1 = 1.0f;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  bool isWholeFrame() const { return x0 <= 0.0f && y0 <= 0.0f && x1 >= 1.0f && y1 >= 1.0f; }
};

// The share of a region's width that may lie past the frame's left or right edge:
// the reduction pass draws black there, and a performer near the side still stands
// near the middle of the network's picture, where the network sees people best.
constexpr float kRegionOverhang = 0.25f;

// The region to look at for people whose box is `box`: a margin of a quarter of
// their height on every side for movement, at the network's aspect, at least a
// quarter of the frame's height (four times zoom at most), centred on them, moved
// inside the frame (but for the overhang at the sides); the whole frame when it
// would be 90 % of the frame or more.
RegionRect regionAround(const RegionRect& box, float frameAspect, float networkAspect);

// The closer look's region: as regionAround(), with the box filling kCloserFill of
// its height (or of its width, for people wider than the network's aspect), and at
// least a sixth of the frame's height (six times zoom at most).
constexpr float kCloserFill = 0.9f;
RegionRect closerRegion(const RegionRect& box, float frameAspect, float networkAspect);

// The search tiles, which the person detector looks at in turn: a 3 x 3 grid of
// tiles half the frame's height (a quarter of the frame), overlapping by half, so
// that a performer of up to a quarter of the frame's height stands wholly in one
// of them, at least a third of its height for one of a sixth.
constexpr int32_t kSearchColumns = 3, kSearchRows = 3;
constexpr int32_t kSearchTiles = kSearchColumns * kSearchRows;
// Search tile `index` (taken modulo kSearchTiles), at the network's aspect (the
// width the frame has room for at most): the middle row first, then the floor's,
// then the top; in each row the centre first.
RegionRect searchTile(int32_t index, float frameAspect, float networkAspect);

// The region for a tracked box whose last region was `last`: `last` while it still
// holds the box, is centred on it and is of its size, else a new one
// (regionAround()). A performer standing still keeps a region that does not wander
// with the mask's pixel noise, so the mask does not either; one on the move is
// looked at through a region that moves with them, since the network loses people
// near the side of its picture long before they leave it.
RegionRect steadyRegion(const RegionRect& last, const RegionRect& box, float frameAspect, float networkAspect);

RegionRect unite(const RegionRect& a, const RegionRect& b);
bool overlap(const RegionRect& a, const RegionRect& b);
// Whether the centre of `box` lies in `r`.
bool holdsCentre(const RegionRect& r, const RegionRect& box);
// Whether people whose box was `a` and is now `b` have hardly moved: their centre
// by a tenth of their height at most, their height by a tenth.
bool hardlyMoved(const RegionRect& a, const RegionRect& b, float frameAspect);

}  // namespace fx
