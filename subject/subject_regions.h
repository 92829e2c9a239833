// The regions: where the analysis looks, and how what it saw goes back into the
// frame. Worker side, pure arithmetic (no GL, no threads).
//
// Why: the segmentation network is made for a person near the camera. A performer
// on a stage fills a third of the frame's height or less, a few dozen pixels of
// the 256 x 144 analysis frame, and at a sixth the network sees nobody. So the
// analysis follows the performers and looks at them closer.
//
// In:  per analysed frame, the network's output for each look of the plan the
//      frame was captured with, then the frame mask made of them.
// Out: the frame mask (rows top-down, the size of the analysis frame), the tracks,
//      and the plan of the next capture: at most kMaxRegionRuns looks, each one
//      network run on a region of the frame drawn at the full analysis size.
//
// Rules:
// - Looks. The whole frame; a tracked performer's region; a search tile; a closer
//   look at a tracked performer. A whole-frame look is in the plan while nobody
//   is tracked, after a track lost its people, and every kWholeEvery analysed
//   frames; a performer who fills the frame gives the whole frame alone, whose
//   output is the mask bit for bit, as before regions existed. A run left over
//   while fewer than kMaxTracks are tracked goes to the next search tile. With
//   kMaxTracks tracks and a whole-frame look due, one track takes its turn off
//   (round robin) and shows its last output.
// - The mask (look_compose.h). Inside a tracked region the track's looks decide
//   (the largest where regions touch); elsewhere the larger of the whole-frame
//   look and the search tile; zero where nothing looked. A region look's values
//   below a person are carried only near its people, so no region leaves an edge
//   in the mask that is not a person's.
// - Tracks (region_tracker.h). The people are the 4-connected areas >= 0.5 of the
//   mask (connected_areas.h); a track follows one, or several standing close
//   together (merged when their regions overlap and the merged one is at most a
//   fifth taller; past kMaxTracks the pair with the smallest merged region, so
//   nobody is dropped). Its region (region_geometry.h) is the people's box with a
//   margin for movement, at the network's aspect, at least a quarter of the
//   frame's height, and kept while the people stay well inside it, near its
//   middle, and its size still fits: a performer standing still is looked at
//   through the same region frame after frame. A faint answer (kSeedLevel) of
//   the whole frame or a tile starts an unconfirmed track whose own look keeps or
//   drops it; a dropped one is not started from again for kSearchTiles frames.
// - Losing people. A track whose region has nobody in it in the new mask is
//   dropped at once (a performer who walks off leaves no print). Except where the
//   region just grew: the network sees some people only as a close-up, so a
//   track whose grown region saw nobody looks once more at the height that last
//   saw them, shows its last output meanwhile, and from then on its regions are
//   capped at that height and placed from the top of its people down, until the
//   whole-frame look sees a person in its box (they came close); if that look
//   sees nobody either, the track is dropped, one analysed frame later.
// - The closer look. The margin leaves a performer two thirds of the network's
//   picture, and the network draws a small person best when they fill nearly all
//   of it. So every other analysed frame a confirmed performer standing still in
//   a region of their own is looked at through a region their box fills
//   kCloserFill of (six times zoom at most) instead of their own: the same runs.
//   The track's mask is the larger of its two last outputs, the one a frame old
//   only while the performer hardly moved; on the move the own look alone
//   decides. A closer look that sees nobody shows nothing for its track in that
//   frame and ends the track's closer looks. None for a whole-frame track, for
//   the retry at the height that saw them, or where the closer region would be
//   hardly smaller.
// - Cuts (cut_match.h). An analysed frame that is another picture than the last
//   one drops every track and the outputs they hold before its looks are put
//   together: its mask is its own whole-frame look and search tile alone (zero
//   where those did not look), the temporal blend starts afresh, and the next
//   frame is looked at whole, as at the start, so the new shot's people are
//   found afresh.
//
// So a performer of a sixth to a third of the frame's height on an empty stage is
// found by a tile they fill at least half of within kSearchTiles analysed frames
// (kSearchTiles * kWholeEvery / (kWholeEvery - 1), rounded up, while one performer
// is tracked) and followed by a region of their own the frame after. With
// kMaxTracks tracks nothing searches: a further performer is found by the
// whole-frame look or once a track is free.
//
// Files: region_plan.h (the plan the render side draws), region_geometry.h (the
// rectangles), look_compose.h (outputs into the frame mask), region_tracker.h (the
// tracker), connected_areas.h (the people in a mask).
#pragma once

#include "subject/look_compose.h"
#include "subject/region_geometry.h"
#include "subject/region_plan.h"
#include "subject/region_tracker.h"
