#include "subject/render_capture.h"

#include "subject/luma.h"

#include <algorithm>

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
    float luma = floor( dot( stored, )GLSL" QEV_LUMA_WEIGHTS_GLSL R"GLSL( ) + 0.5 ) / 255.0;
    fragColor = uLuma != 0 ? vec4( luma ) : vec4( colour, acc.a );
}
)GLSL";

}  // namespace

// A one-channel texture sampled as grey (its red in red, green and blue).
void readAsGrey(GLuint texture) {
  if (!texture) return;
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_RED);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
  glBindTexture(GL_TEXTURE_2D, 0);
}


bool RenderCapture::init() {
  if (!downProgram_.build(kFullScreenVS, fragmentSource(kDownBody).c_str(), "subject-down")) return false;
  // The read-back buffers get their storage from the captures that use them
  // (reserve): an instance keeps it while it is not drawn, and a driver may fill
  // a buffer's storage as it allocates it.
  for (int s = 0; s < ReadbackRing::kSlots; ++s) {
    if (!buffers_[s]) glGenBuffers(1, &buffers_[s]);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers_[s]);
    fences_[s] = nullptr;
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  ring_.clear();
  lastCaptureTime_ = -1.0;
  captureSlot_ = -1.0;
  return true;
}

void RenderCapture::release() {
  for (int s = 0; s < ReadbackRing::kSlots; ++s) {
    if (fences_[s]) glDeleteSync(fences_[s]);
    fences_[s] = nullptr;
    if (buffers_[s]) glDeleteBuffers(1, &buffers_[s]);
    buffers_[s] = 0;
  }
  ring_.clear();
  drawnFrame_.release();
  analysisTarget_.release();
  faceTarget_.release();
  downProgram_.release();
}

// Captures are limited to 30 a second: one is due a period after the slot of the
// last, and at once when the clock went back. Frame times carry rounding and a
// host's jitter, so a frame up to a quarter period early counts as on time (at
// exactly 60 fps, two frames are a hair under 1/30 s apart four times in five, and
// without the slack only every third frame would capture); the slots move on by
// at least a whole period, so the rate stays within 30 a second.
bool RenderCapture::due(double time) const {
  return lastCaptureTime_ < 0.0 || time < lastCaptureTime_ ||
         time - captureSlot_ >= kCapturePeriod - kCaptureSlack;
}

void RenderCapture::keepFaceTarget() { faceTarget_.ensure(kFaceCrop, kFaceCrop, GL_RGBA8, true, false); }

int RenderCapture::collect(uint32_t hold) {
  return ring_.collect([this, hold](int s) {
    if (hold & (1u << s)) return false;
    const GLenum state = glClientWaitSync(fences_[s], 0, 0);
    if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED) return false;
    glDeleteSync(fences_[s]);
    fences_[s] = nullptr;
    return true;
  });
}

// Block 0 is the whole input; after it, one block for each look of the plan that
// is not the whole frame, the look's region drawn at the full analysis size (so a
// performer far from the camera reaches the network as large as one near it),
// black where the region reaches past the input's edge. Each block is drawn into
// the analysis target and read back into its place in the slot's buffer; with a
// face crop the face region goes into the face target and after the blocks. One
// fence covers them all.
void RenderCapture::capture(const InputPicture& in, const CaptureDesc& desc, double time,
                            const FullScreenTriangle& triangle, GLuint hostFbo) {
  const PacketLayout layout = desc.layout();
  const size_t single = desc.size.pixels() * 4 + PacketLayout::kFaceCropBytes;
  const int s = ring_.pick(layout.blocks, single);
  if (s < 0) return;
  const bool targetsOk = analysisTarget_.ensure(size_.width(), size_.height(), GL_RGBA8, true, false) &&
                         (!desc.hasFaceCrop || faceTarget_.ensure(kFaceCrop, kFaceCrop, GL_RGBA8, true, false)) &&
                         reserve(s, layout.bytes());
  if (!targetsOk) return;
  captureSlot_ = lastCaptureTime_ < 0.0 || time < lastCaptureTime_ ? time : std::max(captureSlot_ + kCapturePeriod, time);
  lastCaptureTime_ = time;
  useDownPass(in);
  analysisTarget_.bind(hostFbo);
  const float whole[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  drawBlock(whole, layout.blockOffset(0), buffers_[s], triangle);
  int32_t block = 1;
  const RegionPlan& plan = desc.plan;
  for (int32_t i = 0; i < plan.count; ++i) {
    const RegionRect& r = plan.looks[i].rect;
    if (plan.looks[i].kind == LookKind::WholeFrame) continue;
    const float region[4] = {r.x0, r.y0, r.width(), r.height()};
    // The target again: the read-back of the block before was issued first.
    analysisTarget_.bind(hostFbo);
    downProgram_.setInt("uPad", 1);
    drawBlock(region, layout.blockOffset(block), buffers_[s], triangle);
    ++block;
    downProgram_.setInt("uPad", 0);
  }
  if (desc.hasFaceCrop) drawFaceCrop(desc.faceRoi, triangle, hostFbo);
  finishReadback(s, desc);
}

void RenderCapture::drawFaceCrop(const float roi[4], const FullScreenTriangle& triangle, GLuint hostFbo) {
  faceTarget_.bind(hostFbo);
  glViewport(0, 0, kFaceCrop, kFaceCrop);
  downProgram_.setVec4("uRoi", roi);
  downProgram_.setVec2("uStep", roi[2] / kFaceCrop, roi[3] / kFaceCrop);
  triangle.draw();
}

// The down pass with the input on unit 0, no blending.
void RenderCapture::useDownPass(const InputPicture& in) {
  glDisable(GL_BLEND);
  glUseProgram(downProgram_.id);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, in.texture);
  downProgram_.setInt("uIn", 0);
  downProgram_.setVec2("uMax", in.maxU, in.maxV);
}

// The luma target is one channel, read by the motion estimate as grey.
void RenderCapture::warmUp(const InputPicture& in, const FullScreenTriangle& triangle, GLuint hostFbo) {
  if (analysisTarget_.ensure(size_.width(), size_.height(), GL_RGBA8, true, false)) {
    useDownPass(in);
    analysisTarget_.bind(hostFbo);
    glViewport(0, 0, size_.width(), size_.height());
    triangle.draw();
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(0);
  }
  drawLuma(in, triangle, hostFbo);
}

bool RenderCapture::drawLuma(const InputPicture& in, const FullScreenTriangle& triangle, GLuint hostFbo) {
  const int32_t w = size_.width(), h = size_.height();
  if (drawnFrame_.texture.width != w || drawnFrame_.texture.height != h || !drawnFrame_.fbo) {
    if (!drawnFrame_.ensure(w, h, GL_R8, true, false)) return false;
    readAsGrey(drawnFrame_.texture.id);
  }
  useDownPass(in);
  drawnFrame_.bind(hostFbo);
  glViewport(0, 0, w, h);
  const float whole[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  downProgram_.setVec4("uRoi", whole);
  downProgram_.setVec2("uStep", 1.0f / static_cast<float>(w), 1.0f / static_cast<float>(h));
  downProgram_.setInt("uLuma", 1);
  triangle.draw();
  downProgram_.setInt("uLuma", 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  return true;
}

// The region `roi` (x0, y0, w, h in input uv) of the input into the analysis
// target, and read back at `offset` of `buffer`.
void RenderCapture::drawBlock(const float roi[4], size_t offset, GLuint buffer, const FullScreenTriangle& triangle) {
  const int32_t w = size_.width(), h = size_.height();
  glViewport(0, 0, w, h);
  downProgram_.setVec4("uRoi", roi);
  downProgram_.setVec2("uStep", roi[2] / static_cast<float>(w), roi[3] / static_cast<float>(h));
  triangle.draw();
  // Into its place in the slot's buffer; the copy runs on the GPU after the draw
  // and before anything drawn later, so the next block may use the same target.
  PixelTransferScope tight;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, analysisTarget_.fbo);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(offset));
}

// Grows the slot's buffer to this capture's read-back, as the targets grow: a
// slot's first capture at a size (or with the face crop) allocates, later ones
// fit. The size is read back from the buffer rather than from the error flag.
bool RenderCapture::reserve(int s, size_t bytes) {
  if (ring_.slot(s).capacity >= bytes) return true;
  GLint size = 0;
  {
    PixelTransferScope hostBindings;  // gives the host's pixel pack buffer back
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers_[s]);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
    glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  }
  ring_.setCapacity(s, static_cast<size_t>(std::max(size, 0)));
  return ring_.slot(s).capacity >= bytes;
}

void RenderCapture::finishReadback(int s, const CaptureDesc& desc) {
  if (desc.hasFaceCrop) {
    PixelTransferScope tight;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers_[s]);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, faceTarget_.fbo);
    glReadPixels(0, 0, kFaceCrop, kFaceCrop, GL_RGBA, GL_UNSIGNED_BYTE,
                 reinterpret_cast<void*>(desc.layout().faceCropOffset()));
  }
  fences_[s] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // Sent to the GPU now rather than whenever the driver would: the copy is then
  // done by the next frame. A flush does not wait.
  glFlush();
  ring_.started(s, desc);
}

const void* RenderCapture::map(int s, size_t bytes) {
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers_[s]);
  return glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT);
}

void RenderCapture::unmap(bool mapped) {
  if (mapped) glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

}  // namespace fx
