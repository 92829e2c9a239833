#include "subject/subject.h"

#include <algorithm>
#include <cmath>

namespace fx {
namespace {

void approach(float* value, const float* target, int count, float k) {
  for (int i = 0; i < count; ++i) value[i] += (target[i] - value[i]) * k;
}

}  // namespace

Subject::Subject() = default;

// The worker stops with its member; no GL here, release() did that.
Subject::~Subject() { worker_.stop(); }

bool Subject::init() {
  ready_ = false;
  if (!triangle_.create()) return false;
  if (!capture_.init() || !mask_.init()) return false;
  ready_ = true;
  return true;
}

void Subject::warmUp(GLuint picture, int32_t width, int32_t height, GLuint hostFbo) {
  if (!ready_) return;
  const InputPicture in{picture, 1.0f, 1.0f};
  capture_.setSize(AnalysisSize::forAspect(static_cast<float>(width) / static_cast<float>(std::max(height, 1))));
  capture_.warmUp(in, triangle_, hostFbo);
  mask_.warmUp(in, RenderMask::sizeFor(width, height), capture_.drawnFrame(), capture_.size(), triangle_, hostFbo);
}

// The steps of one frame. The newest result first: the capture it was computed
// from is the worker's until it is taken up, and the hand-off gives the worker the
// next one.
void Subject::process(const SubjectFrame& f) {
  if (!ready_) return;
  const RenderMask::Size maskSize = RenderMask::sizeFor(f.width, f.height);
  if (f.mode == SubjectMode::WholeFrame) {
    mask_.releaseTarget();
    current_.hasPerson = false;
    return;
  }
  const float aspect = static_cast<float>(f.width) / static_cast<float>(std::max(f.height, 1));
  // A frame handed over now is the worker's even if it is done with it before the
  // capture below: a capture waits for the next frame, whatever the worker's speed.
  const bool handed = tendAndCollect(f, aspect);
  const bool idle = worker_.idleFor(aspect) && !handed;

  const InputPicture in{f.inputTexture, f.maxU, f.maxV};
  captureIfDue(f, in, aspect, idle);

  mask_.forgetMove();
  if (hasCurrent_ && !alphaMask(f.mode) && mask_.movable(capture_.size()) &&
      capture_.drawLuma(in, triangle_, f.hostFbo)) {
    mask_.move(capture_.drawnFrame(), f.hostFbo);
  }
  if (hasCurrent_) smooth(f.time, f.deltaTime);
  mask_.draw(in, maskSize, alphaMask(f.mode), hasCurrent_, f.edgeSoft, triangle_, f.hostFbo);
}

// Input Alpha hands the worker nothing, so it does not bring back a worker that
// left. Finished read-backs: the newest goes to an idle worker; the others are
// dropped rather than queued. True when a frame was handed over.
bool Subject::tendAndCollect(const SubjectFrame& f, float aspect) {
  worker_.markDrawn();
  worker_.tend(f.mode == SubjectMode::InputAlpha);
  capture_.setSize(AnalysisSize::forAspect(aspect));
  receiveResult(f.time);
  const int s = capture_.collect(hooks_.holdReadbacks);
  if (s < 0 || !worker_.canTake()) return false;
  capture_.handOver(s, [this](const uint8_t* bytes, const CaptureDesc& desc) { worker_.handOff(bytes, desc); });
  if (hooks_.handedOff) hooks_.handedOff();
  return true;
}

void Subject::captureIfDue(const SubjectFrame& f, const InputPicture& in, float aspect, bool idle) {
  const bool crop = f.faceRequest && hasCurrent_ && current_.hasPerson;
  if (crop) capture_.keepFaceTarget();
  const bool due = capture_.due(f.time);
  if (f.mode == SubjectMode::InputAlpha || !idle || !due) return;
  const CaptureRequest what = worker_.nextCapture();
  CaptureDesc desc;
  desc.size = capture_.size();
  desc.frameAspect = aspect;
  desc.plan = what.plan;
  desc.hasFaceCrop = crop;
  std::copy(what.faceRoi, what.faceRoi + 4, desc.faceRoi);
  capture_.capture(in, desc, f.time, triangle_, f.hostFbo);
}

// Takes up the newest published result. The upload reads the published bytes in
// place, so it runs under the hand-off lock and the worker cannot swap them
// meanwhile. Flags are taken as they come, never smoothed; the first result in
// full, and the first of a new shot (after a cut), whose places have nothing to do
// with the last shot's.
void Subject::receiveResult(double time) {
  SubjectInfo info;
  bool newShot = false;
  if (!worker_.takeResult(&consumedSeq_, &info, [this, &newShot](const AnalysisResult& r) {
        mask_.upload(r);
        newShot = r.newShot;
      })) {
    return;
  }
  current_.hasPerson = info.hasPerson;
  if (!hasCurrent_ || newShot) {
    current_ = info;
  } else {
    current_.hasFace = info.hasFace;
    current_.hasAlpha = info.hasAlpha;
  }
  pace_.follow(target_, info, hasCurrent_ && !newShot ? time - targetTime_ : 0.0);
  target_ = info;
  targetTime_ = time;
  hasCurrent_ = true;
}

// Frame-rate independent smoothing toward the newest analysis, its places carried
// on at their pace: `current` moves with the pace and approaches where the places
// are now, so a steady walk is followed without lag.
void Subject::smooth(double time, double deltaTime) {
  const double dt = deltaTime > 0.0 ? deltaTime : 0.0;
  const float k = static_cast<float>(1.0 - std::exp(-14.0 * dt));
  const float kl = static_cast<float>(1.0 - std::exp(-3.0 * dt));
  const bool faceFollowed = target_.hasFace && current_.face[2] > 0.0f;
  SubjectInfo now;
  pace_.carry(target_, time - targetTime_, dt, faceFollowed, &now, &current_);
  approach(current_.box, now.box, 4, k);
  if (target_.hasFace) {
    if (faceFollowed) {
      approach(current_.face, now.face, 4, k);
    } else {
      std::copy(now.face, now.face + 4, current_.face);
    }
  }
  approach(current_.head, now.head, 3, k);
  approach(current_.personLuma, target_.personLuma, 3, kl);
  approach(current_.frameLuma, target_.frameLuma, 3, kl);
}

// Whether the mask is the input's alpha rather than the worker's. A mode outside
// the four behaves as AI Person.
bool Subject::alphaMask(SubjectMode mode) const {
  return mode == SubjectMode::InputAlpha || (mode == SubjectMode::Auto && hasCurrent_ && current_.hasAlpha);
}

void Subject::release() {
  worker_.stop();
  // A result published since the last frame belongs to what was released: an
  // instance set up again starts from its next result.
  consumedSeq_ = worker_.publishedSeq();
  capture_.release();
  mask_.release();
  triangle_.release();
  ready_ = false;
  hasCurrent_ = false;
}

SubjectSnapshot Subject::snapshot() {
  SubjectSnapshot s;
  static_cast<WorkerState&>(s) = worker_.state();
  s.ready = ready_;
  s.hasCurrent = hasCurrent_;
  s.consumedSeq = consumedSeq_;
  s.target = target_;
  s.analysisSize = capture_.size();
  s.maskTexture = mask_.uploaded().id;
  s.maskTextureWidth = mask_.uploaded().width;
  s.maskTextureHeight = mask_.uploaded().height;
  s.movedMask = mask_.moved();
  s.hasMotion = mask_.hasMotion();
  s.lastCaptureTime = capture_.lastCaptureTime();
  s.captures = capture_.ring().captures();
  for (int i = 0; i < ReadbackRing::kSlots; ++i) {
    s.slots[i] = capture_.ring().slot(i);
    s.fenced[i] = capture_.fenced(i);
    s.readbackBuffers[i] = capture_.buffer(i);
  }
  const RenderTarget& analysis = capture_.analysisTarget();
  const RenderTarget& face = capture_.faceTarget();
  s.analysisTargetWidth = analysis.texture.width;
  s.analysisTargetHeight = analysis.texture.height;
  s.faceTargetWidth = face.texture.width;
  return s;
}

SubjectGLObjects Subject::glObjectsForTest() const {
  SubjectGLObjects o{{capture_.analysisTarget(), capture_.faceTarget(), mask_.target(), capture_.drawnFrameTarget()},
                     {mask_.uploaded(), mask_.maskFrame()},
                     {capture_.program(), mask_.refineProgram(), mask_.alphaProgram()},
                     triangle_,
                     {},
                     {}};
  for (int i = 0; i < ReadbackRing::kSlots; ++i) {
    o.buffers[i] = capture_.buffer(i);
    o.fences[i] = capture_.fence(i);
  }
  return o;
}

}  // namespace fx
