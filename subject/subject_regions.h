// The regions: where the analysis looks, who is confirmed there, and how what it
// saw goes back into the frame. Worker side, pure arithmetic (no GL, no threads).
//
// Why: the segmentation networks print whatever looks like a person to them (a
// floor, a cloth, a turret) and see a small person poorly. So a person detector
// says who is there, and each person found is followed through a region of their
// own by a full-body network that says whether they are still there.
//
// In:  per analysed frame, the looks of the plan it was captured with: for each,
//      the network's output and, where the plan asks, the people the detector found.
// Out: the frame mask (rows top-down, the analysis frame's size), the tracks, and
//      the next capture's plan: at most kMaxRegionRuns looks, each a region of the
//      frame drawn at the full analysis size.
//
// Rules:
// - No confirmed person, no ink. A person is confirmed by a detection (MediaPipe's
//   pose detector, pose_detections.h, from a score of kConfirmScore; for a close-up
//   it does not take for a body, the face network on the whole frame) or by a track
//   whose full-body look still finds them present. A weaker detection (from
//   kFindScore) starts a candidate track that prints nothing until kCandidateLooks
//   of its own looks in a row found them clearly present. An empty room prints the
//   bare sheet.
// - Looks. The whole frame (the selfie network; a close-up's whole-frame track
//   prints its output bit for bit); a track's region or closer region (MediaPipe's
//   full-body network, pose full, the look letterboxed into its square, no
//   rotation); a search tile (the detector alone, no segmentation).
// - The detector runs once per analysed frame at most: on the whole frame at the
//   start, after a cut, when a track lost its people, and every kWholeEvery
//   analysed frames (kWholeEveryAlone while nobody is tracked); otherwise on the
//   next of the 3 x 3 grid of quarter-frame tiles while a run is free and fewer
//   than kMaxTracks are tracked. With a track for every run, the detector looks at
//   the whole frame's block without a run of its own.
// - Runs per analysed frame: at most kMaxRegionRuns segmentation or full-body
//   runs, plus one detector run (and one face run when a whole-frame detection
//   found nobody).
// - The mask (look_compose.h). Inside a tracked region the track's looks decide
//   (the largest where regions touch); elsewhere the whole-frame look's people
//   where a track's box or a detection's body region confirms them, their faint
//   values only near them; zero where nothing looked. A region look's values below
//   a person are carried only near its people, so no region leaves an edge that is
//   not a person's.
// - Tracks (region_tracker.h). Started from detections (of the mask's people in
//   the detection's body region, else of the detection's box); a track follows
//   the 4-connected areas >= 0.5 of the mask whose centres lie in its region,
//   merged with another when their regions overlap and the merged one is at most
//   a fifth taller; past kMaxTracks the pair with the smallest merged region. Its
//   region (region_geometry.h) is the people's box with a margin, at the
//   network's aspect, at least a quarter of the frame's height, kept while they
//   stay well inside it; a detection much taller than its track's box (they came
//   close) regrows it. A region whose look finds nobody (the full-body network's
//   presence below a half counts as nobody) drops its track at once.
// - The closer look. Every other analysed frame a performer standing still is
//   looked at through a region their box fills kCloserFill of; the track's mask is
//   the larger of its two last outputs while they hardly move. A closer look that
//   finds nobody ends the track's closer looks.
// - Cuts (cut_match.h) and a new aspect start the tracker afresh: that frame is
//   looked at as the first one is (the whole frame, the detector on it).
//
// So a performer of a sixth of the frame's height on an empty stage is found by a
// tile within ceil(kSearchTiles * kWholeEveryAlone / (kWholeEveryAlone - 1))
// analysed frames and printed through a region of their own from the frame after.
// Past kMaxTracks nothing searches: a further performer is found once a track is
// free, or by the whole-frame detector and merged into a track.
//
// Files: region_plan.h (the plan), region_geometry.h (the rectangles),
// person_finder.h (the detector on a look), look_compose.h (outputs into the
// frame mask), region_tracker.h (the tracker), connected_areas.h (the people in a
// mask).
#pragma once

#include "subject/look_compose.h"
#include "subject/person_finder.h"
#include "subject/region_geometry.h"
#include "subject/region_plan.h"
#include "subject/region_tracker.h"
