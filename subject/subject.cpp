#include "subject/subject.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "subject/module_pin.h"
#include "gl/log.h"

namespace fx {
namespace {

const char kDownBody[] = R"GLSL(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform vec2 uMax;
uniform vec4 uRoi;
uniform vec2 uStep;
uniform int uLuma;
uniform int uPad;
void main()
{
    vec2 p = uRoi.xy + vUV * uRoi.zw;
    vec4 sum = vec4( 0.0 );
    for ( int j = 0; j < 4; ++j )
    {
        for ( int i = 0; i < 4; ++i )
        {
            vec2 t = p + ( vec2( float( i ), float( j ) ) - 1.5 ) * 0.25 * uStep;
            vec2 q = clamp( t, 0.0, 1.0 );
            // A region reaching past the picture's edge: black beyond it.
            if ( uPad == 0 || q == t ) sum += texture( uIn, q * uMax );
        }
    }
    vec4 acc = sum / 16.0;
    // Higher than fxUnpremul's guard: an average of 16 taps whose alpha is below
    // half an 8-bit step is a fringe whose colour is mostly rounding noise.
    vec3 colour = clamp( acc.a > 0.002 ? acc.rgb / acc.a : vec3( 0.0 ), 0.0, 1.0 );
    // For the motion estimate: the luma alone, into a one-channel target, of the
    // colour as an 8-bit target stores it (the worker's frame has it so).
    vec3 stored = floor( colour * 255.0 + 0.5 );
    float luma = floor( dot( stored, vec3( 0.2126, 0.7152, 0.0722 ) ) + 0.5 ) / 255.0;
    fragColor = uLuma != 0 ? vec4( luma ) : vec4( colour, acc.a );
}
)GLSL";

// Joint bilateral upsampling of the worker's mask, guided by the full picture.
const char kRefineBody[] = R"GLSL(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uMask;
uniform sampler2D uIn;
uniform vec2 uMax;
uniform vec2 uMaskSize;
uniform float uSoft;
void main()
{
    vec3 g = texture( uIn, vUV * uMax ).rgb;
    vec2 mp = vUV * uMaskSize - 0.5;
    vec2 base = floor( mp );
    float acc = 0.0;
    float wsum = 0.0;
    for ( int j = -1; j <= 2; ++j )
    {
        for ( int i = -1; i <= 2; ++i )
        {
            vec2 cell = base + vec2( float( i ), float( j ) );
            vec2 c = ( cell + 0.5 ) / uMaskSize;
            float m = texture( uMask, c ).r;
            vec3 gc = texture( uIn, clamp( c, 0.0, 1.0 ) * uMax ).rgb;
            vec2 d = cell - mp;
            float ws = exp( -dot( d, d ) * 0.78 );
            vec3 dg = g - gc;
            float wr = exp( -dot( dg, dg ) * 40.0 );
            // The floor on the range weight keeps cells of another colour from
            // dropping out entirely at hard edges.
            float w = ws * ( wr + 0.02 );
            acc += m * w;
            wsum += w;
        }
    }
    float m = acc / max( wsum, 1e-5 );
    float s = 0.03 + 0.45 * uSoft;
    fragColor = vec4( smoothstep( 0.5 - s, 0.5 + s, m ) );
}
)GLSL";

const char kAlphaBody[] = R"GLSL(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform vec2 uMax;
void main()
{
    fragColor = vec4( texture( uIn, vUV * uMax ).a );
}
)GLSL";

constexpr int32_t kFaceCrop = 128;
constexpr size_t kFaceCropBytes = kFaceCrop * kFaceCrop * 4;

std::atomic<bool> gSkipLogged{false};

// The C library keeps what a thread freed in its heap arena for later allocations
// there. A worker that leaves for idleness has freed its buffers there, which
// nothing reuses while its instance is idle (the analyser's frame-sized buffers and
// the networks' tensors and weights take whole pages and are gone already): the
// free pages go back to the system. One trim at a time, since each walks every
// arena: workers leaving meanwhile count on it, and it runs once more for them.
std::atomic<int> gTrimRequests{0};

void giveBackFreedHeap() {
#if defined(__GLIBC__)
  if (gTrimRequests.fetch_add(1) != 0) return;
  for (int seen = 1;;) {
    malloc_trim(0);
    if (gTrimRequests.compare_exchange_strong(seen, 0)) break;  // none came meanwhile
  }
#endif
}

// A one-channel texture sampled as grey (its red in red, green and blue).
void readAsGrey(GLuint texture) {
  if (!texture) return;
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_RED);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void approach(float* value, const float* target, int count, float k) {
  for (int i = 0; i < count; ++i) value[i] += (target[i] - value[i]) * k;
}

}  // namespace

Subject::Subject() = default;

Subject::~Subject() {
  stop();
  // The hand-off buffers go with the members; no GL here, release() did that.
}

bool Subject::init() {
  ready = false;
  if (!triangle.create()) return false;
  if (!downProgram.build(kFullScreenVS, fragmentSource(kDownBody).c_str(), "subject-down")) return false;
  if (!refineProgram.build(kFullScreenVS, fragmentSource(kRefineBody).c_str(), "subject-refine")) {
    return false;
  }
  if (!alphaProgram.build(kFullScreenVS, fragmentSource(kAlphaBody).c_str(), "subject-alpha")) return false;
  // Without the motion passes the mask is drawn as the worker left it.
  if (!motion) motion = SharedRenderMotion::acquire();
  if (!motion) fx::log("motion compensation unavailable: its GL set-up failed");

  const uint8_t white = 255;
  // A white texture lent by the owner is used as it is: one per instance.
  if (whiteTexture.id == 0) whiteTexture.create(1, 1, GL_R8, true, false, &white);
  maskTexture.create(256, 144, GL_R8, true, false);
  // The read-back buffers get their storage from the captures that use them
  // (reserveReadback): an instance keeps it while it is not drawn, and a driver
  // may fill a buffer's storage as it allocates it.
  for (ReadbackSlot& slot : readback) {
    if (!slot.buffer) glGenBuffers(1, &slot.buffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer);
    slot.capacity = 0;
    slot.fence = nullptr;
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);

  ready = true;
  lastCaptureTime = -1.0;
  captureSlot = -1.0;
  return true;
}

void Subject::process(GLuint inputTexture, float maxU, float maxV, int32_t width, int32_t height, int32_t mode,
                      float edgeSoft, bool faceRequest, double time, double deltaTime, GLuint hostFbo) {
  if (!ready) return;
  const MaskSize mask = maskSizeFor(width, height);
  if (mode == static_cast<int32_t>(SubjectMode::WholeFrame)) {
    maskTarget.release();
    current.hasPerson = false;
    return;
  }
  lastFrameTicks.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  tendWorker(mode);

  analysisWidth = 256;
  const float aspect = static_cast<float>(width) / static_cast<float>(std::max(height, 1));
  analysisHeight = aspect >= 1.3f ? 144 : 256;
  // The newest result first: the capture it was computed from is the worker's
  // until it is taken up, and the hand-off below gives the worker the next one.
  receiveResult(time);
  collectReadbacks();
  const bool idle = workerIdle(aspect);

  const Input in{inputTexture, maxU, maxV};
  const bool crop = faceRequest && hasCurrent && current.hasPerson;
  if (crop) faceTarget.ensure(kFaceCrop, kFaceCrop, GL_RGBA8, true, false);
  const bool due = captureDue(time);
  if (mode != static_cast<int32_t>(SubjectMode::InputAlpha) && idle && due) {
    Capture what;
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::copy(nextFaceRoi, nextFaceRoi + 4, what.faceRoi);
      what.plan = nextPlan;
    }
    if (ReadbackSlot* slot = freeSlot(blocksFor(what.plan))) capture(in, crop, aspect, time, hostFbo, what, *slot);
  }

  movedMask = 0;
  if (hasCurrent && !alphaMask(mode)) moveMask(in, hostFbo);
  if (hasCurrent) smooth(time, deltaTime);
  drawMask(in, mask, mode, edgeSoft, hostFbo);
}

// The output's aspect, long side at most 1280.
Subject::MaskSize Subject::maskSizeFor(int32_t width, int32_t height) {
  const int32_t W = width, H = height;
  int32_t maskW = H > W ? std::min(W, W * 1280 / std::max(H, 1)) : std::min(W, 1280);
  maskW = std::max(maskW, 1);
  return MaskSize{maskW, std::max(H * maskW / std::max(W, 1), 1)};
}

// The first frame starts the worker. One that left for idleness has returned by the
// time it is marked gone, so joining it here is instant; a frame arriving meanwhile
// waits in the hand-off area for the next worker, which a later frame starts once
// the old one is gone (freeing its networks takes a few milliseconds). Input Alpha
// hands the worker nothing, so it does not bring back a worker that left.
void Subject::tendWorker(int32_t mode) {
  if (worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!workerGone) return;  // working, waiting, or still freeing what it held
    }
    worker.join();
    workerRetired = true;
  }
  if (workerRetired && mode == static_cast<int32_t>(SubjectMode::InputAlpha)) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    workerLeaving = false;
    workerGone = false;
    nextPlan = wholeFramePlan();  // the new worker's tracker starts with nothing seen
  }
  workerRetired = false;
  pinModule();
  startWorker();
}

// Finished read-backs: the newest goes to an idle worker; the others, and any that
// finishes after a newer capture was handed over, are dropped rather than queued,
// so the worker always gets the most recent frame and never an older one than it
// had.
void Subject::collectReadbacks() {
  ReadbackSlot* newest = nullptr;
  for (int s = 0; s < kReadbackSlots; ++s) {
    ReadbackSlot& slot = readback[s];
    if (!slot.fence) continue;
    if (hooks.holdReadbacks & (1u << s)) continue;
    const GLenum state = glClientWaitSync(slot.fence, 0, 0);
    if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED) continue;
    glDeleteSync(slot.fence);
    slot.fence = nullptr;
    if (!newest || slot.serial > newest->serial) newest = &slot;
  }
  if (!newest || newest->serial <= handedSerial) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (framePending || workerBusy) return;
  }
  handedSerial = newest->serial;
  handOff(*newest);
}

// Copies a finished read-back into the hand-off area and wakes the worker.
void Subject::handOff(const ReadbackSlot& slot) {
  const size_t bytes = static_cast<size_t>(slot.width) * static_cast<size_t>(slot.height) * 4 *
                           static_cast<size_t>(slot.blocks) +
                       (slot.hasFaceCrop ? kFaceCropBytes : 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer);
  const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT);
  // Unmapped and unbound however this ends: the copy's allocation may throw.
  struct Unmap {
    bool mapped;
    ~Unmap() {
      if (mapped) glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
  } const unmap{mapped != nullptr};
  if (!mapped) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pendingFrame.pixels.resize(bytes);
    std::memcpy(pendingFrame.pixels.data(), mapped, bytes);
    pendingFrame.width = slot.width;
    pendingFrame.height = slot.height;
    pendingFrame.blocks = slot.blocks;
    pendingFrame.frameAspect = slot.frameAspect;
    pendingFrame.plan = slot.plan;
    pendingFrame.hasFaceCrop = slot.hasFaceCrop;
    std::copy(slot.faceRoi, slot.faceRoi + 4, pendingFrame.faceRoi);
    framePending = true;
  }
  ++framesHandedOff;
  wake.notify_one();
}

// Captures are limited to 30 a second: one is due a period after the slot of the
// last, and at once when the clock went back. Frame times carry rounding and a
// host's jitter, so a frame up to a quarter period early counts as on time (at
// exactly 60 fps, two frames are a hair under 1/30 s apart four times in five, and
// without the slack only every third frame would capture); the slots move on by
// at least a whole period, so the rate stays within 30 a second.
bool Subject::captureDue(double time) const {
  return lastCaptureTime < 0.0 || time < lastCaptureTime || time - captureSlot >= kCapturePeriod - kCaptureSlack;
}

bool Subject::workerIdle(float aspect) {
  std::lock_guard<std::mutex> lock(mutex);
  viewAspect = aspect;
  return !framePending && !workerBusy;
}

// A slot for a capture of `blocks` blocks. Captures of the whole frame alone take
// the first free slot that has no more room than they need; a capture with
// regions takes the free slot with the most room, and waits while another is in
// flight: only one slot grows past the whole frame, and an instance that stops
// being drawn keeps only that one's storage beside the others'.
ReadbackSlot* Subject::freeSlot(int32_t blocks) {
  // More than the whole frame and the face crop: room for regions.
  const GLsizeiptr single = static_cast<GLsizeiptr>(analysisWidth) * analysisHeight * 4 +
                            static_cast<GLsizeiptr>(kFaceCropBytes);
  const auto large = [single](const ReadbackSlot& slot) { return slot.capacity > single; };
  ReadbackSlot* pick = nullptr;
  for (ReadbackSlot& slot : readback) {
    if (blocks > 1 && slot.fence && large(slot)) return nullptr;
    if (slot.fence) continue;
    if (blocks > 1) {
      if (!pick || slot.capacity > pick->capacity) pick = &slot;
    } else if (!pick || (large(*pick) && !large(slot))) {
      pick = &slot;
    }
  }
  return pick;
}

// Reduces the input and starts the read-back into `slot`; the data is collected
// by a later frame, never waited for. Block 0 is the whole input; after it, one
// block for each look of the worker's plan that is not the whole frame, the
// look's region drawn at the full analysis size (so a performer far from the
// camera reaches the network as large as one near it), black where the region
// reaches past the input's edge. Each block is drawn into the analysis target
// and read back into its place in the slot's buffer; with `crop` the face region
// goes into the face target and after the blocks. One fence covers them all.
void Subject::capture(const Input& in, bool crop, float aspect, double time, GLuint hostFbo, const Capture& what,
                      ReadbackSlot& slot) {
  const float* roi = what.faceRoi;
  const RegionPlan& plan = what.plan;
  const int32_t blocks = blocksFor(plan);
  const bool targetsOk =
      analysisTarget.ensure(analysisWidth, analysisHeight, GL_RGBA8, true, false) &&
      (!crop || faceTarget.ensure(kFaceCrop, kFaceCrop, GL_RGBA8, true, false)) &&
      reserveReadback(slot, blocks, crop);
  if (!targetsOk) return;
  captureSlot = lastCaptureTime < 0.0 || time < lastCaptureTime ? time : std::max(captureSlot + kCapturePeriod, time);
  lastCaptureTime = time;
  useDownPass(in);
  analysisTarget.bind(hostFbo);
  const float whole[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  drawBlock(0, whole, slot);
  int32_t block = 1;
  for (int32_t i = 0; i < plan.count; ++i) {
    const RegionRect& r = plan.looks[i].rect;
    if (plan.looks[i].kind == LookKind::WholeFrame) continue;
    const float region[4] = {r.x0, r.y0, r.width(), r.height()};
    // The target again: the read-back of the block before was issued first.
    analysisTarget.bind(hostFbo);
    downProgram.setInt("uPad", 1);
    drawBlock(block++, region, slot);
    downProgram.setInt("uPad", 0);
  }

  if (crop) {
    faceTarget.bind(hostFbo);
    glViewport(0, 0, kFaceCrop, kFaceCrop);
    downProgram.setVec4("uRoi", roi);
    downProgram.setVec2("uStep", roi[2] / kFaceCrop, roi[3] / kFaceCrop);
    triangle.draw();
  }
  startReadback(slot, blocks, crop);
  slot.frameAspect = aspect;
  slot.plan = plan;
  std::copy(roi, roi + 4, slot.faceRoi);
}

// The down pass with the input on unit 0, no blending.
void Subject::useDownPass(const Input& in) {
  glDisable(GL_BLEND);
  glUseProgram(downProgram.id);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, in.texture);
  downProgram.setInt("uIn", 0);
  downProgram.setVec2("uMax", in.maxU, in.maxV);
}

// The input reduced as a capture reduces it, as luma, into drawnFrame (one
// channel, read by the motion estimate as grey): the frame the mask is moved to.
bool Subject::drawLuma(const Input& in, GLuint hostFbo) {
  if (drawnFrame.texture.width != analysisWidth || drawnFrame.texture.height != analysisHeight || !drawnFrame.fbo) {
    if (!drawnFrame.ensure(analysisWidth, analysisHeight, GL_R8, true, false)) return false;
    readAsGrey(drawnFrame.texture.id);
  }
  useDownPass(in);
  drawnFrame.bind(hostFbo);
  glViewport(0, 0, analysisWidth, analysisHeight);
  const float whole[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  downProgram.setVec4("uRoi", whole);
  downProgram.setVec2("uStep", 1.0f / static_cast<float>(analysisWidth), 1.0f / static_cast<float>(analysisHeight));
  downProgram.setInt("uLuma", 1);
  triangle.draw();
  downProgram.setInt("uLuma", 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  return true;
}

// The region `roi` (x0, y0, w, h in input uv) of the input into the analysis
// target, and read back as block `block` of the slot's buffer.
void Subject::drawBlock(int32_t block, const float roi[4], const ReadbackSlot& slot) {
  glViewport(0, 0, analysisWidth, analysisHeight);
  downProgram.setVec4("uRoi", roi);
  downProgram.setVec2("uStep", roi[2] / static_cast<float>(analysisWidth),
                      roi[3] / static_cast<float>(analysisHeight));
  triangle.draw();
  // Into its place in the slot's buffer; the copy runs on the GPU after the draw
  // and before anything drawn later, so the next block may use the same target.
  PixelTransferScope tight;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, analysisTarget.fbo);
  const size_t offset =
      static_cast<size_t>(analysisWidth) * static_cast<size_t>(analysisHeight) * 4 * static_cast<size_t>(block);
  glReadPixels(0, 0, analysisWidth, analysisHeight, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(offset));
}

// Grows the slot's buffer to this capture's read-back, as the targets grow: a
// slot's first capture at a size (or with the face crop) allocates, later ones
// fit. The size is read back from the buffer rather than from the error flag.
bool Subject::reserveReadback(ReadbackSlot& slot, int32_t blocks, bool crop) {
  const GLsizeiptr bytes = static_cast<GLsizeiptr>(analysisWidth) * analysisHeight * 4 * blocks +
                           (crop ? static_cast<GLsizeiptr>(kFaceCropBytes) : 0);
  if (slot.capacity >= bytes) return true;
  GLint size = 0;
  {
    PixelTransferScope hostBindings;  // gives the host's pixel pack buffer back
    glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_STREAM_READ);
    glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  }
  slot.capacity = size;
  return slot.capacity >= bytes;
}

void Subject::startReadback(ReadbackSlot& slot, int32_t blocks, bool crop) {
  {
    PixelTransferScope tight;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer);
    if (crop) {
      glBindFramebuffer(GL_READ_FRAMEBUFFER, faceTarget.fbo);
      const size_t offset =
          static_cast<size_t>(analysisWidth) * static_cast<size_t>(analysisHeight) * 4 * static_cast<size_t>(blocks);
      glReadPixels(0, 0, kFaceCrop, kFaceCrop, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(offset));
    }
  }
  slot.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // Sent to the GPU now rather than whenever the driver would: the copy is then
  // done by the next frame. A flush does not wait.
  glFlush();
  slot.serial = ++captureSerial;
  slot.width = analysisWidth;
  slot.height = analysisHeight;
  slot.blocks = blocks;
  slot.hasFaceCrop = crop;
}

// Takes up the newest published result. The upload reads the published bytes in
// place, so the lock is held across it and the worker cannot swap them meanwhile.
void Subject::receiveResult(double time) {
  std::unique_lock<std::mutex> lock(mutex);
  if (publishedSeq == consumedSeq || published.maskBytes.empty()) return;
  consumedSeq = publishedSeq;
  if (maskTexture.width != published.maskWidth || maskTexture.height != published.maskHeight || !maskTexture.id) {
    maskTexture.create(published.maskWidth, published.maskHeight, GL_R8, true, false);
  }
  glBindTexture(GL_TEXTURE_2D, maskTexture.id);
  {
    PixelTransferScope tight;
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, published.maskWidth, published.maskHeight, GL_RED, GL_UNSIGNED_BYTE,
                    published.maskBytes.data());
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  // The mask's own frame, for moving it to the frames drawn until the next one.
  maskFrameKnown = false;
  if (motion &&
      published.frameLuma.size() == static_cast<size_t>(published.maskWidth) * published.maskHeight) {
    if (maskFrame.width != published.maskWidth || maskFrame.height != published.maskHeight || !maskFrame.id) {
      maskFrame.release();
      maskFrame.create(published.maskWidth, published.maskHeight, GL_R8, true, false);
      readAsGrey(maskFrame.id);
    }
    if (maskFrame.id) {
      glBindTexture(GL_TEXTURE_2D, maskFrame.id);
      PixelTransferScope tight;
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, published.maskWidth, published.maskHeight, GL_RED, GL_UNSIGNED_BYTE,
                      published.frameLuma.data());
      maskFrameKnown = true;
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  const SubjectInfo info = published.info;
  lock.unlock();

  // Flags are taken as they come, never smoothed; the first result in full.
  current.hasPerson = info.hasPerson;
  if (!hasCurrent) {
    current = info;
  } else {
    current.hasFace = info.hasFace;
    current.hasAlpha = info.hasAlpha;
  }
  pace.follow(target, info, hasCurrent ? time - targetTime : 0.0);
  target = info;
  targetTime = time;
  hasCurrent = true;
}

// The mask moved from the frame it was computed from to the frame being drawn:
// both reduced alike, the motion between them estimated, the mask warped by it.
// A still picture gives no motion and the mask bit for bit.
void Subject::moveMask(const Input& in, GLuint hostFbo) {
  if (!motion || !maskFrameKnown) return;
  const int32_t w = maskFrame.width, h = maskFrame.height;
  if (w != analysisWidth || h != analysisHeight || !drawLuma(in, hostFbo)) return;
  const GLuint flow = motion->estimate(maskFrame.id, drawnFrame.texture.id, w, h, hostFbo);
  if (flow) movedMask = motion->warp(maskTexture.id, w, h, flow, hostFbo, maskFrame.id, drawnFrame.texture.id);
}

// Frame-rate independent smoothing toward the newest analysis, its places carried
// on at their pace: `current` moves with the pace and approaches where the places
// are now, so a steady walk is followed without lag.
void Subject::smooth(double time, double deltaTime) {
  const double dt = deltaTime > 0.0 ? deltaTime : 0.0;
  const float k = static_cast<float>(1.0 - std::exp(-14.0 * dt));
  const float kl = static_cast<float>(1.0 - std::exp(-3.0 * dt));
  const bool faceFollowed = target.hasFace && current.face[2] > 0.0f;
  SubjectInfo now;
  pace.carry(target, time - targetTime, dt, faceFollowed, &now, &current);
  approach(current.box, now.box, 4, k);
  if (target.hasFace) {
    if (faceFollowed) {
      approach(current.face, now.face, 4, k);
    } else {
      std::copy(now.face, now.face + 4, current.face);
    }
  }
  approach(current.head, now.head, 3, k);
  approach(current.personLuma, target.personLuma, 3, kl);
  approach(current.frameLuma, target.frameLuma, 3, kl);
}

// Whether the mask is the input's alpha rather than the worker's.
bool Subject::alphaMask(int32_t mode) const {
  return mode == static_cast<int32_t>(SubjectMode::InputAlpha) ||
         (mode == static_cast<int32_t>(SubjectMode::Auto) && hasCurrent && current.hasAlpha);
}

// The full-resolution mask: the input's alpha, the worker's mask refined against
// the picture, or nothing (all zero) before the first result.
void Subject::drawMask(const Input& in, MaskSize mask, int32_t mode, float edgeSoft, GLuint hostFbo) {
  const bool alphaPass = alphaMask(mode);
  if (!maskTarget.ensure(mask.width, mask.height, GL_R8, true, false)) {
    glBindFramebuffer(GL_FRAMEBUFFER, hostFbo);
    return;
  }
  maskTarget.bind(hostFbo);
  glViewport(0, 0, mask.width, mask.height);
  glDisable(GL_BLEND);
  if (alphaPass) {
    glUseProgram(alphaProgram.id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, in.texture);
    alphaProgram.setInt("uIn", 0);
    alphaProgram.setVec2("uMax", in.maxU, in.maxV);
    triangle.draw();
  } else if (hasCurrent) {
    glUseProgram(refineProgram.id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, movedMask ? movedMask : maskTexture.id);
    refineProgram.setInt("uMask", 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, in.texture);
    refineProgram.setInt("uIn", 1);
    refineProgram.setVec2("uMax", in.maxU, in.maxV);
    refineProgram.setVec2("uMaskSize", static_cast<float>(maskTexture.width),
            static_cast<float>(maskTexture.height));
    refineProgram.setFloat("uSoft", edgeSoft);
    triangle.draw();
  } else {
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, hostFbo);
}

void Subject::release() {
  stop();
  {
    // A result published since the last frame belongs to what was released: an
    // instance set up again starts from its next result.
    std::lock_guard<std::mutex> lock(mutex);
    consumedSeq = publishedSeq;
  }
  for (ReadbackSlot& slot : readback) {
    if (slot.fence) glDeleteSync(slot.fence);
    slot.fence = nullptr;
    if (slot.buffer) glDeleteBuffers(1, &slot.buffer);
    slot.buffer = 0;
    slot.capacity = 0;
  }
  SharedRenderMotion::release(motion);
  motion = nullptr;
  drawnFrame.release();
  maskFrame.release();
  maskFrameKnown = false;
  movedMask = 0;
  analysisTarget.release();
  faceTarget.release();
  maskTarget.release();
  maskTexture.release();
  whiteTexture.release();
  downProgram.release();
  refineProgram.release();
  alphaProgram.release();
  triangle.release();
  ready = false;
  hasCurrent = false;
}

void Subject::startWorker() {
  try {
    worker = std::thread(&Subject::workerMain, this, idleExit);
    ++workerStarts;
  } catch (...) {
    fx::log("cannot start analysis thread");
  }
}

void Subject::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
  }
  abandonFrame = true;
  wake.notify_all();
  if (worker.joinable()) worker.join();
  abandonFrame = false;
  workerRetired = false;
  std::lock_guard<std::mutex> lock(mutex);
  stopRequested = false;
  framePending = false;
  workerBusy = false;
  workerLeaving = false;
  workerGone = false;
}

void Subject::workerMain(std::chrono::milliseconds idle) {
  // A stop leaves the heap as it is: the host's thread waits in the join.
  if (analyseFrames(idle)) giveBackFreedHeap();
  // Everything this worker allocated is freed by now: the render thread's join of
  // a worker marked gone waits for nothing but the thread's exit.
  std::lock_guard<std::mutex> lock(mutex);
  workerGone = true;
}

bool Subject::analyseFrames(std::chrono::milliseconds idle) {
  // The thread's own state: networks, buffers, the previous mask. Built here so a
  // restarted worker loads its networks again on first use.
  FrameAnalyser analyser;
  analyser.setStopFlag(&abandonFrame);
  if (hooks.segmentationLayer) analyser.setLayerHook(hooks.segmentationLayer);
  FramePacket frame;
  std::vector<uint8_t> maskBytes;
  nn::PageVector<uint8_t> frameLuma;
  std::vector<uint8_t> spareHandOff;
  SubjectInfo info;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      // A stop request wins over a pending frame. The instance may be drawn without
      // a frame for the worker (read-backs on their way, a slow host, Input Alpha):
      // the worker stays while frames come, and leaves once none came for `idle`.
      bool woken = false;
      for (auto wait = idle;;) {
        woken = wake.wait_for(lock, wait, [this] { return stopRequested || framePending; });
        if (woken) break;
        const auto quiet = std::chrono::steady_clock::now() -
                           std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
                               lastFrameTicks.load(std::memory_order_relaxed)));
        if (quiet >= idle) break;
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(idle - quiet) + std::chrono::milliseconds(1);
      }
      if (stopRequested) return false;
      if (!woken) {
        // No frame for `idle`: leave. Decided under the lock, so no frame is handed
        // over in between; one handed over from now on waits for the next worker.
        // The hand-off buffer goes too (the render side grows it again on return).
        workerLeaving = true;
        spareHandOff.swap(pendingFrame.pixels);
        break;
      }
      // The whole packet changes hands; the area keeps this worker's last buffer
      // for the next hand-off to fill.
      std::swap(frame, pendingFrame);
      framePending = false;
      workerBusy = true;
    }
    if (hooks.frameTaken) hooks.frameTaken();

    try {
      const bool done = analyser.analyse(frame, hooks.segment, &info, &maskBytes);
      if (done) analyser.takeFrameLuma(&frameLuma);
      std::lock_guard<std::mutex> lock(mutex);
      // A frame given up for a stop, or finished just as the stop came, is not
      // published: the instance is going, and the join must not wait for it.
      if (done && !stopRequested) {
        maskBytes.swap(published.maskBytes);
        frameLuma.swap(published.frameLuma);
        published.maskWidth = frame.width;
        published.maskHeight = frame.height;
        published.info = info;
        ++publishedSeq;
        if (info.hasPerson) nextFaceRegion(info, viewAspect, nextFaceRoi);
        nextPlan = analyser.plannedLooks();
      }
    } catch (...) {
      if (!gSkipLogged.exchange(true)) fx::log("analysis frame skipped (exception)");
    }

    std::lock_guard<std::mutex> lock(mutex);
    workerBusy = false;
  }
  if (hooks.leaving) hooks.leaving();
  // The networks and buffers are freed on the way out, outside the lock.
  return true;
}

}  // namespace fx
