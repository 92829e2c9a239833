// The pass effect on the real context: shader assembly, the shared main's mix,
// every frame uniform read back from the program, the header's sampling
// functions, the GL state after render, the hooks, and failed compiles.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "effects/drumprint.h"
#include "gl/log.h"
#include "fx/effect_desc.h"
#include "tests/look/look_gl.h"

namespace {

// Uses every uniform of the header, so that none is optimised away.
const char kAllUniformsBody[] = R"GLSL(
vec4 effect( vec2 uv )
{
    float s = uTime + uMix + uHasFace + uHasPerson + uPerson + uBeat + uFrame;
    for ( int i = 0; i < 32; ++i )
        s += uP[ i ];
    s += dot( uBox, vec4( 1.0 ) ) + dot( uFace, vec4( 1.0 ) ) + dot( uHead, vec3( 1.0 ) );
    s += dot( uPLum, vec3( 1.0 ) ) + dot( uFLum, vec3( 1.0 ) ) + uMax.x + uMax.y + uRes.x + uRes.y;
    s += person( uv ) + srcA( uv );
    return vec4( fract( s ) );
}
)GLSL";

// uP[0], uP[1]: a uv; uP[2] > 0.5 samples the mask instead of the source.
const char kSampleBody[] = R"GLSL(
vec4 effect( vec2 uv )
{
    vec2 at = vec2( uP[ 0 ], uP[ 1 ] );
    return uP[ 2 ] > 0.5 ? vec4( person( at ) ) : srcPM( at );
}
)GLSL";

// An effect colour outside 0..1 in two channels.
const char kConstantBody[] = R"GLSL(
vec4 effect( vec2 uv )
{
    return vec4( 1.3, 0.25, -0.5, 1.0 );
}
)GLSL";

// Never reads the mask.
const char kNoMaskBody[] = R"GLSL(
vec4 effect( vec2 uv )
{
    return srcPM( uv );
}
)GLSL";

// Shared by the sink and the test. A static inside a function lets the plain function pointer
// below reach the lines without a user argument.
std::vector<std::string>& logLines() {
  static std::vector<std::string> lines;
  return lines;
}
// Matches the sink's plain function pointer type. The line is copied into a string, so the pointer
// need not outlive the call.
void captureLog(const char* line) { logLines().emplace_back(line); }

// The GL objects of one small frame, with the record's defaults.
struct Rig {
  // The rig owns these three GL objects and releases them in its destructor, so the context must
  // still be current when it leaves scope.
  Texture input;
  Texture mask;
  RenderTarget rt;
  fx::SubjectInfo subject;
  // Ten values where the look has seven parameters, so 0.8, 0.9 and 1.0 would show up in the
  // uniforms if the count were ignored.
  float params[10] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f};
  // Points into this rig's own subject and params: edits to those reach the next render, but a
  // copied Rig would still refer to the first one's members.
  fx::FrameContext ctx;

  // The size applies to the input and the target; the mask stays 4 x 4. The fill of 51, 153, 102
  // is exactly 0.2, 0.6, 0.4 of 255, the source colour the mix cases count on.
  explicit Rig(int32_t w = 4, int32_t h = 4) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
      px[i] = 51;
      px[i + 1] = 153;
      px[i + 2] = 102;
      px[i + 3] = 255;
    }
    input.create(w, h, GL_RGBA8, false, false, px.data());
    const uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    mask.create(4, 4, GL_R8, false, false, white);
    rt.create(w, h, GL_RGBA8, false, false);
    // Must follow rt.create, because the size and framebuffer id are copied out of the target
    // here.
    ctx = look::contextFor(rt, &subject, params);
    ctx.inputTexture = input.id;
    ctx.maskTexture = mask.id;
  }
  ~Rig() {
    rt.release();
    mask.release();
    input.release();
  }
  // Counts y from the bottom and leaves the rig's framebuffer bound.
  look::V4 pixel(int32_t x, int32_t y) const {
    const std::vector<uint8_t> p = look::readPixels(rt, x, y, 1, 1);
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
  }
};

// Reads from the program object, whether or not it is current. If the name has no location, GL
// records an error and leaves the array alone, so the result is -1. The index picks a component of
// a vector (0 to 3), not an array element; elements are asked for by name, such as "uP[3]".
float uniformF(GLuint program, const char* name, int index = 0) {
  float v[4] = {-1, -1, -1, -1};
  glGetUniformfv(program, glGetUniformLocation(program, name), v);
  return v[index];
}

TEST(EffectShader, AssembledFromTheSharedParts) {
  // Pins the length of the shared main, so that an edit to its text has to be made here too. The
  // leading newline keeps it apart from a body that ends without one.
  EXPECT_EQ(std::strlen(kEffectMain), 136u);
  EXPECT_EQ(kEffectMain[0], '\n');
  const std::string header = kEffectHeader;
  EXPECT_EQ(header.front(), '\n');
  EXPECT_EQ(header.back(), '\n');

  const char* body = "vec4 effect( vec2 uv ) { return vec4( 0.0 ); }\n";
  // The order matters to GLSL: the version line comes first, and functions are declared before
  // they are used, so the header precedes the body that calls it and main comes last.
  EXPECT_EQ(effectSource(body), std::string(kGlslVersion) + kGlslPrelude + kEffectHeader + body + kEffectMain);

  // Declarations, uniforms and functions in their fixed order.
  const char* order[] = {"in vec2 vUV;", "out vec4 fragColor;", "sampler2D uIn;", "sampler2D uMask;",
                         "vec2 uMax;", "vec2 uRes;", "float uTime;", "float uMix;", "float uP[ 32 ];",
                         "vec4 uBox;", "vec3 uHead;", "vec4 uFace;", "float uHasFace;", "float uHasPerson;",
                         "float uPerson;", "float uBeat;", "float uFrame;", "vec3 uPLum;", "vec3 uFLum;",
                         "float autoLevel( float l, vec3 r )", "vec4 srcPM( vec2 uv )",
                         "vec3 srcRGB( vec2 uv )", "float srcA( vec2 uv )", "float person( vec2 uv )",
                         "float scanV( vec2 px, float amount )"};
  // Each search starts at the previous hit, so an item that exists but stands earlier in the
  // header counts as missing. The assertion stops at the first failure, since a search from npos
  // would fail for all the rest.
  size_t at = 0;
  for (const char* item : order) {
    const size_t found = header.find(item, at);
    ASSERT_NE(found, std::string::npos) << item << " missing or out of order";
    at = found;
  }
}

TEST(PassEffect, DrumprintBuildsAndRebuilds) {
  std::unique_ptr<fx::Effect> effect(createDrumprint());
  // Asked before init and with a null argument, so the answer may depend on neither the GL objects
  // nor what the argument points to.
  EXPECT_TRUE(effect->wantsSubject(nullptr));
  ASSERT_TRUE(effect->init());
  effect->deinit();
  ASSERT_TRUE(effect->init());
  effect->deinit();
  effect->deinit();  // a second release is harmless
}

TEST(PassEffect, MixClampsEffectAndAmount) {
  struct Case {
    float mix;
    look::V4 expect;
  };
  // Source (0.2, 0.6, 0.4, 1); effect (1.3, 0.25, -0.5, 1), clamped to (1, 0.25, 0, 1).
  const Case cases[] = {
      {1.5f, {1.0f, 0.25f, 0.0f, 1.0f}},
      {1.0f, {1.0f, 0.25f, 0.0f, 1.0f}},
      {0.5f, {0.6f, 0.425f, 0.2f, 1.0f}},
      {0.0f, {0.2f, 0.6f, 0.4f, 1.0f}},
      {-0.5f, {0.2f, 0.6f, 0.4f, 1.0f}},
  };
  fx::PassEffect effect(kConstantBody, kEffectDesc.name, kEffectDesc.paramCount);
  ASSERT_TRUE(effect.init());
  Rig rig;
  // The 0.5 case shows that the clamp comes before the mix: red is (0.2 + 1) / 2 = 0.6, while
  // mixing with the raw 1.3 would give 0.75. The amounts 1.5 and -0.5 must give the same as 1 and
  // 0.
  for (const Case& c : cases) {
    rig.ctx.mix = c.mix;
    effect.render(rig.ctx);
    const look::V4 got = rig.pixel(1, 1);
    // One 8-bit step, as a value such as 0.425 (108.375 of 255) cannot be stored exactly.
    const float tol = 1.0f / 255.0f;
    EXPECT_NEAR(got.x, c.expect.x, tol) << "mix " << c.mix;
    EXPECT_NEAR(got.y, c.expect.y, tol) << "mix " << c.mix;
    EXPECT_NEAR(got.z, c.expect.z, tol) << "mix " << c.mix;
    EXPECT_NEAR(got.w, c.expect.w, tol) << "mix " << c.mix;
  }
  effect.deinit();
}

TEST(PassEffect, FrameUniformsReadBack) {
  fx::PassEffect effect(kAllUniformsBody, kEffectDesc.name, kEffectDesc.paramCount);
  ASSERT_TRUE(effect.init());
  // Width and height differ so that a swapped uRes would be noticed.
  Rig rig(6, 3);
  rig.ctx.time = 12.25;
  rig.ctx.barPhase = 0.375f;
  rig.ctx.mix = 0.8f;
  rig.ctx.inputMax[0] = 0.75f;
  rig.ctx.inputMax[1] = 0.5f;
  rig.ctx.person = true;
  // The context points to this subject, so the changes here and the cleared flags further down
  // both reach render.
  fx::SubjectInfo& s = rig.subject;
  s.hasPerson = true;
  s.hasFace = true;
  const float box[4] = {0.2f, 0.15f, 0.8f, 0.95f}, face[4] = {0.4f, 0.6f, 0.55f, 0.8f};
  const float head[3] = {0.45f, 0.7f, 0.09f}, pLum[3] = {0.2f, 0.5f, 0.7f}, fLum[3] = {0.05f, 0.4f, 0.95f};
  std::memcpy(s.box, box, sizeof box);
  std::memcpy(s.face, face, sizeof face);
  std::memcpy(s.head, head, sizeof head);
  std::memcpy(s.personLuma, pLum, sizeof pLum);
  std::memcpy(s.frameLuma, fLum, sizeof fLum);

  // Leave stale values in every element first: render must zero what follows the look's seven.
  float stale[32];
  for (float& v : stale) v = 5.0f;
  // A copy of the context, so that the rig's own one keeps its ten parameters for the renders that
  // follow.
  fx::FrameContext staleCtx = rig.ctx;
  staleCtx.params = stale;
  fx::bindFrameUniforms(effect.program, staleCtx, 32);

  struct FrameCase {
    int64_t frame;
    float uFrame;
  };
  // The frame number wraps at 100000: the cases sit on both sides of the wrap, and 123456 leaves
  // 23456. Values below the wrap are whole numbers that a float holds exactly, which allows the
  // exact comparison.
  const FrameCase frames[] = {{0, 0.0f}, {99999, 99999.0f}, {100000, 0.0f}, {123456, 23456.0f}};
  const GLuint p = effect.program.id;
  for (const FrameCase& fc : frames) {
    rig.ctx.frame = fc.frame;
    effect.render(rig.ctx);
    EXPECT_EQ(uniformF(p, "uFrame"), fc.uFrame) << "frame " << fc.frame;
  }

  // The uniforms keep their values in the program, so everything read from here on comes from the
  // last render of the loop.
  GLint unit = -1;
  glGetUniformiv(p, glGetUniformLocation(p, "uIn"), &unit);
  EXPECT_EQ(unit, 0);
  glGetUniformiv(p, glGetUniformLocation(p, "uMask"), &unit);
  EXPECT_EQ(unit, 1);
  EXPECT_EQ(uniformF(p, "uMax", 0), 0.75f);
  EXPECT_EQ(uniformF(p, "uMax", 1), 0.5f);
  EXPECT_EQ(uniformF(p, "uRes", 0), 6.0f);
  EXPECT_EQ(uniformF(p, "uRes", 1), 3.0f);
  EXPECT_EQ(uniformF(p, "uTime"), 12.25f);
  EXPECT_EQ(uniformF(p, "uMix"), 0.8f);
  EXPECT_EQ(uniformF(p, "uBeat"), 0.375f);
  EXPECT_EQ(uniformF(p, "uPerson"), 1.0f);
  EXPECT_EQ(uniformF(p, "uHasPerson"), 1.0f);
  EXPECT_EQ(uniformF(p, "uHasFace"), 1.0f);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(uniformF(p, "uBox", i), box[i]);
    EXPECT_EQ(uniformF(p, "uFace", i), face[i]);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(uniformF(p, "uHead", i), head[i]);
    EXPECT_EQ(uniformF(p, "uPLum", i), pLum[i]);
    EXPECT_EQ(uniformF(p, "uFLum", i), fLum[i]);
  }
  for (int i = 0; i < 32; ++i) {
    const std::string name = "uP[" + std::to_string(i) + "]";
    EXPECT_EQ(uniformF(p, name.c_str()), i < 7 ? rig.params[i] : 0.0f) << name;
  }

  // The three flags were 1 after the previous render; reading 0 now proves that they are written
  // again for each frame and not just when set.
  rig.ctx.person = false;
  s.hasPerson = false;
  s.hasFace = false;
  effect.render(rig.ctx);
  EXPECT_EQ(uniformF(p, "uPerson"), 0.0f);
  EXPECT_EQ(uniformF(p, "uHasPerson"), 0.0f);
  EXPECT_EQ(uniformF(p, "uHasFace"), 0.0f);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  effect.deinit();
}

TEST(PassEffect, ParameterCountBoundsTheUpload) {
  fx::PassEffect effect(kAllUniformsBody, kEffectDesc.name, kEffectDesc.paramCount);
  ASSERT_TRUE(effect.init());
  Rig rig;
  float many[40];
  // Distinct and non-zero, so that both a shifted upload and a wrongly cleared element can be told
  // from a correct one.
  for (int i = 0; i < 40; ++i) many[i] = static_cast<float>(i + 1);
  fx::FrameContext ctx = rig.ctx;
  ctx.params = many;
  const GLuint p = effect.program.id;
  struct Case {
    int32_t count;
    int32_t nonZero;
  };
  // The count is held to 0..32, the size of uP: 40 uploads 32 values and -3 uploads none. The
  // cases share one program, so order matters: after 32 has filled the array, 7 must leave 1 to 7
  // in place and turn uP[7] from 8 to 0.
  const Case cases[] = {{40, 32}, {32, 32}, {7, 7}, {0, 0}, {-3, 0}};
  for (const Case& c : cases) {
    fx::bindFrameUniforms(effect.program, ctx, c.count);
    for (int i = 0; i < 32; ++i) {
      const std::string name = "uP[" + std::to_string(i) + "]";
      EXPECT_EQ(uniformF(p, name.c_str()), i < c.nonZero ? many[i] : 0.0f) << "count " << c.count << ", " << name;
    }
  }
  effect.deinit();
}

// Answers -1 for the hidden names, as a driver that does not list them would.
struct HiddenUniformSpy {
  // Static because a GL entry point has no room for an object pointer, so one spy of this kind can
  // be active at a time.
  static inline std::vector<std::string> hidden;
  static inline PFNGLGETUNIFORMLOCATIONPROC real = nullptr;
  static GLint GLAPIENTRY call(GLuint program, const GLchar* name) {
    // Whole names are compared, so hiding "uP[0]" still lets "uP" through; GL gives both names the
    // same location.
    for (const std::string& h : hidden) {
      if (h == name) return -1;
    }
    return real(program, name);
  }
  explicit HiddenUniformSpy(std::vector<std::string> names) {
    hidden = std::move(names);
    // GLEW's glGetUniformLocation is a macro for this pointer, so replacing it diverts calls made
    // through GLEW. The real function must be saved first, or the replacement would end up calling
    // itself.
    real = __glewGetUniformLocation;
    __glewGetUniformLocation = &call;
  }
  ~HiddenUniformSpy() { __glewGetUniformLocation = real; }
};

TEST(PassEffect, ParameterArrayFallsBackToItsPlainName) {
  struct Case {
    std::vector<std::string> hidden;
    bool uploaded;
  };
  const Case cases[] = {{{"uP[0]"}, true}, {{"uP[0]", "uP"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden.size() == 1 ? "uP[0] hidden" : "uP[0] and uP hidden");
    fx::PassEffect effect(kAllUniformsBody, kEffectDesc.name, kEffectDesc.paramCount);
    ASSERT_TRUE(effect.init());
    Rig rig;
    const GLuint p = effect.program.id;
    float fives[32];
    for (float& v : fives) v = 5.0f;
    // glUniform1fv writes to the current program. The fives tell an array that was left alone from
    // one that was zeroed: with both names hidden, all 32 must survive.
    glUseProgram(p);
    glUniform1fv(glGetUniformLocation(p, "uP[0]"), 32, fives);
    {
      // Covers the render alone. Init has already run, so the name has to be looked up while
      // rendering, and the spy is gone before uniformF needs real locations.
      HiddenUniformSpy spy(c.hidden);
      effect.render(rig.ctx);
    }
    for (int i = 0; i < 32; ++i) {
      const std::string name = "uP[" + std::to_string(i) + "]";
      const float expected = !c.uploaded ? 5.0f : i < 7 ? rig.params[i] : 0.0f;
      EXPECT_EQ(uniformF(p, name.c_str()), expected) << name;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    effect.deinit();
  }
}

TEST(PassEffect, SourceAndMaskSampling) {
  fx::PassEffect effect(kSampleBody, kEffectDesc.name, kEffectDesc.paramCount);
  ASSERT_TRUE(effect.init());
  Rig rig(2, 2);
  // Input 8 x 8, texel (i, j) = (32 i, 32 j, 7, 255); mask 4 x 4, texel (i, j) = 16 (i + 4 j).
  std::vector<uint8_t> in(8 * 8 * 4), mk(4 * 4);
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) {
      uint8_t* t = &in[static_cast<size_t>(j * 8 + i) * 4];
      // The largest value is 32 x 7 = 224, which fits a byte. Red gives the column and green the
      // row, so a result names the texel that was hit.
      t[0] = static_cast<uint8_t>(32 * i);
      t[1] = static_cast<uint8_t>(32 * j);
      t[2] = 7;
      t[3] = 255;
    }
  }
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) mk[static_cast<size_t>(j * 4 + i)] = static_cast<uint8_t>(16 * (i + 4 * j));
  }
  Texture input, mask;
  input.create(8, 8, GL_RGBA8, false, false, in.data());
  mask.create(4, 4, GL_R8, false, false, mk.data());
  // The context holds bare ids: the rig keeps owning its first two textures, and the local pair is
  // released by hand at the end.
  rig.ctx.inputTexture = input.id;
  rig.ctx.maskTexture = mask.id;
  // For u = 1.2 the clamp gives 1, the scale 0.5625, and times 8 that is 4.5: texel 4, red 128.
  // For v = 0.6, 0.6 x 0.8125 x 8 = 3.9: texel 3, green 96. The mask at 0.6 is read at 2.4 of 4,
  // texel (2, 2), or 16 x (2 + 8) = 160; scaling by uMax first would land on texel (1, 1), or 80.
  rig.ctx.inputMax[0] = 0.5625f;  // lands mid-texel: 4.5 of 8
  rig.ctx.inputMax[1] = 0.8125f;  // 6.5 of 8

  struct Case {
    const char* what;
    float u, v;
    // The mask value is spread over all four channels by the body, so g repeats r in these cases.
    bool mask;
    int r, g;  // expected bytes: texel colour, or the mask value in red
  };
  const Case cases[] = {
      {"srcPM clamps, then scales by uMax", 1.2f, -0.1f, false, 128, 0},
      {"srcPM inside the used part", 0.5f, 0.6f, false, 64, 96},
      {"srcPM at the used part's corner", 1.0f, 1.0f, false, 128, 192},
      {"person ignores uMax", 0.6f, 0.6f, true, 160, 160},
      {"person clamps", 1.3f, -0.2f, true, 48, 48},
      {"person near the top-left", 0.1f, 0.9f, true, 192, 192},
  };
  for (const Case& c : cases) {
    // Written in place, since the context already points to this array. The body ignores its own
    // uv, so any pixel of the target carries the result.
    rig.params[0] = c.u;
    rig.params[1] = c.v;
    rig.params[2] = c.mask ? 1.0f : 0.0f;
    effect.render(rig.ctx);
    const std::vector<uint8_t> px = look::readPixels(rig.rt, 0, 0, 1, 1);
    EXPECT_NEAR(px[0], c.r, 1) << c.what;
    EXPECT_NEAR(px[1], c.g, 1) << c.what;
  }
  mask.release();
  input.release();
  effect.deinit();
}

// Counts glUniform1i calls on the real driver.
struct Uniform1iSpy {
  // Kept across spies because it is static; the constructor clears it so that each case counts
  // from zero.
  static inline std::vector<GLint> locations;
  static inline PFNGLUNIFORM1IPROC real = nullptr;
  static void GLAPIENTRY call(GLint location, GLint value) {
    locations.push_back(location);
    // Passing the call on keeps the sampler units set, so the draw under observation is a normal
    // one.
    real(location, value);
  }
  Uniform1iSpy() {
    locations.clear();
    real = __glewUniform1i;
    __glewUniform1i = &call;
  }
  ~Uniform1iSpy() { __glewUniform1i = real; }
};

TEST(PassEffect, StateAfterRender) {
  struct Case {
    const char* what;
    const char* body;  // null: the print look
    size_t unitUniforms;
  };
  const Case cases[] = {
      {"the print look", nullptr, 2},
      {"a body without the mask", kNoMaskBody, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cast gives both arms of the conditional the same pointer type. It is unchecked and
    // relies on the print look being a pass effect.
    std::unique_ptr<fx::PassEffect> effect(c.body ? new fx::PassEffect(c.body, kEffectDesc.name, kEffectDesc.paramCount)
                                                  : static_cast<fx::PassEffect*>(createDrumprint()));
    ASSERT_TRUE(effect->init());
    Rig rig(8, 8);
    // Start from state that differs from what render needs: blending on, another framebuffer and a
    // 1 x 1 viewport. The checks below then prove that render sets each of them itself.
    glEnable(GL_BLEND);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, 1, 1);
    {
      Uniform1iSpy spy;
      effect->render(rig.ctx);
      // Only the sampler uniforms are integers: uIn, and uMask when the body reads it.
      EXPECT_EQ(spy.locations.size(), c.unitUniforms);
      // GL silently ignores location -1, so a call for an absent sampler would otherwise go
      // unnoticed.
      for (GLint loc : spy.locations) EXPECT_GE(loc, 0);
    }
    // A sampler the body does not use is not active in the linked program and has no location. The
    // mask texture is still expected on unit 1 in both cases.
    EXPECT_EQ(effect->program.uniform("uMask") >= 0, c.unitUniforms == 2);

    GLint v = 0;
    // Has to be read before the switch to unit 0 below: render leaves unit 1 active, and the
    // binding query answers for the active unit.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &v);
    EXPECT_EQ(v, GL_TEXTURE1);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &v);
    EXPECT_EQ(static_cast<GLuint>(v), rig.mask.id);
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &v);
    EXPECT_EQ(static_cast<GLuint>(v), rig.input.id);
    glGetIntegerv(GL_CURRENT_PROGRAM, &v);
    EXPECT_EQ(static_cast<GLuint>(v), effect->program.id);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &v);
    EXPECT_EQ(static_cast<GLuint>(v), rig.rt.fbo);
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 8);
    EXPECT_EQ(viewport[3], 8);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    resetGLState();
    effect->deinit();
  }
}

// Records the hooks in the order the pass effect calls them.
class HookedEffect : public fx::PassEffect {
 public:
  HookedEffect() : fx::PassEffect(kConstantBody, kEffectDesc.name, kEffectDesc.paramCount) {}
  bool initExtra() override {
    calls += "initExtra ";
    return extraOk;
  }
  // A non-zero id shows that the hook runs while the program still exists.
  void deinitExtra() override { calls += program.id ? "deinitExtra(built) " : "deinitExtra "; }
  void preRender(const fx::FrameContext&) override { calls += "preRender "; }
  // Logs "(bound)" when the program is current and uMix already holds this frame's value, so a
  // hook may set uniforms on top of the frame's own.
  void bindExtra(const fx::FrameContext& ctx, ShaderProgram& p) override {
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    float mix = -1.0f;
    glGetUniformfv(p.id, p.uniform("uMix"), &mix);
    calls += (static_cast<GLuint>(current) == p.id && mix == ctx.mix) ? "bindExtra(bound) " : "bindExtra ";
  }
  std::string calls;
  bool extraOk = true;
};

TEST(PassEffect, HooksRunInOrder) {
  HookedEffect effect;
  ASSERT_TRUE(effect.init());
  Rig rig;
  rig.ctx.mix = 0.25f;
  effect.render(rig.ctx);
  effect.deinit();
  // Comparing the whole string checks the order and also that each hook ran exactly once.
  EXPECT_EQ(effect.calls, "initExtra preRender bindExtra(bound) deinitExtra(built) ");

  HookedEffect failing;
  // Makes initExtra report failure after the shader itself has built; init must pass that on, and
  // deinit is still called afterwards.
  failing.extraOk = false;
  EXPECT_FALSE(failing.init());
  failing.deinit();
}

TEST(PassEffect, FailedCompileNamesTheEffect) {
  const char* bodies[] = {
      "vec4 effect( vec2 uv ) { return not glsl; }\n",
      "vec4 notTheEffect( vec2 uv ) { return vec4( 1.0 ); }\n",
  };
  fx::pumpLog();  // this thread is the host thread: lines arrive at once
  fx::setLogSink(&captureLog);
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // Cleared for each body, so that the first line belongs to this compile. The second body is
    // valid by itself and fails because the shared main calls an effect function that nobody
    // defines.
    logLines().clear();
    fx::PassEffect effect(body, kEffectDesc.name, kEffectDesc.paramCount);
    EXPECT_FALSE(effect.init());
    EXPECT_EQ(effect.program.id, 0u);
    // An assertion, because the next lines index the first element.
    ASSERT_FALSE(logLines().empty());
    const std::string expected = std::string("shader '") + kEffectDesc.name + "' (fs) failed: ";
    // Just the prefix is compared, as the text after it is the driver's own message.
    EXPECT_EQ(logLines()[0].compare(0, expected.size(), expected), 0) << logLines()[0];
    effect.deinit();
  }
  fx::setLogSink(nullptr);
}

}  // namespace
