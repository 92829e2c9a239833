// A cut: the frame a mask came from and a later frame that shows another picture.
// Both threads decide it alike, by the correlation of the two frames' detail
// (each sample's luma less the mean of the four two pixels away), one sample per
// 4 x 4 pixels of the reduced frame: in the earlier frame where the motion
// estimate says the sample's content was, or at the same place, the better of
// the two. The render thread's motion passes (render_motion_gpu.h) then move no
// mask into the frame; the worker (worker_analysis.h) drops what it carries from
// the last analysis.
//
// Detail, not luma: a picture's broad light and shade stays alike over a shift of
// twenty pixels, so another picture under the best vectors a block match finds
// for it correlates in luma by 0.4 to 0.8, in detail by 0.13 at most. Gain and
// offset are taken out, so a light change or a flash, which vectors matched on
// luma differences may not follow, still matches at the same place.
#pragma once

namespace fx {

// Below this correlation the later frame is another picture. Measured on the
// project's photographs (render_motion_gpu_test's and worker_flow_cpu_test's
// tables): another photograph correlates by 0.13 at most; the same one still,
// panned by up to 20 of 256 pixels, darkened to 45 %, brightened by 60 %,
// flashed, or with a close-up performer moving 24 pixels, by 0.72 or more.
constexpr float kCutCorrelation = 0.4f;
// A frame whose detail varies by less than this (standard deviation, in luma of
// 0 to 1) has nothing to match on, and matches: two 8-bit steps of camera noise
// give some 2.2 steps of detail; a dark stage with a small performer, a fade to
// black, a white-out stay below.
constexpr float kCutFlatDetail = 4.0f / 255.0f;
// The samples' spacing and the detail's reach, in reduced-frame pixels.
constexpr int kCutSampleSpacing = 4;
constexpr int kCutDetailStep = 2;

}  // namespace fx
