#include "subject/render_motion_gpu.h"

#include "subject/cut_match.h"
#include "subject/frame_packet.h"
#include "subject/luma.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fx {

namespace {

// Luma levels, packed four pixels to a texel: texel t holds the pixels 4t to
// 4t + 3 of its row, a column past the level's last holding the last pixel again.
// Level 0 from a reduced frame; each coarser level the mean of 2 x 2 pixels of
// the finer one (an odd size's last column or row repeats its edge).
const char kLumaBody[] = R"GLSL(
out vec4 fragColor;
uniform sampler2D uIn;
uniform int uFromColour;
uniform int uLastX;  // this level's last column
float pick( vec4 v, int i )  // v[ i ], without indexing by a variable
{
    return i == 0 ? v.x : i == 1 ? v.y : i == 2 ? v.z : v.w;
}
// Texel t of row y of the finer level, or its last: a texel past that holds
// pixels only for columns past this level's last, which repeat that instead.
vec4 finer( int t, int y )
{
    return texelFetch( uIn, ivec2( min( t, textureSize( uIn, 0 ).x - 1 ), y ), 0 );
}
void main()
{
    ivec2 p = ivec2( gl_FragCoord.xy );
    ivec4 xs = min( ivec4( 4 * p.x ) + ivec4( 0, 1, 2, 3 ), uLastX );
    if ( uFromColour == 1 )
    {
        const vec3 w = )GLSL" QEV_LUMA_WEIGHTS_GLSL R"GLSL(;
        fragColor = vec4( dot( texelFetch( uIn, ivec2( xs.x, p.y ), 0 ).rgb, w ),
                          dot( texelFetch( uIn, ivec2( xs.y, p.y ), 0 ).rgb, w ),
                          dot( texelFetch( uIn, ivec2( xs.z, p.y ), 0 ).rgb, w ),
                          dot( texelFetch( uIn, ivec2( xs.w, p.y ), 0 ).rgb, w ) );
        return;
    }
    // The finer level's pixels 8p.x to 8p.x + 7.
    int lastY = textureSize( uIn, 0 ).y - 1;
    int y0 = min( 2 * p.y, lastY ), y1 = min( 2 * p.y + 1, lastY );
    vec4 a = finer( 2 * p.x, y0 ) + finer( 2 * p.x, y1 );
    vec4 b = finer( 2 * p.x + 1, y0 ) + finer( 2 * p.x + 1, y1 );
    vec4 v = 0.25 * vec4( a.r + a.g, a.b + a.a, b.r + b.g, b.b + b.a );
    ivec4 from = xs - 4 * p.x;
    fragColor = vec4( pick( v, from.x ), pick( v, from.y ), pick( v, from.z ), pick( v, from.w ) );
}
)GLSL";

// One vector per block: the whole-pixel shift d of this level, within RADIUS of
// the coarser level's vector d0, whose patch (the block of CELL x CELL pixels and
// a margin of MARGIN) best matches the previous frame at p - d. The cost is the
// mean of the absolute differences less one 8-bit step, over the patch pixels
// that lie inside the frame in both pictures (at least half of those inside in
// the current one), plus uLeave for leaving d0 at all and uPenalty per pixel of
// departure; a tie keeps the vector nearer d0.
//
// The patch, and every row of the window that the candidates reach in the
// previous frame, are fetched once, four pixels a texel (a row that does not
// start at a texel's first pixel is shifted into place); the candidates are then
// arithmetic only. matchSource writes out the candidates of one row of offsets,
// pixel by pixel, and a loop over the rows carries the window's rows along, so
// that every pixel is a named value: an array indexed by a loop's counter would be
// read from memory lane by lane, and a branch costs both its sides on a CPU
// rasteriser. The frame's border is a weight of 0 or 1 per column and per row of
// the patch.
//
// The coarsest level has no d0: there BLOCKS blocks side by side share one pass,
// their patches and windows overlapping, and each difference is taken once for
// all of them. Its texel holds their vectors, each coded as the whole number
// dx + RADIUS + ( 2 RADIUS + 1 ) ( dy + RADIUS ).
const char kMatchHead[] = R"GLSL(
out vec4 fragColor;
uniform sampler2D uPrev;
uniform sampler2D uCurr;
uniform sampler2D uPrior;
uniform ivec2 uGrid;  // blocks
uniform ivec2 uLast;  // the level's last pixel
uniform float uNoise;
uniform float uPenalty;
uniform float uLeave;
float pick( vec4 v, int i )  // v[ i ], without indexing by a variable
{
    return i == 0 ? v.x : i == 1 ? v.y : i == 2 ? v.z : v.w;
}
#if HAS_PRIOR
vec2 flowAt( ivec2 c )  // the coarser level's vector of block c, in frame uv
{
#if PRIOR_CODED
    float code = pick( texelFetch( uPrior, ivec2( c.x / PRIOR_BLOCKS, c.y ), 0 ), c.x % PRIOR_BLOCKS );
    float row = floor( code / float( PRIOR_SPAN ) );
    return ( vec2( code - row * float( PRIOR_SPAN ), row ) - float( PRIOR_RADIUS ) ) / vec2( uGrid );
#else
    return texelFetch( uPrior, c, 0 ).xy;
#endif
}
MEDIAN
#endif
// Texel t of row y, or the nearest one: what that holds in place of pixels
// outside the level counts for nothing.
vec4 texel( sampler2D s, int t, int y )
{
    return texelFetch( s, ivec2( clamp( t, 0, uLast.x / 4 ), clamp( y, 0, uLast.y ) ), 0 );
}
vec4 inside4( int x )
{
    ivec4 xs = ivec4( x ) + ivec4( 0, 1, 2, 3 );
    return vec4( greaterThanEqual( xs, ivec4( 0 ) ) ) * vec4( lessThanEqual( xs, ivec4( uLast.x ) ) );
}
float inside1( int y )
{
    return y >= 0 && y <= uLast.y ? 1.0 : 0.0;
}
void main()
{
    ivec2 cell = ivec2( gl_FragCoord.xy ) * ivec2( BLOCKS, 1 );  // the first block
    vec2 size = vec2( uLast + 1 );
    ivec2 d0 = ivec2( 0 );
#if HAS_PRIOR
    d0 = ivec2( round( median3x3( cell ) * size ) );
#endif
    ivec2 base = cell * CELL - MARGIN;  // the patch's first pixel
    ivec2 wo = base - d0 - RADIUS;      // the window's first pixel in the previous frame
    // Their texels, and their places in them.
    int patchTexel = base.x >> 2, patchShift = base.x & 3;
    int windowTexel = wo.x >> 2, windowShift = wo.x & 3;
)GLSL";

// The 3 x 3 vector median: the neighbour (the block itself included) nearest to
// all the others in sum of distances; ties keep the block's own vector, so a field
// of equal vectors is left exactly as it is. The finest level's field goes through
// it in a pass of its own; each coarser level's, as the next level reads it.
const char kMedian[] = R"GLSL(
vec2 median3x3( ivec2 c )
{
    vec2 v[ 9 ];
    for ( int k = 0; k < 9; ++k )
        v[ k ] = flowAt( clamp( c + ivec2( k % 3 - 1, k / 3 - 1 ), ivec2( 0 ), uGrid - 1 ) );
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
    return v[ best ];
}
)GLSL";

const char kMedianHead[] = R"GLSL(
out vec4 fragColor;
uniform sampler2D uFlow;
uniform ivec2 uGrid;
vec2 flowAt( ivec2 c )
{
    return texelFetch( uFlow, c, 0 ).xy;
}
)GLSL";

const char kMedianMain[] = R"GLSL(
void main()
{
    fragColor = vec4( median3x3( ivec2( gl_FragCoord.xy ) ), 0.0, 0.0 );
}
)GLSL";

// Backward warp: each pixel takes the mask from where its content was. Where the
// field is zero the texel is copied, so an unmoved mask keeps its exact bits.
//
// Guided by the two frames (uGuided), a pixel near a moving edge does not take the
// blend of its blocks' vectors, which drags the mask half way between the
// performer's motion and the still background: of the vectors of its own block
// and the eight around it, the one under which its 3 x 3 neighbourhood in the
// frame drawn matches the mask's own frame best is taken, when it matches clearly
// better (by more than camera noise) than the blend. Where the nine agree to
// within a pixel nothing changes, so a still picture still gives the mask bit for
// bit. Background that a performer uncovers matches under no vector and keeps the
// blend. When the frames do not match at all (cut_match.h), the drawn frame is
// another shot and the mask is all zero: the last shot's person is not moved into it.
const char kWarpBody[] = R"GLSL(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uMask;
uniform sampler2D uFlow;
uniform sampler2D uPrev;
uniform sampler2D uCurr;
uniform sampler2D uMatch;
uniform int uGuided;
uniform float uMargin;
uniform float uCut;
const vec3 kLuma = )GLSL" QEV_LUMA_WEIGHTS_GLSL R"GLSL(;
// The mean absolute luma difference over the 3 x 3 pixels around this one
// between the frame drawn and the mask's own frame at the places the vector f
// points back to.
float cost( vec2 f, vec2 texel )
{
    float sum = 0.0;
    for ( int k = 0; k < 9; ++k )
    {
        vec2 q = vUV + vec2( float( k % 3 - 1 ), float( k / 3 - 1 ) ) * texel;
        sum += abs( dot( texture( uCurr, q ).rgb - texture( uPrev, q - f ).rgb, kLuma ) );
    }
    return sum / 9.0;
}
// The vector of block k of the 3 x 3 around block b0 + 1.
vec2 candidate( ivec2 b0, ivec2 grid, int k )
{
    return texelFetch( uFlow, clamp( b0 + ivec2( k % 3, k / 3 ), ivec2( 0 ), grid - 1 ), 0 ).xy;
}
void main()
{
    vec2 f = texture( uFlow, vUV ).xy;
    if ( uGuided != 0 && texelFetch( uMatch, ivec2( 0 ), 0 ).r < uCut )
    {
        fragColor = vec4( 0.0 );  // another picture: the mask is not carried into it
        return;
    }
    if ( uGuided != 0 )
    {
        ivec2 grid = textureSize( uFlow, 0 );
        ivec2 b0 = ivec2( floor( vUV * vec2( grid ) ) ) - 1;
        vec2 size = vec2( textureSize( uCurr, 0 ) );
        vec2 texel = 1.0 / size;
        vec2 v0 = candidate( b0, grid, 0 );
        float spread = 0.0;  // pixels
        for ( int k = 1; k < 9; ++k )
        {
            vec2 d = abs( candidate( b0, grid, k ) - v0 ) * size;
            spread = max( spread, max( d.x, d.y ) );
        }
        if ( spread >= 1.0 )
        {
            float best = cost( f, texel ) - uMargin;
            vec2 chosen = f;
            for ( int k = 0; k < 9; ++k )
            {
                vec2 v = candidate( b0, grid, k );
                float c = cost( v, texel );
                if ( c < best )
                {
                    best = c;
                    chosen = v;
                }
            }
            f = chosen;
        }
    }
    if ( f == vec2( 0.0 ) )
        fragColor = vec4( texelFetch( uMask, ivec2( gl_FragCoord.xy ), 0 ).r );
    else
        fragColor = vec4( texture( uMask, vUV - f ).r );
}
)GLSL";

// How well the mask's frame matches the frame drawn (cut_match.h), per tile, one
// sample per kCutSampleSpacing pixels each way, at a block's centre: the tile's detail correlation (-2 when either frame's detail
// is flat there) and its mean luma in the drawn frame and in the mask's.
const char kTileMatchBody[] = R"GLSL(
out vec4 fragColor;
uniform sampler2D uFlow;
uniform sampler2D uPrev;
uniform sampler2D uCurr;
uniform float uFlat;
uniform float uStep;
uniform int uTiles;
uniform int uEvery;  // blocks between samples, each way
const vec3 kLuma = )GLSL" QEV_LUMA_WEIGHTS_GLSL R"GLSL(;
struct Sums { float n, sa, sb, saa, sbb, sab; };
void add( inout Sums s, float a, float b )
{
    s.n += 1.0;
    s.sa += a;
    s.sb += b;
    s.saa += a * a;
    s.sbb += b * b;
    s.sab += a * b;
}
// The correlation, or -2 when either side is flat.
float correlation( Sums s )
{
    float m = max( s.n, 1.0 );
    float va = max( s.saa / m - ( s.sa / m ) * ( s.sa / m ), 0.0 );
    float vb = max( s.sbb / m - ( s.sb / m ) * ( s.sb / m ), 0.0 );
    float cov = s.sab / m - ( s.sa / m ) * ( s.sb / m );
    bool plain = s.n < 4.0 || va < uFlat * uFlat || vb < uFlat * uFlat;
    return plain ? -2.0 : cov / sqrt( va * vb );
}
float luma( sampler2D t, vec2 uv )
{
    return dot( texture( t, uv ).rgb, kLuma );
}
float detail( sampler2D t, vec2 uv, vec2 step )
{
    return luma( t, uv ) - 0.25 * ( luma( t, uv + vec2( step.x, 0.0 ) ) + luma( t, uv - vec2( step.x, 0.0 ) ) +
                                    luma( t, uv + vec2( 0.0, step.y ) ) + luma( t, uv - vec2( 0.0, step.y ) ) );
}
void main()
{
    ivec2 grid = textureSize( uFlow, 0 );
    vec2 cell = 1.0 / vec2( grid );
    vec2 step = uStep / vec2( textureSize( uCurr, 0 ) );
    ivec2 tile = ivec2( gl_FragCoord.xy );
    ivec2 first = tile * grid / uTiles, last = ( tile + 1 ) * grid / uTiles;
    Sums moved = Sums( 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 ), still = moved;
    float n = 0.0, la = 0.0, lb = 0.0;
    first = ( first + uEvery - 1 ) / uEvery * uEvery;  // the samples on the frame's grid of them
    for ( int y = first.y; y < last.y; y += uEvery )
    {
        for ( int x = first.x; x < last.x; x += uEvery )
        {
            vec2 uv = ( vec2( x, y ) + 0.5 ) * cell;
            float a = detail( uCurr, uv, step );
            vec2 from = uv - texelFetch( uFlow, ivec2( x, y ), 0 ).xy;
            if ( all( greaterThanEqual( from, vec2( 0.0 ) ) ) && all( lessThanEqual( from, vec2( 1.0 ) ) ) )
                add( moved, a, detail( uPrev, from, step ) );
            add( still, a, detail( uPrev, uv, step ) );
            n += 1.0;
            la += luma( uCurr, uv );
            lb += luma( uPrev, uv );
        }
    }
    float c = correlation( still );
    c = c < -1.5 ? c : max( c, correlation( moved ) );
    fragColor = vec4( c, la / max( n, 1.0 ), lb / max( n, 1.0 ), 0.0 );
}
)GLSL";

// The share of the tiles that match (cut_match.h).
const char kMatchQualityBody[] = R"GLSL(
out vec4 fragColor;
uniform sampler2D uTileMatch;
uniform int uTiles;
uniform float uCorrelation;
uniform float uFlatLevel;
uniform float uFlatFrame;
void main()
{
    float n = float( uTiles * uTiles );
    vec2 sum = vec2( 0.0 ), squares = vec2( 0.0 );
    for ( int k = 0; k < uTiles * uTiles; ++k )
    {
        vec2 m = texelFetch( uTileMatch, ivec2( k % uTiles, k / uTiles ), 0 ).yz;
        sum += m;
        squares += m * m;
    }
    vec2 mean = sum / n;
    vec2 spread = sqrt( max( squares / n - mean * mean, vec2( 0.0 ) ) );
    bool placed = spread.x >= uFlatFrame && spread.y >= uFlatFrame;
    float matched = 0.0;
    for ( int k = 0; k < uTiles * uTiles; ++k )
    {
        vec4 t = texelFetch( uTileMatch, ivec2( k % uTiles, k / uTiles ), 0 );
        bool plain = t.x < -1.5;
        vec2 z = ( t.yz - mean ) / max( spread, vec2( 1e-6 ) );
        bool match = plain ? ( !placed || abs( z.x - z.y ) < uFlatLevel ) : t.x >= uCorrelation;
        matched += match ? 1.0 : 0.0;
    }
    fragColor = vec4( matched / n, 0.0, 0.0, 0.0 );
}
)GLSL";

// Targets made at init for the first analysis size; a square one grows them.
constexpr int32_t kInitWidth = AnalysisSize().width(), kInitHeight = AnalysisSize().height();
// The coarsest level searches +-4 of its pixels (+-16 of the reduced frame), each
// finer one +-2 around the doubled coarser vector: +-22 pixels in all.
constexpr int kCoarseRadius = 4;
constexpr int kFineRadius = 2;
// Patch margins around the block, finest level first: patches of 8, 6 and 5
// pixels of their level.
constexpr int kMargin[RenderMotionGpu::kLevels] = {2, 2, 2};

// Differences of one 8-bit step are rounding, not content. Camera noise raises
// every candidate's cost alike but not by the same amount: on a flat patch the
// best of two dozen candidates beats the coarser level's vector by a few tenths
// of a step now and then. Leaving that vector costs more than that, so a flat
// block keeps it; a textured block's true shift wins by whole steps.
constexpr float kNoise = 1.0f / 255.0f;
constexpr float kLeave = 1.0f / 255.0f;
constexpr float kPenalty = 0.5f / 255.0f;
// A block vector is taken over the blend of its neighbours at a pixel when it
// explains the pixel's neighbourhood better by this much (mean absolute luma).
constexpr float kWarpMargin = 2.0f / 255.0f;
static_assert(kCutSampleSpacing % RenderMotionGpu::kBlock == 0, "samples at block centres");

// Blocks a pass of the coarsest level's match takes, side by side, and the code
// of a vector of that level in its texel.
constexpr int kCoarseBlocks = 4;
constexpr int kCoarseSpan = 2 * kCoarseRadius + 1;
static_assert(kCoarseBlocks == 4, "one texel's channels");

// Writes level l's matching program: blocks of 4, 2 and 1 pixels of their level.
// Each step appends one stretch of the shader's main to `s`.
class MatchSource {
 public:
  explicit MatchSource(int level)
      : level_(level),
        coarsest_(RenderMotionGpu::kLevels - 1),
        hasPrior_(level != coarsest_),
        blocks_(hasPrior_ ? 1 : kCoarseBlocks),  // d0 differs from block to block
        cellSize_(1 << (coarsest_ - level)),
        margin_(kMargin[level]),
        radius_(hasPrior_ ? kFineRadius : kCoarseRadius),
        side_(cellSize_ + 2 * margin_),
        columns_((blocks_ - 1) * cellSize_ + side_),
        window_(columns_ + 2 * radius_) {
    // The first pixels of the patches and of the window have the same place in
    // their texels in every pass of the level, or it is known only there (-1).
    const bool fixedPlaces = (blocks_ * cellSize_) % 4 == 0;
    patchShift_ = fixedPlaces ? ((-margin_) % 4 + 4) % 4 : -1;
    windowShift_ = fixedPlaces && !hasPrior_ ? ((-margin_ - radius_) % 4 + 4) % 4 : -1;
  }

  std::string text() {
    head();
    patch();
    weights();
    window();
    candidates();
    result();
    return s;
  }

 private:
  static std::string str(int v) { return std::to_string(v); }
  // Component i of a row of vec4 named `row`: "row_k.c".
  static std::string px(const std::string& row, int i) { return row + "_" + str(i / 4) + "." + "xyzw"[i % 4]; }

  // Assigns the n pixels of a row, from texel `texel` on and `shift` (or when that
  // is -1, the variable `shiftName`) pixels into it, to the floats name_i.
  static std::string loadRow(const std::string& indent, const std::string& name, const char* sampler, int n,
                             const std::string& texel, int shift, const std::string& shiftName, const std::string& y) {
    const int texels = ((shift < 0 ? 3 : shift) + n + 3) / 4;
    std::string r = indent + "{\n";
    for (int k = 0; k < texels; ++k) {
      r += indent + "    vec4 t_" + str(k) + " = texel( " + sampler + ", " + texel + " + " + str(k) + ", " + y +
           " );\n";
    }
    for (int i = 0; i < n; ++i) {
      r += indent + "    " + name + "_" + str(i) + " = ";
      if (shift >= 0) {
        r += px("t", i + shift);
      } else {
        for (int m = 0; m < 3; ++m) r += shiftName + " == " + str(m) + " ? " + px("t", i + m) + " : ";
        r += px("t", i + 3);
      }
      r += ";\n";
    }
    return r + indent + "}\n";
  }

  void head() {
    std::string h = kMatchHead;
    h.replace(h.find("MEDIAN"), 6, kMedian);
    s = "#define CELL " + str(cellSize_) + "\n#define MARGIN " + str(margin_) + "\n#define RADIUS " + str(radius_) +
        "\n#define BLOCKS " + str(blocks_) + "\n#define HAS_PRIOR " + str(hasPrior_ ? 1 : 0) +
        "\n#define PRIOR_CODED " + str(level_ + 1 == coarsest_ ? 1 : 0) + "\n#define PRIOR_BLOCKS " +
        str(kCoarseBlocks) + "\n#define PRIOR_SPAN " + str(kCoarseSpan) + "\n#define PRIOR_RADIUS " +
        str(kCoarseRadius) + "\n" + h;
  }

  // The patches (c), and which of their columns and rows lie inside the level;
  // the same of the window's columns (p).
  void patch() {
    const int patchTexels = (columns_ + 3) / 4, windowTexels = (window_ + 3) / 4;  // of the masks
    for (int k = 0; k < patchTexels; ++k) s += "    vec4 cx_" + str(k) + " = inside4( base.x + " + str(4 * k) + " );\n";
    for (int k = 0; k < windowTexels; ++k) s += "    vec4 px_" + str(k) + " = inside4( wo.x + " + str(4 * k) + " );\n";
    inY_ = "0.0";
    for (int j = 0; j < side_; ++j) {
      s += "    float cy" + str(j) + " = inside1( base.y + " + str(j) + " );\n";
      for (int i = 0; i < columns_; ++i) s += "    float c" + str(j) + "_" + str(i) + ";\n";
      s += loadRow("    ", "c" + str(j), "uCurr", columns_, "patchTexel", patchShift_, "patchShift",
                   "base.y + " + str(j));
      inY_ += " + cy" + str(j);
    }
  }

  // Each horizontal offset u of the patches in the window weighs their columns
  // (wx), and for each block counts those inside both (nx).
  void weights() {
    for (int b = 0; b < blocks_; ++b) {
      std::string inX = "0.0";
      for (int i = 0; i < side_; ++i) inX += " + " + px("cx", b * cellSize_ + i);
      s += "    float patchIn" + str(b) + " = ( " + inX + " ) * ( " + inY_ + " );\n";
    }
    for (int u = 0; u <= 2 * radius_; ++u) {
      for (int i = 0; i < columns_; ++i) {
        s += "    float wx" + str(u) + "_" + str(i) + " = " + px("cx", i) + " * " + px("px", i + u) + ";\n";
      }
      for (int b = 0; b < blocks_; ++b) {
        std::string nx = "0.0";
        for (int i = 0; i < side_; ++i) nx += " + wx" + str(u) + "_" + str(b * cellSize_ + i);
        s += "    float nx" + str(u) + "_" + str(b) + " = " + nx + ";\n";
      }
    }
  }

  // The window's rows v to v + side - 1 (p) and whether each lies inside (q), for
  // the vertical offset v of each turn of the loop; each turn moves them up a row.
  std::string fetchRow(int j, const std::string& y) const {
    return "        q" + str(j) + " = inside1( " + y + " );\n" +
           loadRow("        ", "p" + str(j), "uPrev", window_, "windowTexel", windowShift_, "windowShift", y);
  }

  void window() {
    for (int j = 0; j < side_; ++j) {
      s += "    float q" + str(j) + ";\n";
      for (int i = 0; i < window_; ++i) s += "    float p" + str(j) + "_" + str(i) + ";\n";
      s += "    {\n" + fetchRow(j, "wo.y + " + str(j)) + "    }\n";
    }
  }

  // Candidates in rows, as the loop meets them; a tie keeps the one nearer d0, and
  // of those the first.
  void candidates() {
    for (int b = 0; b < blocks_; ++b) {
      s += "    ivec2 best" + str(b) + " = ivec2( 0 );\n    float bestScore" + str(b) +
           " = 1e30;\n    int bestAway" + str(b) + " = 0;\n";
    }
    s += "    for ( int v = 0; v <= 2 * RADIUS; ++v )\n    {\n        int dy = RADIUS - v;\n";
    std::string ny = "0.0";
    for (int j = 0; j < side_; ++j) {
      s += "        float wy" + str(j) + " = cy" + str(j) + " * q" + str(j) + ";\n";
      ny += " + wy" + str(j);
    }
    s += "        float ny = " + ny + ";\n";
    for (int u = 2 * radius_; u >= 0; --u) candidateColumn(u);
    for (int j = 0; j + 1 < side_; ++j) {
      s += "        q" + str(j) + " = q" + str(j + 1) + ";\n";
      for (int i = 0; i < window_; ++i) {
        s += "        p" + str(j) + "_" + str(i) + " = p" + str(j + 1) + "_" + str(i) + ";\n";
      }
    }
    s += fetchRow(side_ - 1, "wo.y + v + " + str(side_));
    s += "    }\n";
  }

  // Patch pixel (i, j) against window pixel (i + u, j + v): d = (radius - u,
  // radius - v). Each column's differences first (e), then each block's sum of
  // its columns.
  void candidateColumn(int u) {
    const int dx = radius_ - u;
    s += "        {\n            int away = " + str(std::abs(dx)) + " + abs( dy );\n";
    s += "            float leave = away > 0 ? uLeave + uPenalty * float( away ) : 0.0;\n";
    for (int i = 0; i < columns_; ++i) {
      s += "            float e" + str(i) + " = 0.0";
      for (int j = 0; j < side_; ++j) {
        s += " + wy" + str(j) + " * max( abs( c" + str(j) + "_" + str(i) + " - p" + str(j) + "_" + str(i + u) +
             " ) - uNoise, 0.0 )";
      }
      s += ";\n";
    }
    for (int b = 0; b < blocks_; ++b) {
      const std::string n = str(b);
      s += "            {\n                float cost = 0.0";
      for (int i = 0; i < side_; ++i) {
        const std::string c = str(b * cellSize_ + i);
        s += " + wx" + str(u) + "_" + c + " * e" + c;
      }
      s += ";\n                float count = nx" + str(u) + "_" + n + " * ny;\n";
      s += "                float score = cost / count + leave;\n";
      s += "                bool take = 2.0 * count >= patchIn" + n + " && ( score < bestScore" + n +
           " || ( score == bestScore" + n + " && away < bestAway" + n + " ) );\n";
      s += "                best" + n + " = take ? ivec2( " + str(dx) + ", dy ) : best" + n + ";\n";
      s += "                bestScore" + n + " = take ? score : bestScore" + n + ";\n";
      s += "                bestAway" + n + " = take ? away : bestAway" + n + ";\n            }\n";
    }
    s += "        }\n";
  }

  void result() {
    if (hasPrior_) {
      s += "    fragColor = vec4( vec2( d0 + best0 ) / size, 0.0, 0.0 );\n}\n";
      return;
    }
    // The code of a vector of this level (no d0): its offset in the window of candidates, in rows.
    auto code = [](int b) {
      const std::string d = "best" + str(b);
      return "float( " + d + ".x + RADIUS + " + str(kCoarseSpan) + " * ( " + d + ".y + RADIUS ) )";
    };
    s += "    fragColor = vec4( " + code(0) + ",\n                      " + code(1) + ",\n                      " +
         code(2) + ",\n                      " + code(3) + " );\n}\n";
  }

  const int level_, coarsest_;
  const bool hasPrior_;
  const int blocks_, cellSize_, margin_, radius_;
  // One block's patch; the columns and rows of all the pass's patches together, and of their window.
  const int side_, columns_, window_;
  int patchShift_ = -1, windowShift_ = -1;
  std::string inY_;
  std::string s;
};

std::string matchSource(int level) { return MatchSource(level).text(); }

int32_t halfUp(int32_t n) { return (n + 1) / 2; }

void bindTexture(GLenum unit, GLuint texture) {
  glActiveTexture(unit);
  glBindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

bool RenderMotionGpu::init() {
  ready_ = false;
  last_ = -1;
  if (!triangle_.create()) return false;
  for (int l = 0; l < kLevels; ++l) {
    const std::string name = "motion-match-" + std::to_string(l);
    if (!matchProgram_[l].build(kFullScreenVS, fragmentSource(matchSource(l).c_str()).c_str(), name.c_str())) {
      return false;
    }
  }
  if (!lumaProgram_.build(kFullScreenVS, fragmentSource(kLumaBody).c_str(), "motion-luma") ||
      !medianProgram_.build(kFullScreenVS,
                            fragmentSource((std::string(kMedianHead) + kMedian + kMedianMain).c_str()).c_str(),
                            "motion-median") ||
      !warpProgram_.build(kFullScreenVS, fragmentSource(kWarpBody).c_str(), "motion-warp") ||
      !tileProgram_.build(kFullScreenVS, fragmentSource(kTileMatchBody).c_str(), "motion-tile-match") ||
      !qualityProgram_.build(kFullScreenVS, fragmentSource(kMatchQualityBody).c_str(), "motion-match-quality")) {
    return false;
  }
  GLint framebuffer = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
  const bool targets = ensureLevels(kInitWidth, kInitHeight) &&
                       warped_.ensure(kInitWidth, kInitHeight, GL_R8, true, false) &&
                       tiles_.ensure(kCutTiles, kCutTiles, GL_RGBA32F, false, false) &&
                       quality_.ensure(1, 1, GL_R32F, false, false);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
  ready_ = targets;
  return ready_;
}

void RenderMotionGpu::release() {
  for (auto& frame : luma_) {
    for (RenderTarget& level : frame) level.release();
  }
  for (RenderTarget& level : flow_) level.release();
  median_.release();
  warped_.release();
  quality_.release();
  tiles_.release();
  lumaProgram_.release();
  for (ShaderProgram& program : matchProgram_) program.release();
  medianProgram_.release();
  warpProgram_.release();
  qualityProgram_.release();
  tileProgram_.release();
  triangle_.release();
  ready_ = false;
  last_ = -1;
}

bool RenderMotionGpu::ensureLevels(int32_t width, int32_t height) {
  int32_t w = width, h = height;
  for (int l = 0; l < kLevels; ++l) {
    levelWidth_[l] = w, levelHeight_[l] = h;
    for (auto& frame : luma_) {
      if (!frame[l].ensure((w + 3) / 4, h, GL_RGBA16F, false, false)) return false;
    }
    if (l + 1 < kLevels) w = halfUp(w), h = halfUp(h);
  }
  // w x h is now the coarsest level's size: the block grid.
  for (int l = 0; l < kLevels; ++l) {
    // The coarsest level's texels hold kCoarseBlocks coded vectors each.
    const bool coded = l == kLevels - 1;
    if (!flow_[l].ensure(coded ? (w + kCoarseBlocks - 1) / kCoarseBlocks : w, h, coded ? GL_RGBA16F : GL_RG16F, false,
                         false)) {
      return false;
    }
  }
  // The result is what the warp samples between block centres.
  return median_.ensure(w, h, GL_RG16F, true, false);
}

void RenderMotionGpu::finish(GLuint hostFbo, const GLint viewport[4]) {
  bindTexture(GL_TEXTURE4, 0);
  bindTexture(GL_TEXTURE3, 0);
  bindTexture(GL_TEXTURE2, 0);
  bindTexture(GL_TEXTURE1, 0);
  bindTexture(GL_TEXTURE0, 0);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, hostFbo);
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

GLuint RenderMotionGpu::estimate(GLuint previous, GLuint current, int32_t width, int32_t height, GLuint hostFbo) {
  if (!ready_ || width < 1 || height < 1) return 0;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  last_ = -1;
  if (!ensureLevels(width, height)) {
    finish(hostFbo, viewport);
    return 0;
  }
  glDisable(GL_BLEND);
  buildPyramid(0, previous, hostFbo);
  buildPyramid(1, current, hostFbo);
  match(0, 1, hostFbo);
  remember(1, width, height);
  finish(hostFbo, viewport);
  return median_.texture.id;
}

GLuint RenderMotionGpu::estimateFromLast(GLuint current, int32_t width, int32_t height, GLuint hostFbo) {
  if (!ready_ || !hasLast(width, height)) return 0;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  glDisable(GL_BLEND);
  const int previous = last_, next = 1 - last_;
  buildPyramid(next, current, hostFbo);
  match(previous, next, hostFbo);
  remember(next, width, height);
  finish(hostFbo, viewport);
  return median_.texture.id;
}

bool RenderMotionGpu::hasLast(int32_t width, int32_t height) const {
  return last_ >= 0 && width == lastWidth_ && height == lastHeight_;
}

void RenderMotionGpu::remember(int pyramid, int32_t width, int32_t height) {
  last_ = pyramid;
  lastWidth_ = width;
  lastHeight_ = height;
}

void RenderMotionGpu::buildPyramid(int pyramid, GLuint frame, GLuint hostFbo) {
  glUseProgram(lumaProgram_.id);
  lumaProgram_.setInt("uIn", 0);
  for (int l = 0; l < kLevels; ++l) {
    const RenderTarget& out = luma_[pyramid][l];
    lumaProgram_.setInt("uFromColour", l == 0 ? 1 : 0);
    lumaProgram_.setInt("uLastX", levelWidth_[l] - 1);
    bindTexture(GL_TEXTURE0, l == 0 ? frame : luma_[pyramid][l - 1].texture.id);
    out.bind(hostFbo);
    glViewport(0, 0, out.texture.width, out.texture.height);
    triangle_.draw();
  }
}

void RenderMotionGpu::match(int previous, int current, GLuint hostFbo) {
  // Coarse to fine on the block grid. Each level's field goes through the median
  // before it guides the next: a block that matched wrongly (few pixels at the
  // border, noise on a flat patch) would otherwise hand its vector down to the
  // finer levels, where a flat patch keeps it.
  const int32_t gridWidth = flow_[0].texture.width, gridHeight = flow_[0].texture.height;
  for (int l = kLevels - 1; l >= 0; --l) {
    const bool coarsest = l == kLevels - 1;
    ShaderProgram& program = matchProgram_[l];
    glUseProgram(program.id);
    program.setInt("uPrev", 0);
    program.setInt("uCurr", 1);
    program.setInt("uPrior", 2);
    glUniform2i(program.uniform("uGrid"), gridWidth, gridHeight);
    glUniform2i(program.uniform("uLast"), levelWidth_[l] - 1, levelHeight_[l] - 1);
    program.setFloat("uNoise", kNoise);
    program.setFloat("uPenalty", kPenalty);
    program.setFloat("uLeave", kLeave);
    bindTexture(GL_TEXTURE0, luma_[previous][l].texture.id);
    bindTexture(GL_TEXTURE1, luma_[current][l].texture.id);
    bindTexture(GL_TEXTURE2, coarsest ? 0 : flow_[l + 1].texture.id);
    flow_[l].bind(hostFbo);
    glViewport(0, 0, flow_[l].texture.width, flow_[l].texture.height);
    triangle_.draw();
  }
  glUseProgram(medianProgram_.id);
  medianProgram_.setInt("uFlow", 0);
  glUniform2i(medianProgram_.uniform("uGrid"), gridWidth, gridHeight);
  bindTexture(GL_TEXTURE2, 0);
  bindTexture(GL_TEXTURE1, 0);
  bindTexture(GL_TEXTURE0, flow_[0].texture.id);
  median_.bind(hostFbo);
  glViewport(0, 0, gridWidth, gridHeight);
  triangle_.draw();
}

GLuint RenderMotionGpu::warp(GLuint mask, int32_t width, int32_t height, GLuint flow, GLuint hostFbo,
                           GLuint previous, GLuint current) {
  if (!ready_ || width < 1 || height < 1) return 0;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  if (!warped_.ensure(width, height, GL_R8, true, false)) {
    finish(hostFbo, viewport);
    return 0;
  }
  glDisable(GL_BLEND);
  const bool guided = previous && current;
  if (guided) matchQuality(flow, previous, current, hostFbo);
  glUseProgram(warpProgram_.id);
  warpProgram_.setInt("uMask", 0);
  warpProgram_.setInt("uFlow", 1);
  warpProgram_.setInt("uPrev", 2);
  warpProgram_.setInt("uCurr", 3);
  warpProgram_.setInt("uMatch", 4);
  warpProgram_.setInt("uGuided", guided ? 1 : 0);
  warpProgram_.setFloat("uMargin", kWarpMargin);
  warpProgram_.setFloat("uCut", kCutMatchedShare);
  if (guided) {
    bindTexture(GL_TEXTURE4, quality_.texture.id);
    bindTexture(GL_TEXTURE3, current);
    bindTexture(GL_TEXTURE2, previous);
  }
  bindTexture(GL_TEXTURE1, flow);
  bindTexture(GL_TEXTURE0, mask);
  warped_.bind(hostFbo);
  glViewport(0, 0, width, height);
  triangle_.draw();
  finish(hostFbo, viewport);
  return warped_.texture.id;
}

void RenderMotionGpu::matchQuality(GLuint flow, GLuint previous, GLuint current, GLuint hostFbo) {
  glUseProgram(tileProgram_.id);
  tileProgram_.setInt("uFlow", 0);
  tileProgram_.setInt("uPrev", 1);
  tileProgram_.setInt("uCurr", 2);
  tileProgram_.setInt("uTiles", kCutTiles);
  tileProgram_.setInt("uEvery", kCutSampleSpacing / kBlock);
  tileProgram_.setFloat("uFlat", kCutFlatDetail);
  tileProgram_.setFloat("uStep", static_cast<float>(kCutDetailStep));
  bindTexture(GL_TEXTURE2, current);
  bindTexture(GL_TEXTURE1, previous);
  bindTexture(GL_TEXTURE0, flow);
  tiles_.bind(hostFbo);
  glViewport(0, 0, kCutTiles, kCutTiles);
  triangle_.draw();
  glUseProgram(qualityProgram_.id);
  qualityProgram_.setInt("uTileMatch", 0);
  qualityProgram_.setInt("uTiles", kCutTiles);
  qualityProgram_.setFloat("uCorrelation", kCutCorrelation);
  qualityProgram_.setFloat("uFlatLevel", kCutFlatLevel);
  qualityProgram_.setFloat("uFlatFrame", kCutFlatFrame);
  bindTexture(GL_TEXTURE2, 0);
  bindTexture(GL_TEXTURE1, 0);
  bindTexture(GL_TEXTURE0, tiles_.texture.id);
  quality_.bind(hostFbo);
  glViewport(0, 0, 1, 1);
  triangle_.draw();
}

float RenderMotionGpu::cutShare() { return kCutMatchedShare; }

namespace {

struct MotionShare {
  const void* context;
  std::unique_ptr<RenderMotionGpu> motion;
  int users;
};
std::mutex gShareMutex;
std::vector<MotionShare>& shares() {
  static std::vector<MotionShare> list;
  return list;
}

}  // namespace

RenderMotionGpu* SharedRenderMotion::acquire() {
  const void* context = currentGLContext();
  std::lock_guard<std::mutex> lock(gShareMutex);
  for (MotionShare& share : shares()) {
    if (share.context != context) continue;
    ++share.users;
    return share.motion.get();
  }
  std::unique_ptr<RenderMotionGpu> motion(new RenderMotionGpu);
  if (!motion->init()) {
    motion->release();
    return nullptr;
  }
  shares().push_back(MotionShare{context, std::move(motion), 1});
  return shares().back().motion.get();
}

void SharedRenderMotion::release(RenderMotionGpu* motion) {
  if (!motion) return;
  std::lock_guard<std::mutex> lock(gShareMutex);
  std::vector<MotionShare>& list = shares();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].motion.get() != motion) continue;
    if (--list[i].users == 0) {
      list[i].motion->release();
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return;
  }
}

int SharedRenderMotion::contextCount() {
  std::lock_guard<std::mutex> lock(gShareMutex);
  return static_cast<int>(shares().size());
}

}  // namespace fx
