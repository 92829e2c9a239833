/*
 * Turns the worker's small mask into a larger one whose edges follow the colours of the picture.
 * An upload stores the mask and, where the motion passes exist and the sizes agree, the luma of
 * the frame it was computed from. A move then warps that mask to the frame being drawn and leaves
 * the warped texture's name in movedMask_, which the refine pass prefers to the uploaded mask, so
 * the move has to come before the draw that is to use it. The motion passes are shared within a GL
 * context, so that texture is borrowed and is not deleted here.
 */
#include "subject/render_mask.h"

#include <algorithm>

#include "gl/log.h"

namespace fx {
namespace {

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

// The alpha goes to all four channels, of which the GL_R8 target keeps the red.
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

}  // namespace

// Never enlarges: 3840 x 2160 gives 1280 x 720, 1080 x 1920 gives 720 x 1280, and 640 x 360 stays
// as it is. The inner maxima keep a zero size from dividing by zero, the outer ones keep each side
// at least 1.
RenderMask::Size RenderMask::sizeFor(int32_t width, int32_t height) {
  const int32_t W = width, H = height;
  int32_t maskW = H > W ? std::min(W, W * 1280 / std::max(H, 1)) : std::min(W, 1280);
  maskW = std::max(maskW, 1);
  return Size{maskW, std::max(H * maskW / std::max(W, 1), 1)};
}

// Fails when either mask program does not build; missing motion passes are only logged. The test
// of motion_ keeps a repeated call from counting this object twice as a user of the shared passes.
bool RenderMask::init() {
  if (!refineProgram_.build(kFullScreenVS, fragmentSource(kRefineBody).c_str(), "subject-refine")) return false;
  if (!alphaProgram_.build(kFullScreenVS, fragmentSource(kAlphaBody).c_str(), "subject-alpha")) return false;
  // Without the motion passes the mask is drawn as the worker left it.
  if (!motion_) motion_ = SharedRenderMotion::acquire();
  if (!motion_) fx::log("motion compensation unavailable: its GL set-up failed");
  const AnalysisSize first;
  maskTexture_.create(first.width(), first.height(), GL_R8, true, false);
  return true;
}

void RenderMask::release() {
  SharedRenderMotion::release(motion_);
  motion_ = nullptr;
  maskFrame_.release();
  maskFrameKnown_ = false;
  // This names a texture of the shared passes, which may just have been deleted with their last
  // user.
  movedMask_ = 0;
  maskTarget_.release();
  maskTexture_.release();
  refineProgram_.release();
  alphaProgram_.release();
}

void RenderMask::upload(const AnalysisResult& result) {
  if (maskTexture_.width != result.maskWidth || maskTexture_.height != result.maskHeight || !maskTexture_.id) {
    maskTexture_.create(result.maskWidth, result.maskHeight, GL_R8, true, false);
  }
  glBindTexture(GL_TEXTURE_2D, maskTexture_.id);
  {
    PixelTransferScope tight;
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, result.maskWidth, result.maskHeight, GL_RED, GL_UNSIGNED_BYTE,
                    result.maskBytes.data());
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  uploadFrameLuma(result);
}

// The mask's own frame, for moving it to the frames drawn until the next one.
void RenderMask::uploadFrameLuma(const AnalysisResult& result) {
  // Cleared first, so that an early return cannot leave the new mask paired with an older frame's
  // luma.
  maskFrameKnown_ = false;
  if (!motion_ || result.frameLuma.size() != static_cast<size_t>(result.maskWidth) * result.maskHeight) return;
  if (maskFrame_.width != result.maskWidth || maskFrame_.height != result.maskHeight || !maskFrame_.id) {
    maskFrame_.release();
    maskFrame_.create(result.maskWidth, result.maskHeight, GL_R8, true, false);
    // The motion shaders weigh red, green and blue into luma; a plain one-channel texture would
    // give them only red's share.
    readAsGrey(maskFrame_.id);
  }
  if (maskFrame_.id) {
    glBindTexture(GL_TEXTURE_2D, maskFrame_.id);
    // The luma is exactly width * height bytes, without row padding. Under GL's default 4-byte row
    // alignment a width of 90 would be read as 92 bytes a row.
    PixelTransferScope tight;
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, result.maskWidth, result.maskHeight, GL_RED, GL_UNSIGNED_BYTE,
                    result.frameLuma.data());
    maskFrameKnown_ = true;
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

// The estimate takes one size for both frames, so the mask's frame must have exactly the drawn
// frame's.
bool RenderMask::movable(AnalysisSize size) const {
  return motion_ && maskFrameKnown_ && maskFrame_.width == size.width() && maskFrame_.height == size.height();
}

// Both frames reduced alike, the motion between them estimated, the mask warped by
// it. A still picture gives no motion and the mask bit for bit.
void RenderMask::move(GLuint drawnFrame, GLuint hostFbo) {
  // Call only when movable() holds, as motion_ is used unchecked. If the estimate returns 0,
  // movedMask_ keeps its former value, which forgetMove clears. Another user's warp in the same
  // context writes to the same texture, so draw before that can happen.
  const int32_t w = maskFrame_.width, h = maskFrame_.height;
  const GLuint flow = motion_->estimate(maskFrame_.id, drawnFrame, w, h, hostFbo);
  if (flow) movedMask_ = motion_->warp(maskTexture_.id, w, h, flow, hostFbo, maskFrame_.id, drawnFrame);
}

void RenderMask::warmUp(const InputPicture& in, Size size, GLuint drawnFrame, AnalysisSize analysis,
                        const FullScreenTriangle& triangle, GLuint hostFbo) {
  const int32_t w = analysis.width(), h = analysis.height();
  if (motion_ && drawnFrame) {
    // The drawn frame stands on both sides, so the passes run before a mask's frame has been
    // uploaded.
    const GLuint flow = motion_->estimate(drawnFrame, drawnFrame, w, h, hostFbo);
    if (flow) movedMask_ = motion_->warp(maskTexture_.id, w, h, flow, hostFbo, drawnFrame, drawnFrame);
  }
  draw(in, size, true, false, 0.0f, triangle, hostFbo);
  draw(in, size, false, true, 0.25f, triangle, hostFbo);
  // Otherwise the first real refinement could sample the warp made here instead of the uploaded
  // mask.
  movedMask_ = 0;
  draw(in, size, false, false, 0.0f, triangle, hostFbo);
}

// `alpha` wins over `hasResult`. On return the host's framebuffer is bound, texture units 0 and 1
// are empty and unit 0 is active, but the viewport keeps the mask's size and blending stays off.
void RenderMask::draw(const InputPicture& in, Size size, bool alpha, bool hasResult, float edgeSoft,
                      const FullScreenTriangle& triangle, GLuint hostFbo) {
  if (!maskTarget_.ensure(size.width, size.height, GL_R8, true, false)) {
    glBindFramebuffer(GL_FRAMEBUFFER, hostFbo);
    return;
  }
  maskTarget_.bind(hostFbo);
  glViewport(0, 0, size.width, size.height);
  glDisable(GL_BLEND);
  if (alpha) {
    glUseProgram(alphaProgram_.id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, in.texture);
    alphaProgram_.setInt("uIn", 0);
    alphaProgram_.setVec2("uMax", in.maxU, in.maxV);
    triangle.draw();
  } else if (hasResult) {
    refinePass(in, edgeSoft, triangle);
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

void RenderMask::refinePass(const InputPicture& in, float edgeSoft, const FullScreenTriangle& triangle) {
  glUseProgram(refineProgram_.id);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, movedMask_ ? movedMask_ : maskTexture_.id);
  refineProgram_.setInt("uMask", 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, in.texture);
  refineProgram_.setInt("uIn", 1);
  refineProgram_.setVec2("uMax", in.maxU, in.maxV);
  // The moved mask has the uploaded one's size, so this cell grid fits whichever of the two is
  // bound.
  refineProgram_.setVec2("uMaskSize", static_cast<float>(maskTexture_.width), static_cast<float>(maskTexture_.height));
  // Sets the half-width of the edge ramp around 0.5, 0.03 + 0.45 * edgeSoft: 0 ramps from 0.47 to
  // 0.53, and 1 from 0.02 to 0.98.
  refineProgram_.setFloat("uSoft", edgeSoft);
  triangle.draw();
}

}  // namespace fx
