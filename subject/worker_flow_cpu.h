// Motion of the picture from one analysed frame to the next, on the worker, and a
// mask carried along by it: the temporal blend carries the last blended mask to
// where the picture has gone before it blends the new one in, so that a moving
// performer's edge is not dragged behind.
//
// Block matching on a three-level luma pyramid, coarse to fine, as the render
// thread's motion passes do, but coarser and forward: one vector per 16 x 16
// block of the previous frame, where that block's content went, searched over +-4
// pixels of the coarsest level (+-16 of the frame) and refined by +-1 on each finer
// level (+-19 in all), each level's field through a 3 x 3 vector median. A
// difference of one 8-bit step costs nothing, and leaving the coarser level's
// vector costs more than camera noise can pay, so a still picture gives exactly
// zero everywhere. Integer costs throughout: the field does not depend on the
// compiler.
//
// Forward, because the blend's trail is where the performer was: there the
// current frame shows the stage, which did not move, while the previous frame's
// block there held the performer and went with them. Carried forward, the last
// mask leaves that place empty, and the blend takes the new mask there as it is.
//
// Coordinates are the analysis mask's: pixels, rows top-down; the content at p in
// the previous frame is at p + flow in the current one.
#pragma once
#include <cstdint>

#include "nn/page_block.h"

namespace fx {

class WorkerFlowCpu {
 public:
  static constexpr int32_t kLevels = 3;
  static constexpr int32_t kBlock = 16;  // frame pixels per vector, each way

  // The next frame's luma, w x h, one byte a pixel, rows bottom-up (as the reduced
  // frame is stored). The frame given before becomes the previous one.
  void setFrame(const uint8_t* lumaBottomUp, int32_t w, int32_t h);
  // Whether there are two frames of one size to estimate between.
  bool hasPair() const;
  // The field from the previous frame to the current one; true when any vector
  // is not zero.
  bool estimate();
  // `src` (w x h floats, rows top-down, the previous frame's) carried to the
  // current frame into `dst`: each block's pixels land at p + its vector (whole
  // pixels); where several land, the largest value stays, and a pixel nothing
  // lands on is kNothing. A field of zeros gives src back, bit for bit. Only after
  // estimate().
  static constexpr float kNothing = -1.0f;
  void warp(const float* src, float* dst) const;

  // How well the previous frame matches the current one (cut_match.h): the share
  // of the frame's tiles that match, the previous frame's samples where the field
  // takes them or where they were; 1 when there is no pair. Only after estimate().
  float matchShare() const;

  int32_t gridWidth() const { return gridW_; }
  int32_t gridHeight() const { return gridH_; }
  // Block (bx, by)'s vector in frame pixels (rows top-down).
  int32_t flowX(int32_t bx, int32_t by) const { return flow_[(by * gridW_ + bx) * 2]; }
  int32_t flowY(int32_t bx, int32_t by) const { return flow_[(by * gridW_ + bx) * 2 + 1]; }

 private:
  struct Level {
    nn::PageVector<uint8_t> pixels[2];  // the two frames, rows top-down
    int32_t w = 0, h = 0;
  };
  void matchLevel(int32_t level, bool hasPrior);
  void median();

  Level levels_[kLevels];
  int current_ = 0;  // which of the two frames is the current one
  int frames_ = 0;   // frames given since the last change of size, up to 2
  int32_t width_ = 0, height_ = 0;
  int32_t gridW_ = 0, gridH_ = 0;
  nn::PageVector<int32_t> flow_;     // (dx, dy) per block, in the pixels of the level being matched
  nn::PageVector<int32_t> scratch_;  // the field before its median
};

}  // namespace fx
