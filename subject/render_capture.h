// The render thread's capture: the input reduced to the analysis frame (the whole
// frame, each planned region, the face crop) and read back without waiting, and
// the frame being drawn reduced alike as luma for the motion estimate.
//
// In: the host's input texture, the worker's request (plan and face region).
// Out: finished read-backs, mapped for the hand-off (collect, mapped); the drawn
// frame's luma (drawLuma).
// Rules: at most 30 captures a second; read-backs go through the ring
// (readback_ring.h) and their fences are polled with a zero timeout; every GL
// object is made in init or lazily on a frame and deleted in release.
#pragma once
#include <cstdint>

#include "gl/gl_objects.h"
#include "gl/shader.h"
#include "subject/frame_packet.h"
#include "subject/readback_ring.h"

namespace fx {

// The host's picture as the passes sample it.
struct InputPicture {
  GLuint texture;
  float maxU, maxV;
};

// A one-channel texture sampled as grey (its red in red, green and blue): how
// the luma frames reach the motion estimate.
void readAsGrey(GLuint texture);

class RenderCapture {
 public:
  static constexpr double kCapturePeriod = 1.0 / 30.0;         // captures: 30 a second at most
  static constexpr double kCaptureSlack = kCapturePeriod / 4;  // a frame this early is on time

  bool init();
  void release();

  // The analysis size of this frame's captures.
  void setSize(AnalysisSize size) { size_ = size; }
  AnalysisSize size() const { return size_; }
  bool due(double time) const;
  // Reduces the input for `desc` (its size is this frame's) into a free slot and
  // starts the read-back; nothing when no slot is free or a target cannot be made.
  void capture(const InputPicture& in, const CaptureDesc& desc, double time, const FullScreenTriangle& triangle,
               GLuint hostFbo);
  // Makes sure the face target exists (a frame that may crop keeps it).
  void keepFaceTarget();
  // The newest finished read-back that is newer than the last handed over, or -1;
  // slots whose bit is set in `hold` count as unfinished.
  int collect(uint32_t hold);
  // `use(bytes, desc)` on slot s's mapped read-back, which counts as handed over;
  // nothing when the mapping fails.
  template <class Use>
  void handOver(int s, Use&& use);
  // The input reduced as a capture reduces it, as luma, into the drawn frame.
  bool drawLuma(const InputPicture& in, const FullScreenTriangle& triangle, GLuint hostFbo);
  // The reduction into the analysis target and the drawn frame's luma, read back
  // by nobody: the driver's compiles of those draws happen here.
  void warmUp(const InputPicture& in, const FullScreenTriangle& triangle, GLuint hostFbo);
  GLuint drawnFrame() const { return drawnFrame_.texture.id; }
  const RenderTarget& drawnFrameTarget() const { return drawnFrame_; }

  // Tests and benchmarks: the ring, its buffers and fences, the targets.
  const ReadbackRing& ring() const { return ring_; }
  GLuint buffer(int s) const { return buffers_[s]; }
  bool fenced(int s) const { return fences_[s] != nullptr; }
  GLsync fence(int s) const { return fences_[s]; }
  const RenderTarget& analysisTarget() const { return analysisTarget_; }
  const RenderTarget& faceTarget() const { return faceTarget_; }
  const ShaderProgram& program() const { return downProgram_; }
  double lastCaptureTime() const { return lastCaptureTime_; }

 private:
  void useDownPass(const InputPicture& in);
  void drawBlock(const float roi[4], size_t offset, GLuint buffer, const FullScreenTriangle& triangle);
  bool reserve(int s, size_t bytes);
  void drawFaceCrop(const float roi[4], const FullScreenTriangle& triangle, GLuint hostFbo);
  void finishReadback(int s, const CaptureDesc& desc);
  const void* map(int s, size_t bytes);
  void unmap(bool mapped);

  ShaderProgram downProgram_;
  RenderTarget analysisTarget_;  // each block of a capture in turn
  RenderTarget faceTarget_;
  RenderTarget drawnFrame_;  // the frame being drawn, reduced as a capture reduces it
  ReadbackRing ring_;
  GLuint buffers_[ReadbackRing::kSlots] = {};
  GLsync fences_[ReadbackRing::kSlots] = {};
  AnalysisSize size_;
  double lastCaptureTime_ = -1.0;
  double captureSlot_ = -1.0;  // the capture schedule's last slot (due)
};

template <class Use>
void RenderCapture::handOver(int s, Use&& use) {
  const CaptureDesc& desc = ring_.slot(s).desc;
  ring_.handed(s);
  // Unmapped and unbound however this ends: the copy's allocation may throw.
  struct Unmap {
    RenderCapture* capture;
    bool mapped;
    ~Unmap() { capture->unmap(mapped); }
  };
  const void* mapped = map(s, desc.layout().bytes());
  const Unmap unmap{this, mapped != nullptr};
  if (mapped) use(static_cast<const uint8_t*>(mapped), desc);
}

}  // namespace fx
