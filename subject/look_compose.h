// Composing the looks' outputs into the mask of the whole frame.
//
// In:  the plan of an analysed frame and one network output per look (ow x oh, rows
//      top-down, the picture of the look's rectangle); for the tracked regions,
//      the outputs the tracker chose to show.
// Out: the frame mask (fw x fh, rows top-down).
// Rules: outside the tracked regions the whole-frame look's output stands as it
//      is where someone confirmed its people, zero where it did not look (a search
//      tile is the detector's alone); inside a tracked region the outputs shown for
//      the tracks decide, the largest of them where regions touch. A whole-frame
//      look of the mask's size whose people are all confirmed is copied bit for
//      bit, so a close-up's mask is the network's.
//      No look leaves an edge that is not a person's. A region's faint values (the
//      network's answer well below a person, often uniform over its picture) would
//      stop at the region's border, and the refine pass turns faint values into
//      pale ink at a high Edge Soft: a pale rectangle beside the body. So a region
//      look (a tile, a track's) carries its values below 0.5 only near its people
//      (values >= 0.5, grown by kNearPerson and fading out over kFadePixels);
//      elsewhere what lies outside the region stands, inside a tracked region held
//      below a person (kOutsideCap): the track still decides who is there. Every
//      value >= 0.5 is kept as it was, so a person the region cuts keeps the edge
//      where it is cut, theirs, and the people the tracker follows in the mask
//      are the same.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nn/page_block.h"
#include "subject/region_plan.h"

namespace fx {

// A look's output (ow x oh) into the frame mask (fw x fh): every frame pixel whose
// centre lies in `rect` takes the output's mean over the area the pixel covers (at
// least one output pixel wide, so an enlargement is bilinear), combined by max with
// what the mask holds when `combineMax`, written over it otherwise. Pixels outside
// `rect` are left alone. A whole-frame rectangle with an output of the mask's size
// copies the output bit for bit.
void mapLookOutput(const float* out, int32_t ow, int32_t oh, const RegionRect& rect, float* frame, int32_t fw,
                   int32_t fh, bool combineMax);

// How far from its people (values >= 0.5) a region look's values are carried
// whole, the network's own soft edge of a person, and over how many frame pixels
// further they fade out.
constexpr float kNearPerson = 4.0f;
constexpr float kFadePixels = 4.0f;
// Inside a tracked region, where its look carries nothing, what lies outside it
// stands up to this: below a person, whom only the track's look may show there.
constexpr float kOutsideCap = 0.45f;

// Frame-sized buffers a composition works in, kept from frame to frame.
struct LookScratch {
  nn::PageVector<float> look;    // one look's output mapped into the frame
  nn::PageVector<float> weight;  // how much of it is carried
  void resize(size_t n);
};

// The frame mask from the whole-frame look of `plan` alone (zero without one).
void composeUntrackedLooks(const RegionPlan& plan, const float* const* outputs, int32_t ow, int32_t oh,
                           float* frame, int32_t fw, int32_t fh);

// Keeps the people of `frame` (fw x fh, rows top-down: 4-connected areas of values
// >= 0.5) whose box overlaps one of the `count` rectangles `confirmed` (frame uv),
// and the values below 0.5 only near them (kNearPerson, fading over kFadePixels),
// so no one else leaves a faint trace. Unchanged, bit for bit, when there are
// people and every one is kept; zero when nobody is kept (faint values alone
// included).
void keepConfirmedAreas(float* frame, int32_t fw, int32_t fh, const RegionRect* confirmed, int32_t count,
                        nn::PageVector<int32_t>* labels, nn::PageVector<int32_t>* stack, LookScratch* scratch);

// Whether an output of the whole frame (ow x oh, rows top-down) has a value >=
// `level` inside `box`.
bool anyAtLeast(const float* out, int32_t ow, int32_t oh, const RegionRect& box, float level);

// The outputs shown for the tracks, and the frame pixels their rectangles cover.
// begin(), add() for each output, then pasteInto() the mask composeUntrackedLooks()
// made. Its buffers are kept from frame to frame.
class TrackedLooks {
 public:
  void begin(int32_t fw, int32_t fh);
  void add(const float* out, int32_t ow, int32_t oh, const RegionRect& rect);
  // The covered pixels of `frame` (fw x fh) take the tracks' values near their
  // people, and away from them what `frame` holds, below a person.
  void pasteInto(float* frame);
  // For keepConfirmedAreas().
  LookScratch& scratch() { return scratch_; }

 private:
  int32_t fw_ = 0, fh_ = 0;
  bool any_ = false;
  // The buffers take whole pages, which go back to the system when the worker
  // that owns them leaves (a heap would keep them for the process).
  nn::PageVector<float> mask_;
  nn::PageVector<uint8_t> covered_;
  LookScratch scratch_;
};

}  // namespace fx
