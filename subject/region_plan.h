// Where one analysed frame is looked at: the plan the worker makes for the next
// capture, which the render side draws into the frame packet and the worker's
// analysis runs the network on, look by look.
#pragma once
#include <cstdint>

#include "subject/region_geometry.h"

namespace fx {

// WholeFrame: the whole frame (the selfie network). Track: a tracked performer's
// region (the full-body network). Search: a search tile (the person detector
// alone). Closer: a tracked performer through a region closer than their track's
// own (the full-body network).
enum class LookKind : int32_t { WholeFrame, Track, Search, Closer };

struct Look {
  LookKind kind = LookKind::WholeFrame;
  RegionRect rect;
  int32_t id = -1;  // the track's id for Track and Closer, the tile's index for Search
  bool detect = false;  // the person detector looks at it too (a search tile always)
  // A Track look at people a weak detection alone found: its full-body network must
  // find them clearly present (kCandidatePresence) for them to be printed.
  bool candidate = false;
};

// Network runs per analysed frame, at most.
constexpr int32_t kMaxRegionRuns = 2;

struct RegionPlan {
  int32_t count = 0;
  Look looks[kMaxRegionRuns];
  // The detector looks at the whole frame (block 0) though no look of the plan is
  // the whole frame: the runs go to the tracked people.
  bool detectFrame = false;
};

// The whole frame alone, the detector looking at it: the plan before anything has
// been seen.
inline RegionPlan wholeFramePlan() {
  RegionPlan plan;
  plan.count = 1;
  plan.looks[0].detect = true;
  return plan;
}

}  // namespace fx
