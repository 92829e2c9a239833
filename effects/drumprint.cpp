/*
 * Draws a two-plate ink print in a GLSL body that the C++ below wraps as an effect with a
 * parameter table and a descriptor. The shader takes plate A's coverage from the subject mask at
 * the pixel and its ink shade from levelled luma. Plate B uses mask and luma sampled at uv minus
 * the offset, so it appears shifted by plus the offset. With uPerson off both masks are 1 and the
 * plates cover the whole frame. B is mixed over the paper first, then A, and the result leaves
 * premultiplied by the source alpha.
 */
#include "effects/drumprint.h"

#include "fx/effect_desc.h"

namespace {

// Plate B is printed first, offset, and plate A on top of it; both carry drum
// grain. Every distance is in pixels at 1080 rows, scaled by u.
const char kDrumprintBody[] = R"GLSL(
void inks( int k, out vec3 a, out vec3 aDark, out vec3 b )
{
    a = vec3( 0.137, 0.106, 0.635 );
    aDark = vec3( 0.059, 0.031, 0.322 );
    b = vec3( 0.839, 0.043, 0.051 );
    if ( k == 1 )
    {
        a = vec3( 0.0, 0.47, 0.55 );
        aDark = vec3( 0.0, 0.22, 0.28 );
        b = vec3( 1.0, 0.35, 0.62 );
    }
    else if ( k == 2 )
    {
        a = vec3( 0.42, 0.18, 0.62 );
        aDark = vec3( 0.20, 0.06, 0.32 );
        b = vec3( 1.0, 0.88, 0.10 );
    }
    else if ( k == 3 )
    {
        a = vec3( 0.12, 0.12, 0.13 );
        aDark = vec3( 0.02, 0.02, 0.02 );
        b = vec3( 0.90, 0.10, 0.10 );
    }
    else if ( k == 4 )
    {
        a = vec3( 0.0, 0.52, 0.32 );
        aDark = vec3( 0.0, 0.25, 0.15 );
        b = vec3( 1.0, 0.45, 0.05 );
    }
}

vec4 effect( vec2 uv )
{
    vec2 px = uv * uRes;
    float u = min( uRes.x, uRes.y ) / 1080.0;

    float a = srcA( uv );
    float l = fxLuma( srcRGB( uv ) );
    vec3 lr = uPerson > 0.5 ? uPLum : vec3( 0.05, 0.5, 0.95 );
    float d = 1.0 - autoLevel( l, lr );
    float pm = uPerson > 0.5 ? person( uv ) : 1.0;

    float ang = uP[ 2 ] * 6.2831853;
    vec2 off = vec2( cos( ang ), sin( ang ) ) * ( 40.0 * uP[ 1 ] ) * u / uRes;
    float pmR = uPerson > 0.5 ? person( uv - off ) : 1.0;
    float lR = fxLuma( srcRGB( uv - off ) );

    vec2 cell = floor( px / max( 1.0, 1.3 * u ) );
    float fine = fxHash12( cell );
    float coarse = fxNoise( px / ( 18.0 * u ) );
    float gA = 1.0 - uP[ 4 ] * ( 0.55 * step( fine, 0.30 ) + 0.25 * coarse );
    float fineB = fxHash12( cell + 31.7 );
    float coarseB = fxNoise( px / ( 18.0 * u ) + 7.3 );
    float gB = 1.0 - uP[ 4 ] * ( 0.55 * step( fineB, 0.30 ) + 0.25 * coarseB );

    vec3 ia;
    vec3 iad;
    vec3 ib;
    inks( int( uP[ 0 ] + 0.5 ), ia, iad, ib );
    float dens = mix( 0.6, 1.0, uP[ 3 ] );

    // Grain only varies plate A's ink; it never opens the plate to the one below.
    float covA = pm * mix( 0.9, 1.0, dens );
    vec3 inkA = mix( ia, iad, smoothstep( 0.45, 1.0, d ) );
    inkA = mix( inkA, iad, ( 1.0 - gA ) * 0.9 );
    float fleck = step( fxHash12( floor( px / max( 1.0, 1.6 * u ) ) + 9.1 ), 0.12 );
    inkA = mix( inkA, ia * 1.35, uP[ 4 ] * 0.35 * fleck );

    float covB = pmR * clamp( 0.85 + 0.15 * ( 1.0 - autoLevel( lR, lr ) ), 0.0, 1.0 ) * dens * gB;

    int pk = int( uP[ 5 ] + 0.5 );
    vec3 paper = vec3( 0.894, 0.863, 0.808 );
    if ( pk == 1 )
        paper = vec3( 0.95, 0.95, 0.94 );
    else if ( pk == 2 )
        paper = vec3( 0.74, 0.62, 0.46 );
    paper *= 0.97 + 0.03 * fxNoise( px / ( 3.0 * u ) );
    float speck = step( fxHash12( floor( px / max( 1.0, 1.5 * u ) ) + 53.1 ), 0.10 * uP[ 4 ] );

    if ( pk == 3 )
    {
        float al = clamp( max( covA, covB ), 0.0, 1.0 ) * a;
        vec3 c2 = mix( ib, inkA, covA / max( covA + covB * ( 1.0 - covA ), 0.001 ) );
        return vec4( c2 * al, al );
    }

    vec3 col = mix( paper, ib * ( 0.92 + 0.08 * paper ), covB );
    col = mix( col, inkA * ( 0.85 + 0.15 * paper ), covA );
    col = mix( col, paper, speck * covA * 0.7 );
    // Pixel centres sit at half-integers, where a 2 px period's cosine is 0: sampled
    // half a pixel earlier the stripe centres fall on pixels and the stripes show.
    col = clamp( col, 0.0, 1.0 ) * scanV( px - 0.5, uP[ 6 ] );
    return vec4( col * a, a );
}
)GLSL";

// Row order is a contract with the shader, which reads these values by position as uP[0] to uP[6];
// moving a row means renumbering the GLSL. Floats arrive as 0 to 1 and the shader scales them:
// offset 0.4 gives 0.4 * 40 = 16 px at 1080 rows, and angle 0.875 gives 315 degrees. Options
// arrive as the label's index, rounded in the shader, so labels must keep the order of its k and
// pk branches. Paper 3, Transparent, returns before the paper mix and scanV, so Scanlines has no
// effect there.
const ParamDesc kDrumprintParams[] = {
    {"Inks", ParamKind::Option, 0.0f, "Look",
     "Blue + Fluo Red|Teal + Pink|Purple + Yellow|Black + Red|Green + Orange", nullptr},
    {"Offset", ParamKind::Float, 0.4f, "Look", nullptr, "0|40|%.0f px"},
    {"Offset Angle", ParamKind::Float, 0.875f, "Look", nullptr, "0|360|%.0f deg"},
    {"Ink Density", ParamKind::Float, 0.6f, "Look", nullptr, "0|100|%.0f %%"},
    {"Grain", ParamKind::Float, 0.7f, "Look", nullptr, "0|100|%.0f %%"},
    {"Paper", ParamKind::Option, 0.0f, "Look", "Cream|White|Kraft|Transparent", nullptr},
    {"Scanlines", ParamKind::Float, 0.6f, "Look", nullptr, "0|100|%.0f %%"},
};

}  // namespace

// Reads kEffectDesc at run time although it is defined further down, so an instance must not be
// built during static initialisation before that object is ready.
Drumprint::Drumprint() : fx::PassEffect(kDrumprintBody, kEffectDesc.name, kEffectDesc.paramCount) {}

// Each call makes a separate instance, so callers share no effect object.
fx::Effect* createDrumprint() { return new Drumprint(); }

// The header's extern declaration gives this const object external linkage; without it the name
// would be local to this source. The count is computed from the array, so a new parameter row is
// included without an edit here.
const EffectDesc kEffectDesc = {
    "Qd7k",
    "Qev FX Drumprint",
    "qev-fx-drumprint",
    "Two-colour drumprint print: blue performer, misregistered fluo red plate, drum grain, "
    "cream paper (https://qev.example/fx)",
    kEffectUsesSubject,
    kDrumprintParams,
    static_cast<int32_t>(sizeof(kDrumprintParams) / sizeof(kDrumprintParams[0])),
    createDrumprint,
};
