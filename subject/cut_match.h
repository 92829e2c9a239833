// A cut: the frame a mask came from and a later frame that shows another picture.
// Both threads decide it alike. The frame is split into kCutTiles x kCutTiles
// tiles, sampled once per kCutSampleSpacing x kCutSampleSpacing pixels of the
// reduced frame (576 samples at 256 x 144, 36 to a tile). A tile with detail in
// both frames (each sample's luma less the mean of the four two pixels away)
// matches when their detail correlates by kCutCorrelation or more: in the
// earlier frame where the motion estimate says the sample's content was, or at
// the same place, the better of the two. A tile flat in either frame matches when
// its mean luma holds its place among the frame's tiles (its tile means, each
// frame's own mean and spread taken out) to within kCutFlatLevel. Fewer than
// kCutMatchedShare of the tiles matching is a cut. The render thread's motion
// passes (render_motion_gpu.h) then move no mask into the frame; the worker
// (worker_analysis.h) drops what it carries from the last analysis.
//
// Detail, not luma: a picture's broad light and shade stays alike over a shift of
// twenty pixels, so another picture under the best vectors a block match finds
// for it correlates in luma by 0.4 to 0.8, in detail by 0.13 at most. Gain and
// offset are taken out, so a light change or a flash, which vectors matched on
// luma differences may not follow, still matches at the same place. Tiles, not
// the whole frame: on a dark stage the performer is all the detail there is, and
// a performer who turns changes it; the stage around them still matches.
#pragma once

namespace fx {

constexpr int kCutTiles = 4;
// Measured on the project's photographs (render_motion_gpu_test's and
// worker_flow_cpu_test's tables) and on subject_lag's walk: between different
// photographs at most a few tiles match; the same picture still, panned by up to
// 20 of 256 pixels, darkened to 45 %, brightened by 60 %, flashed, with a
// close-up performer moving 24 pixels, or a performer turning on a dark stage,
// keeps most of them.
constexpr float kCutCorrelation = 0.4f;
constexpr float kCutFlatLevel = 0.75f;
constexpr float kCutMatchedShare = 0.5f;
// Detail of less than this (standard deviation, in luma of 0 to 1) is flat: two
// 8-bit steps of camera noise give some 2.2 steps of detail.
constexpr float kCutFlatDetail = 4.0f / 255.0f;
// Tile means that spread by less than this leave the flat tiles nothing to
// place: they match.
constexpr float kCutFlatFrame = 2.0f / 255.0f;
// The samples' spacing and the detail's reach, in reduced-frame pixels.
constexpr int kCutSampleSpacing = 8;
constexpr int kCutDetailStep = 2;

}  // namespace fx
