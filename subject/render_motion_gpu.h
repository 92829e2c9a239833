// Motion of the picture between two reduced analysis frames, and a mask moved by
// it: the mask the worker computed from an earlier frame, brought to the frame
// being drawn. Both are GL passes on the render thread at the reduced frames'
// resolution: twelve small draws (nine when the last frame's pyramid is kept;
// three for the warp: the frames' match, per tile and in all, and the mask), no
// read-back, nothing allocated once the sizes are known.
//
// The estimate is block matching on a three-level luma pyramid, coarse to fine:
// one vector per 4 x 4 block of the reduced frame, searched over +-4 pixels of
// the coarsest level (+-16 of the reduced frame) and refined by +-2 on each finer
// level (+-22 in all), each level's field passed through a 3 x 3 vector median.
// A difference of one 8-bit step costs nothing, and leaving the coarser level's
// vector costs a little more than camera noise can pay, so an unchanged block, or
// a flat one whose motion cannot be seen under noise, keeps the coarser vector: a
// still picture gives exactly zero everywhere, and a mask warped by a zero field
// comes back bit-identical.
//
// Vectors are in frame uv (y up, as GL's textures): the content at uv in the
// current frame was at uv - flow in the previous one.
#pragma once
#include <cstdint>

#include "gl/gl_objects.h"
#include "gl/shader.h"

namespace fx {

class RenderMotionGpu {
 public:
  static constexpr int32_t kLevels = 3;
  static constexpr int32_t kBlock = 4;  // reduced-frame pixels per flow vector, each way

  // Programs and the triangle; the targets for the landscape analysis frame and mask.
  bool init();
  void release();
  bool ready() const { return ready_; }

  // Motion from `previous` to `current`, reduced frames of width x height. The
  // first pass takes the Rec. 709 luma of their rgb (alpha is not looked at); the
  // analyser hands it one-channel luma textures read as grey (r = g = b), whose
  // luma is that value again, and tests hand it colour frames. Returns the
  // flow texture (GL_RG16F, one texel per block, linear filtering), or 0 when a
  // target cannot be made.
  GLuint estimate(GLuint previous, GLuint current, int32_t width, int32_t height, GLuint hostFbo);
  // The same from the frame last given as `current` (to either call) to this one,
  // for a stream of frames: that frame's luma pyramid is kept, so only this
  // frame's is built, and the flow is the one estimate(last, current) would give,
  // whatever became of the last frame's texture since. Returns 0 when there is no
  // last frame of this size (hasLast), as after an estimate that failed.
  GLuint estimateFromLast(GLuint current, int32_t width, int32_t height, GLuint hostFbo);
  bool hasLast(int32_t width, int32_t height) const;
  // `mask` (width x height, single channel in red) moved by `flow` (frame uv).
  // Returns the warped mask (GL_R8, width x height, linear), or 0.
  // With `previous` and `current` (the frames of the estimate, width x height), a
  // pixel near a moving edge takes the vector of one of the blocks around it
  // rather than their blend: the one its neighbourhood matches under; and when the
  // two frames do not match (another shot: matchQualityTexture() below
  // cutShare()), the warped mask is zero. That is decided on the GPU,
  // in the frame's own passes: nothing is read back.
  GLuint warp(GLuint mask, int32_t width, int32_t height, GLuint flow, GLuint hostFbo, GLuint previous = 0,
              GLuint current = 0);

  // The last guided warp's match of its frames: a 1 x 1 GL_R32F texture holding
  // the share of their tiles that match (cut_match.h).
  GLuint matchQualityTexture() const { return quality_.texture.id; }
  static float cutShare();

  // All three leave the GL state as they found it (the viewport included), but
  // for the framebuffer binding (hostFbo), blending (off), the active texture unit
  // (0) and the textures of units 0 to 4 (none).

 private:
  bool ensureLevels(int32_t width, int32_t height);
  void buildPyramid(int pyramid, GLuint frame, GLuint hostFbo);
  void match(int previous, int current, GLuint hostFbo);  // pyramids; the result in median_
  void remember(int pyramid, int32_t width, int32_t height);
  void finish(GLuint hostFbo, const GLint viewport[4]);
  void matchQuality(GLuint flow, GLuint previous, GLuint current, GLuint hostFbo);

  ShaderProgram lumaProgram_;
  ShaderProgram matchProgram_[kLevels];
  ShaderProgram medianProgram_;
  ShaderProgram warpProgram_;
  ShaderProgram tileProgram_;
  ShaderProgram qualityProgram_;
  FullScreenTriangle triangle_;
  RenderTarget luma_[2][kLevels];  // two frames' pyramids; level 0 full size
  int32_t levelWidth_[kLevels] = {}, levelHeight_[kLevels] = {};  // in pixels
  RenderTarget flow_[kLevels];     // per level, all on the block grid
  RenderTarget median_;            // level 0's after the median: the result
  RenderTarget warped_;
  RenderTarget tiles_;             // per tile of the frame: how well it matches
  RenderTarget quality_;           // one texel: how well the warp's frames match
  int last_ = -1;  // the pyramid of the last frame given as current, or -1
  int32_t lastWidth_ = 0, lastHeight_ = 0;
  bool ready_ = false;
};

// The motion passes of every instance drawn on one GL context: their targets are
// scratch within a call (both pyramids are built by each estimate, the warp's
// result is read before another instance draws), so one set serves all of them
// and an instance keeps none while it is idle. Acquire and release on the
// context's thread with the context current. estimateFromLast is not for shared
// passes: another instance's estimate replaces the kept pyramid.
class SharedRenderMotion {
 public:
  // The passes of the current context, set up on first use; null when they
  // cannot be.
  static RenderMotionGpu* acquire();
  // Lets go of what acquire gave; the last user's release frees the passes.
  static void release(RenderMotionGpu* motion);
  static int contextCount();  // contexts with passes set up
};

}  // namespace fx
