/*
 * Wraps a GLSL body in a shared header and main, and draws it as one full-screen pass per frame.
 * The body supplies effect( vec2 ), which the shared main calls and blends with the input.
 * Everything the shader reads about a frame comes from the FrameContext, uploaded afresh on each
 * render, so init must have succeeded before the first render.
 */
#include "fx/effect.h"

#include <cstring>

// The 0.08 floor in autoLevel keeps a nearly flat picture from being stretched to full contrast:
// with r.x 0.40 and r.z 0.42, a level of 0.42 gives 0.25, not 1.
const char kEffectHeader[] = R"GLSL(
in vec2 vUV;
out vec4 fragColor;

uniform sampler2D uIn;
uniform sampler2D uMask;
uniform vec2 uMax;
uniform vec2 uRes;
uniform float uTime;
uniform float uMix;
uniform float uP[ 32 ];
uniform vec4 uBox;
uniform vec3 uHead;
uniform vec4 uFace;
uniform float uHasFace;
uniform float uHasPerson;
uniform float uPerson;
uniform float uBeat;
uniform float uFrame;
uniform vec3 uPLum;
uniform vec3 uFLum;

float autoLevel( float l, vec3 r )
{
    return clamp( ( l - r.x ) / max( r.z - r.x, 0.08 ), 0.0, 1.0 );
}

vec4 srcPM( vec2 uv )
{
    return texture( uIn, clamp( uv, 0.0, 1.0 ) * uMax );
}

vec3 srcRGB( vec2 uv )
{
    return fxUnpremul( srcPM( uv ) );
}

float srcA( vec2 uv )
{
    return srcPM( uv ).a;
}

// The mask covers the output exactly, so it is not scaled by uMax.
float person( vec2 uv )
{
    return texture( uMask, clamp( uv, 0.0, 1.0 ) ).r;
}

// Vertical stripes whose period follows the output height.
float scanV( vec2 px, float amount )
{
    float per = max( 2.0, uRes.y / 640.0 );
    float s = 0.5 + 0.5 * cos( 6.2831853 * px.x / per );
    return 1.0 - amount * 0.22 * s;
}
)GLSL";

// The blend runs on premultiplied colour, so effect() must return premultiplied RGBA too; uMix 0
// gives the input back.
const char kEffectMain[] =
    "\nvoid main()\n{\n"
    "\tvec4 o = effect( vUV );\n"
    "\tvec4 s = srcPM( vUV );\n"
    "\tfragColor = mix( s, clamp( o, 0.0, 1.0 ), clamp( uMix, 0.0, 1.0 ) );\n"
    "}\n";

std::string effectSource(const char* body) {
  std::string s;
  s.reserve(std::strlen(kGlslVersion) + std::strlen(kGlslPrelude) + sizeof(kEffectHeader) +
            std::strlen(body) + sizeof(kEffectMain));
  s += kGlslVersion;
  s += kGlslPrelude;
  s += kEffectHeader;
  s += body;
  s += kEffectMain;
  return s;
}

namespace fx {

void bindFrameUniforms(ShaderProgram& program, const FrameContext& ctx, int32_t paramCount) {
  glUseProgram(program.id);

  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, ctx.inputTexture);
  program.setInt("uIn", 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, ctx.maskTexture);
  program.setInt("uMask", 1);

  program.setVec2("uMax", ctx.inputMax[0], ctx.inputMax[1]);
  program.setVec2("uRes", static_cast<float>(ctx.width), static_cast<float>(ctx.height));
  program.setFloat("uTime", static_cast<float>(ctx.time));
  program.setFloat("uMix", ctx.mix);

  // Slots past paramCount upload as zero and values past the 32nd are dropped; ctx.params must
  // hold at least n floats.
  float p[32] = {};
  const int32_t n = paramCount < 32 ? paramCount : 32;
  for (int32_t i = 0; i < n; ++i) p[i] = ctx.params[i];
  // Drivers name an array's location either way.
  if (!program.setFloats("uP[0]", p, 32)) program.setFloats("uP", p, 32);

  const SubjectInfo& s = *ctx.subject;
  program.setVec4("uBox", s.box);
  program.setVec3("uHead", s.head);
  program.setVec4("uFace", s.face);
  program.setFloat("uHasFace", s.hasFace ? 1.0f : 0.0f);
  program.setFloat("uHasPerson", s.hasPerson ? 1.0f : 0.0f);
  program.setFloat("uPerson", ctx.person ? 1.0f : 0.0f);
  program.setFloat("uBeat", ctx.barPhase);
  // Wrapped so that the float stays exact and keeps stepping by one: frame 250000 uploads as
  // 50000.
  program.setFloat("uFrame", static_cast<float>(ctx.frame % 100000));
  program.setVec3("uPLum", s.personLuma);
  program.setVec3("uFLum", s.frameLuma);
}

// A failure returns at once without undoing the earlier steps; deinit releases them.
bool PassEffect::init() {
  if (!triangle.create()) return false;
  const std::string source = effectSource(body);
  if (!program.build(kFullScreenVS, source.c_str(), name)) return false;
  return initExtra();
}

void PassEffect::deinit() {
  deinitExtra();
  program.release();
  triangle.release();
}

// preRender comes first so that passes it draws can't disturb the target, viewport and program set
// here. bindExtra finds the program current, with texture units 0 and 1 taken.
void PassEffect::render(const FrameContext& ctx) {
  preRender(ctx);
  glBindFramebuffer(GL_FRAMEBUFFER, ctx.targetFbo);
  glViewport(0, 0, ctx.width, ctx.height);
  glDisable(GL_BLEND);
  bindFrameUniforms(program, ctx, paramCount);
  bindExtra(ctx, program);
  triangle.draw();
}


}  // namespace fx
