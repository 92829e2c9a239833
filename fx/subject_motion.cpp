#include "fx/subject_motion.h"

#include <string>

namespace fx {

namespace {

// Luma levels, packed four pixels to a texel: texel x holds the pixels x to x + 3
// of its row (past the last column, the last pixel again), so that matching reads
// a patch row of up to eight pixels with two fetches. Level 0 from a reduced
// frame; each coarser level the mean of 2 x 2 pixels of the finer one (an odd
// size's last column or row repeats its edge).
const char kLumaBody[] = R"GLSL(
out vec4 fragColor;
uniform sampler2D uIn;
uniform int uFromColour;
void main()
{
    ivec2 p = ivec2( gl_FragCoord.xy );
    ivec2 last = textureSize( uIn, 0 ) - 1;
    if ( uFromColour == 1 )
    {
        const vec3 w = vec3( 0.2126, 0.7152, 0.0722 );
        fragColor = vec4( dot( texelFetch( uIn, ivec2( min( p.x, last.x ), p.y ), 0 ).rgb, w ),
                          dot( texelFetch( uIn, ivec2( min( p.x + 1, last.x ), p.y ), 0 ).rgb, w ),
                          dot( texelFetch( uIn, ivec2( min( p.x + 2, last.x ), p.y ), 0 ).rgb, w ),
                          dot( texelFetch( uIn, ivec2( min( p.x + 3, last.x ), p.y ), 0 ).rgb, w ) );
        return;
    }
    int y0 = min( 2 * p.y, last.y ), y1 = min( 2 * p.y + 1, last.y );
    int x0 = min( 2 * p.x, last.x ), x1 = min( 2 * p.x + 4, last.x );
    vec4 a = texelFetch( uIn, ivec2( x0, y0 ), 0 ) + texelFetch( uIn, ivec2( x0, y1 ), 0 );
    vec4 b = texelFetch( uIn, ivec2( x1, y0 ), 0 ) + texelFetch( uIn, ivec2( x1, y1 ), 0 );
    fragColor = 0.25 * vec4( a.r + a.g, a.b + a.a, b.r + b.g, b.b + b.a );
}
)GLSL";

// One vector per block: the whole-pixel shift d of this level, within RADIUS of
// the coarser level's vector d0, whose patch (the block of CELL x CELL pixels and
// a margin of MARGIN) best matches the previous frame at p - d. The cost is the
// mean of the absolute differences less one 8-bit step, over the patch pixels
// that lie inside the frame in both pictures (at least half of those inside in
// the current one), plus uLeave for leaving d0 at all and uPenalty per pixel of
// departure; a tie keeps the vector nearer d0. The sizes are compiled in, one
// program per level, so every loop has constant bounds.
const char kMatchBody[] = R"GLSL(
out vec4 fragColor;
uniform sampler2D uPrev;
uniform sampler2D uCurr;
uniform sampler2D uPrior;
uniform float uNoise;
uniform float uPenalty;
uniform float uLeave;
const int kSide = CELL + 2 * MARGIN;
const int kFetches = ( kSide + 3 ) / 4;  // packed texels per patch row
void main()
{
    ivec2 cell = ivec2( gl_FragCoord.xy );
    ivec2 size = textureSize( uCurr, 0 );
    ivec2 last = size - 1;
    ivec2 d0 = ivec2( 0 );
#if HAS_PRIOR
    d0 = ivec2( round( texelFetch( uPrior, cell, 0 ).xy * vec2( size ) ) );
#endif
    ivec2 base = cell * CELL - MARGIN;
    // The patch's pixels in the last texel of a row that belong to it.
    vec4 tail = vec4( greaterThan( ivec4( kSide - 4 * ( kFetches - 1 ) ), ivec4( 0, 1, 2, 3 ) ) );
    vec4 block[ kSide * kFetches ];
    float inside = 0.0;
    for ( int j = 0; j < kSide; ++j )
        for ( int k = 0; k < kFetches; ++k )
        {
            ivec2 p = base + ivec2( 4 * k, j );
            ivec4 xs = p.x + ivec4( 0, 1, 2, 3 );
            vec4 inFrame = vec4( greaterThanEqual( xs, ivec4( 0 ) ) ) * vec4( lessThanEqual( xs, ivec4( last.x ) ) )
                         * ( p.y >= 0 && p.y <= last.y ? 1.0 : 0.0 ) * ( k == kFetches - 1 ? tail : vec4( 1.0 ) );
            ivec2 pc = clamp( p, ivec2( 0 ), last );
            vec4 v = texelFetch( uCurr, pc, 0 );
            if ( p.x < 0 )  // the texel would hold the wrong pixels: one at a time
                for ( int c = 0; c < 4; ++c )
                    v[ c ] = texelFetch( uCurr, ivec2( max( xs[ c ], 0 ), pc.y ), 0 ).r;
            block[ j * kFetches + k ] = mix( vec4( -1.0 ), v, inFrame );
            inside += dot( inFrame, vec4( 1.0 ) );
        }
    // Blocks at the border compare pixel by pixel, leaving out those outside.
    bool whole = inside == float( kSide * kSide );
    ivec2 best = d0;
    float bestScore = 1e30;
    int bestAway = 0;
    for ( int dy = -RADIUS; dy <= RADIUS; ++dy )
        for ( int dx = -RADIUS; dx <= RADIUS; ++dx )
        {
            ivec2 d = d0 + ivec2( dx, dy );
            ivec2 q0 = base - d;
            float cost = 0.0;
            float count = 0.0;
            if ( whole && all( greaterThanEqual( q0, ivec2( 0 ) ) ) && all( lessThanEqual( q0 + kSide - 1, last ) ) )
            {
                // The whole patch is inside both frames: four pixels a fetch.
                for ( int j = 0; j < kSide; ++j )
                    for ( int k = 0; k < kFetches; ++k )
                    {
                        vec4 diff = abs( block[ j * kFetches + k ] - texelFetch( uPrev, q0 + ivec2( 4 * k, j ), 0 ) );
                        cost += dot( max( diff - uNoise, 0.0 ), k == kFetches - 1 ? tail : vec4( 1.0 ) );
                    }
                count = float( kSide * kSide );
            }
            else
            {
                for ( int j = 0; j < kSide; ++j )
                    for ( int i = 0; i < kSide; ++i )
                    {
                        ivec2 q = q0 + ivec2( i, j );
                        float c = block[ j * kFetches + i / 4 ][ i % 4 ];
                        bool valid = c >= 0.0 && all( greaterThanEqual( q, ivec2( 0 ) ) ) && all( lessThanEqual( q, last ) );
                        float diff = abs( c - texelFetch( uPrev, clamp( q, ivec2( 0 ), last ), 0 ).r );
                        cost += valid ? max( diff - uNoise, 0.0 ) : 0.0;
                        count += valid ? 1.0 : 0.0;
                    }
                if ( 2.0 * count < inside )
                    continue;
            }
            int away = abs( dx ) + abs( dy );
            float score = cost / count + ( away > 0 ? uLeave + uPenalty * float( away ) : 0.0 );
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
// The coarsest level searches +-4 of its pixels (+-16 of the reduced frame), each
// finer one +-2 around the doubled coarser vector: +-22 pixels in all.
constexpr int kCoarseRadius = 4;
constexpr int kFineRadius = 2;
// Patch margins around the block, finest level first: patches of 8, 6 and 5
// pixels of their level.
constexpr int kMargin[SubjectMotion::kLevels] = {2, 2, 2};

// Differences of one 8-bit step are rounding, not content. Camera noise raises
// every candidate's cost alike but not by the same amount: on a flat patch the
// best of two dozen candidates beats the coarser level's vector by a few tenths
// of a step now and then. Leaving that vector costs more than that, so a flat
// block keeps it; a textured block's true shift wins by whole steps.
constexpr float kNoise = 1.0f / 255.0f;
constexpr float kLeave = 1.0f / 255.0f;
constexpr float kPenalty = 0.5f / 255.0f;

// Level l's matching program: blocks of 4, 2 and 1 pixels of their level.
std::string matchBody(int level) {
  const int coarsest = SubjectMotion::kLevels - 1;
  return "#define CELL " + std::to_string(1 << (coarsest - level)) + "\n#define MARGIN " +
         std::to_string(kMargin[level]) + "\n#define RADIUS " +
         std::to_string(level == coarsest ? kCoarseRadius : kFineRadius) + "\n#define HAS_PRIOR " +
         std::to_string(level == coarsest ? 0 : 1) + "\n" + kMatchBody;
}

int32_t halfUp(int32_t n) { return (n + 1) / 2; }

void bindTexture(GLenum unit, GLuint texture) {
  glActiveTexture(unit);
  glBindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

bool SubjectMotion::init() {
  ready_ = false;
  if (!triangle_.create()) return false;
  for (int l = 0; l < kLevels; ++l) {
    const std::string name = "motion-match-" + std::to_string(l);
    if (!matchProgram_[l].build(kFullScreenVS, fragmentSource(matchBody(l).c_str()).c_str(), name.c_str())) {
      return false;
    }
  }
  if (!lumaProgram_.build(kFullScreenVS, fragmentSource(kLumaBody).c_str(), "motion-luma") ||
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
  for (ShaderProgram& program : matchProgram_) program.release();
  medianProgram_.release();
  warpProgram_.release();
  triangle_.release();
  ready_ = false;
}

bool SubjectMotion::ensureLevels(int32_t width, int32_t height) {
  int32_t w = width, h = height;
  for (int l = 0; l < kLevels; ++l) {
    for (auto& frame : luma_) {
      if (!frame[l].ensure(w, h, GL_RGBA16F, false, false)) return false;
    }
    if (l + 1 < kLevels) w = halfUp(w), h = halfUp(h);
  }
  // w x h is now the coarsest level's size: the block grid.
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
  // finer levels, where a flat patch keeps it.
  glViewport(0, 0, flow_[0].texture.width, flow_[0].texture.height);
  for (int l = kLevels - 1; l >= 0; --l) {
    const bool coarsest = l == kLevels - 1;
    ShaderProgram& match = matchProgram_[l];
    glUseProgram(match.id);
    match.setInt("uPrev", 0);
    match.setInt("uCurr", 1);
    match.setInt("uPrior", 2);
    match.setFloat("uNoise", kNoise);
    match.setFloat("uPenalty", kPenalty);
    match.setFloat("uLeave", kLeave);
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
