// The render thread's mask passes: the worker's newest mask uploaded, moved by
// the picture's motion since its frame (render_motion_gpu.h) and refined against
// the picture into the full-resolution mask the effect samples; or the input's
// alpha instead.
//
// In: the published mask and its frame's luma (upload, under the hand-off lock);
// the frame being drawn reduced to luma; the host's input.
// Out: the mask target, the output's aspect with its long side at most 1280.
// Rules: the upload reads the published bytes in place (the caller holds the
// lock); a still picture moves nothing, so the mask is drawn from the worker's
// bits as they are; a frame that is another picture than the mask's (a cut,
// cut_match.h) gets no mask moved into it, zero from that frame on until the
// worker's first analysis of the new shot arrives.
#pragma once
#include <cstdint>

#include "gl/gl_objects.h"
#include "gl/shader.h"
#include "subject/render_capture.h"
#include "subject/render_motion_gpu.h"
#include "subject/worker_thread.h"

namespace fx {

class RenderMask {
 public:
  struct Size {
    int32_t width, height;
  };
  // The output's aspect, long side at most 1280.
  static Size sizeFor(int32_t width, int32_t height);

  bool init();
  void release();

  void upload(const AnalysisResult& result);
  // Whether the uploaded mask's frame is known at `size`, so that it can be moved.
  bool movable(AnalysisSize size) const;
  // This frame's mask moved to `drawnFrame` (the frame being drawn, as luma).
  void move(GLuint drawnFrame, GLuint hostFbo);
  void forgetMove() { movedMask_ = 0; }
  // The full-resolution mask: the input's alpha (`alpha`), the worker's mask
  // refined against the picture (`hasResult`), or all zero before the first result.
  void draw(const InputPicture& in, Size size, bool alpha, bool hasResult, float edgeSoft,
            const FullScreenTriangle& triangle, GLuint hostFbo);
  void releaseTarget() { maskTarget_.release(); }
  // The motion passes on `drawnFrame` (of `analysis`'s size) and every kind of
  // mask draw, ending with the cleared mask of a frame before the first result.
  void warmUp(const InputPicture& in, Size size, GLuint drawnFrame, AnalysisSize analysis,
              const FullScreenTriangle& triangle, GLuint hostFbo);

  const RenderTarget& target() const { return maskTarget_; }
  const Texture& uploaded() const { return maskTexture_; }
  GLuint moved() const { return movedMask_; }
  const Texture& maskFrame() const { return maskFrame_; }
  bool hasMotion() const { return motion_ != nullptr; }
  RenderMotionGpu* motionForTest() const { return motion_; }
  const ShaderProgram& refineProgram() const { return refineProgram_; }
  const ShaderProgram& alphaProgram() const { return alphaProgram_; }

 private:
  void uploadFrameLuma(const AnalysisResult& result);
  void refinePass(const InputPicture& in, float edgeSoft, const FullScreenTriangle& triangle);

  ShaderProgram refineProgram_;
  ShaderProgram alphaProgram_;
  RenderTarget maskTarget_;  // the mask the effect samples
  Texture maskTexture_;      // the worker's mask as last uploaded
  // The mask is computed from a frame captured a few frames back. The worker
  // publishes that frame's luma with the mask, and each frame the mask is moved
  // by the motion from its frame to the frame being drawn before it is refined
  // against the picture.
  RenderMotionGpu* motion_ = nullptr;  // the context's shared passes (SharedRenderMotion)
  Texture maskFrame_;                  // the reduced frame the uploaded mask was computed from
  bool maskFrameKnown_ = false;
  GLuint movedMask_ = 0;               // this frame's mask moved to the drawn frame, or 0
};

}  // namespace fx
