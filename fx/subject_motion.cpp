#include "fx/subject_motion.h"

#include <string>

namespace fx {

namespace {

// Level 0: the luma of a reduced frame. Finer to coarser: the mean of 2 x 2 texels
// (an odd size's last column or row repeats its edge).
const char kLumaBody[] = R"GLSL(
out vec4 fragColor;
uniform sampler2D uIn;
uniform int uFromColour;
void main()
{
    ivec2 p = ivec2( gl_FragCoord.xy );
    if ( uFromColour == 1 )
    {
        fragColor = vec4( dot( texelFetch( uIn, p, 0 ).rgb, vec3( 0.2126, 0.7152, 0.0722 ) ) );
        return;
    }
    ivec2 last = textureSize( uIn, 0 ) - 1;
    ivec2 q = 2 * p;
    float s = texelFetch( uIn, min( q, last ), 0 ).r + texelFetch( uIn, min( q + ivec2( 1, 0 ), last ), 0 ).r
            + texelFetch( uIn, min( q + ivec2( 0, 1 ), last ), 0 ).r + texelFetch( uIn, min( q + 1, last ), 0 ).r;
    fragColor = vec4( 0.25 * s );
}
)GLSL";

// One vector per block: the whole-pixel shift d of this level, within uRadius of
// the coarser level's vector d0, whose patch (the block and a margin of 2) best
// matches the previous frame at p - d. The cost is the mean of the absolute
// differences less the camera's noise, over the patch pixels that lie inside the
// frame in both pictures (at least half of those inside in the current one), plus
// uLeave for leaving d0 at all and uPenalty per pixel of departure; a tie keeps
// the vector nearer d0.
const char kMatchBody[] = R"GLSL(
out vec4 fragColor;
uniform sampler2D uPrev;
uniform sampler2D uCurr;
uniform sampler2D uPrior;
uniform int uHasPrior;
uniform int uCellScale;
uniform int uRadius;
uniform float uNoise;
uniform float uPenalty;
uniform float uLeave;
const int kMargin = 2;
const int kMaxSide = 8;
void main()
{
    ivec2 cell = ivec2( gl_FragCoord.xy );
    ivec2 size = textureSize( uCurr, 0 );
    ivec2 d0 = ivec2( 0 );
    if ( uHasPrior == 1 )
        d0 = ivec2( round( texelFetch( uPrior, cell, 0 ).xy * vec2( size ) ) );
    int side = min( uCellScale + 2 * kMargin, kMaxSide );
    ivec2 base = cell * uCellScale - kMargin;
    float block[ kMaxSide * kMaxSide ];
    int inside = 0;
    for ( int j = 0; j < side; ++j )
        for ( int i = 0; i < side; ++i )
        {
            ivec2 p = base + ivec2( i, j );
            bool inFrame = all( greaterThanEqual( p, ivec2( 0 ) ) ) && all( lessThan( p, size ) );
            block[ j * kMaxSide + i ] = inFrame ? texelFetch( uCurr, p, 0 ).r : -1.0;
            inside += inFrame ? 1 : 0;
        }
    ivec2 best = d0;
    float bestScore = 1e30;
    int bestAway = 0;
    for ( int dy = -uRadius; dy <= uRadius; ++dy )
        for ( int dx = -uRadius; dx <= uRadius; ++dx )
        {
            ivec2 d = d0 + ivec2( dx, dy );
            float cost = 0.0;
            int count = 0;
            for ( int j = 0; j < side; ++j )
                for ( int i = 0; i < side; ++i )
                {
                    float c = block[ j * kMaxSide + i ];
                    ivec2 q = base + ivec2( i, j ) - d;
                    if ( c < 0.0 || any( lessThan( q, ivec2( 0 ) ) ) || any( greaterThanEqual( q, size ) ) )
                        continue;
                    cost += max( abs( c - texelFetch( uPrev, q, 0 ).r ) - uNoise, 0.0 );
                    ++count;
                }
            if ( 2 * count < inside )
                continue;
            int away = abs( dx ) + abs( dy );
            float score = cost / float( count ) + ( away > 0 ? uLeave + uPenalty * float( away ) : 0.0 );
            if ( score < bestScore || ( score == bestScore && away < bestAway ) )
            {
                best = d;
                bestScore = score;
                bestAway = away;
            }
        }
    fragColor = vec4( vec2( best ) / vec2( size ), 0.0, 0.0 );
}
)GLSL";

// The 3 x 3 vector median: the neighbour (the block itself included) nearest to
// all the others in sum of distances; ties keep the block's own vector, so a field
// of equal vectors is left exactly as it is.
const char kMedianBody[] = R"GLSL(
out vec4 fragColor;
uniform sampler2D uFlow;
void main()
{
    ivec2 c = ivec2( gl_FragCoord.xy );
    ivec2 last = textureSize( uFlow, 0 ) - 1;
    vec2 v[ 9 ];
    for ( int k = 0; k < 9; ++k )
        v[ k ] = texelFetch( uFlow, clamp( c + ivec2( k % 3 - 1, k / 3 - 1 ), ivec2( 0 ), last ), 0 ).xy;
    int best = 4;
    float bestSum = 1e30;
    for ( int k = 0; k < 9; ++k )
    {
        int m = ( k + 4 ) % 9;  // the block's own vector first
        float s = 0.0;
        for ( int l = 0; l < 9; ++l )
            s += length( v[ m ] - v[ l ] );
        if ( s < bestSum )
        {
            bestSum = s;
            best = m;
        }
    }
    fragColor = vec4( v[ best ], 0.0, 0.0 );
}
)GLSL";

// Backward warp: each pixel takes the mask from where its content was. Where the
// field is zero the texel is copied, so an unmoved mask keeps its exact bits.
const char kWarpBody[] = R"GLSL(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uMask;
uniform sampler2D uFlow;
void main()
{
    vec2 f = texture( uFlow, vUV ).xy;
    if ( f == vec2( 0.0 ) )
        fragColor = vec4( texelFetch( uMask, ivec2( gl_FragCoord.xy ), 0 ).r );
    else
        fragColor = vec4( texture( uMask, vUV - f ).r );
}
)GLSL";

constexpr int32_t kInitWidth = 256, kInitHeight = 144;
constexpr int kCoarseRadius = 5;
constexpr int kFineRadius = 2;
// Differences of one 8-bit step are rounding, not content. Camera noise raises
// every candidate's cost alike but not by the same amount: on a flat patch the
// best of two dozen candidates beats the coarser level's vector by a few tenths
// of a step now and then. Leaving that vector costs more than that, so a flat
// block keeps it; a textured block's true shift wins by whole steps.
constexpr float kNoise = 1.0f / 255.0f;
constexpr float kLeave = 1.0f / 255.0f;
constexpr float kPenalty = 0.5f / 255.0f;

int32_t halfUp(int32_t n) { return (n + 1) / 2; }

void bindTexture(GLenum unit, GLuint texture) {
  glActiveTexture(unit);
  glBindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

bool SubjectMotion::init() {
  ready_ = false;
  if (!triangle_.create()) return false;
  if (!lumaProgram_.build(kFullScreenVS, fragmentSource(kLumaBody).c_str(), "motion-luma") ||
      !matchProgram_.build(kFullScreenVS, fragmentSource(kMatchBody).c_str(), "motion-match") ||
      !medianProgram_.build(kFullScreenVS, fragmentSource(kMedianBody).c_str(), "motion-median") ||
      !warpProgram_.build(kFullScreenVS, fragmentSource(kWarpBody).c_str(), "motion-warp")) {
    return false;
  }
  GLint framebuffer = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
  const bool targets = ensureLevels(kInitWidth, kInitHeight) &&
                       warped_.ensure(kInitWidth, kInitHeight, GL_R8, true, false);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
  ready_ = targets;
  return ready_;
}

void SubjectMotion::release() {
  for (auto& frame : luma_) {
    for (RenderTarget& level : frame) level.release();
  }
  for (RenderTarget& level : flow_) level.release();
  for (RenderTarget& level : median_) level.release();
  warped_.release();
  lumaProgram_.release();
  matchProgram_.release();
  medianProgram_.release();
  warpProgram_.release();
  triangle_.release();
  ready_ = false;
}

bool SubjectMotion::ensureLevels(int32_t width, int32_t height) {
  int32_t w = width, h = height;
  for (int l = 0; l < kLevels; ++l) {
    for (auto& frame : luma_) {
      if (!frame[l].ensure(w, h, GL_R16F, false, false)) return false;
    }
    if (l + 1 < kLevels) w = halfUp(w), h = halfUp(h);
  }
  for (int l = 0; l < kLevels; ++l) {
    // The finest field is what the warp samples between block centres.
    if (!flow_[l].ensure(w, h, GL_RG16F, false, false) || !median_[l].ensure(w, h, GL_RG16F, l == 0, false)) {
      return false;
    }
  }
  return true;
}

void SubjectMotion::finish(GLuint hostFbo, const GLint viewport[4]) {
  bindTexture(GL_TEXTURE2, 0);
  bindTexture(GL_TEXTURE1, 0);
  bindTexture(GL_TEXTURE0, 0);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, hostFbo);
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

GLuint SubjectMotion::estimate(GLuint previous, GLuint current, int32_t width, int32_t height, GLuint hostFbo) {
  if (!ready_ || width < 1 || height < 1) return 0;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  if (!ensureLevels(width, height)) {
    finish(hostFbo, viewport);
    return 0;
  }
  glDisable(GL_BLEND);

  // The two luma pyramids.
  glUseProgram(lumaProgram_.id);
  lumaProgram_.setInt("uIn", 0);
  const GLuint frames[2] = {previous, current};
  for (int f = 0; f < 2; ++f) {
    for (int l = 0; l < kLevels; ++l) {
      const RenderTarget& out = luma_[f][l];
      lumaProgram_.setInt("uFromColour", l == 0 ? 1 : 0);
      bindTexture(GL_TEXTURE0, l == 0 ? frames[f] : luma_[f][l - 1].texture.id);
      out.bind(hostFbo);
      glViewport(0, 0, out.texture.width, out.texture.height);
      triangle_.draw();
    }
  }

  // Coarse to fine on the block grid. Each level's field goes through the median
  // before it guides the next: a block that matched wrongly (few pixels at the
  // border, noise on a flat patch) would otherwise hand its vector down to the
  // sixteen blocks below it, where a flat patch keeps it.
  const int32_t gridWidth = flow_[0].texture.width, gridHeight = flow_[0].texture.height;
  glViewport(0, 0, gridWidth, gridHeight);
  for (int l = kLevels - 1; l >= 0; --l) {
    const bool coarsest = l == kLevels - 1;
    glUseProgram(matchProgram_.id);
    matchProgram_.setInt("uPrev", 0);
    matchProgram_.setInt("uCurr", 1);
    matchProgram_.setInt("uPrior", 2);
    matchProgram_.setFloat("uNoise", kNoise);
    matchProgram_.setFloat("uPenalty", kPenalty);
    matchProgram_.setFloat("uLeave", kLeave);
    matchProgram_.setInt("uHasPrior", coarsest ? 0 : 1);
    matchProgram_.setInt("uCellScale", 1 << (kLevels - 1 - l));
    matchProgram_.setInt("uRadius", coarsest ? kCoarseRadius : kFineRadius);
    bindTexture(GL_TEXTURE0, luma_[0][l].texture.id);
    bindTexture(GL_TEXTURE1, luma_[1][l].texture.id);
    bindTexture(GL_TEXTURE2, coarsest ? 0 : median_[l + 1].texture.id);
    flow_[l].bind(hostFbo);
    triangle_.draw();

    glUseProgram(medianProgram_.id);
    medianProgram_.setInt("uFlow", 0);
    bindTexture(GL_TEXTURE2, 0);
    bindTexture(GL_TEXTURE1, 0);
    bindTexture(GL_TEXTURE0, flow_[l].texture.id);
    median_[l].bind(hostFbo);
    triangle_.draw();
  }

  finish(hostFbo, viewport);
  return median_[0].texture.id;
}

GLuint SubjectMotion::warp(GLuint mask, int32_t width, int32_t height, GLuint flow, GLuint hostFbo) {
  if (!ready_ || width < 1 || height < 1) return 0;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  if (!warped_.ensure(width, height, GL_R8, true, false)) {
    finish(hostFbo, viewport);
    return 0;
  }
  glDisable(GL_BLEND);
  glUseProgram(warpProgram_.id);
  warpProgram_.setInt("uMask", 0);
  warpProgram_.setInt("uFlow", 1);
  bindTexture(GL_TEXTURE1, flow);
  bindTexture(GL_TEXTURE0, mask);
  warped_.bind(hostFbo);
  glViewport(0, 0, width, height);
  triangle_.draw();
  finish(hostFbo, viewport);
  return warped_.texture.id;
}

}  // namespace fx
