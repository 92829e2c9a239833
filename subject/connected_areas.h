// The connected-area search of the worker side, the one both the frame analysis
// (the person it reports) and the region tracker (the people it follows) use.
//
// In:  a w x h field of values (rows top-down), a level, a minimum size.
// Out: the 4-connected areas of values >= level (so an area never joins another
//      through a corner) of at least the minimum size: pixel count and bounds in
//      columns and rows; a label per pixel, shared by every pixel of one area.
// Rules: areas are found in row-major order of their first pixel, each grown with
//      an explicit stack (no recursion); with more areas than the caller has room
//      for, the largest are kept, a later area taking the place of the smallest
//      kept one only when strictly larger. So with room for one, the result is the
//      largest area, the first found among equal ones. NaN is below every level.
//      The label and stack buffers are the caller's, kept from call to call: once
//      they have seen the field's size, a search allocates nothing.
#pragma once
#include <algorithm>
#include <cstdint>

#include "nn/page_block.h"

namespace fx {

struct ConnectedArea {
  int32_t label = 0;  // 1 for the first area found, then 2, 3, ...
  int32_t count = 0;
  int32_t minX = 0, maxX = -1, minY = 0, maxY = -1;
};

// What to search.
struct AreaSearch {
  const float* values = nullptr;
  int32_t width = 0, height = 0;
  float level = 0.5f;
  int32_t minCount = 1;  // smaller areas are labelled but not returned
};

// The two minimum sizes, in pixels of a field of `pixels` values. They differ on
// purpose: the analysis reports a person only once the network sees one clearly,
// while the tracker must follow a performer far back on the stage, whom the mask
// of the whole frame and the faint answers of its looks show as a few dozen pixels
// until a closer look takes them in.
//
// A person the analysis reports: more than 1/400 of the pixels (93 at 256 x 144,
// 164 at 256 x 256); smaller areas are taken for noise.
inline int32_t minPersonArea(int32_t pixels) { return pixels / 400 + 1; }
// People the region tracker follows: a fifth of that share (18 at 256 x 144, 32 at
// 256 x 256), and never fewer than 4 pixels, so that a stray pixel or two of a
// small field is nobody.
inline int32_t minTrackedArea(int32_t pixels) { return std::max(4, pixels / 2000); }

// Searches `search`, keeping at most `capacity` areas in `out`; returns how many it
// kept. `labels` ends with a label per pixel (0 below the level); `stack` is scratch.
int32_t findConnectedAreas(const AreaSearch& search, nn::PageVector<int32_t>* labels,
                           nn::PageVector<int32_t>* stack, ConnectedArea* out, int32_t capacity);

}  // namespace fx
