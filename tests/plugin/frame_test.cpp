// The frame road as a host drives it: pass-through and effect, the resume hook,
// frame numbers, the plugin clock, tempo, the subject analyser's wiring, the GL
// state handed back, and a GL set-up that fails.
#include <cmath>
#include <cstring>
#include <limits>

#include "tests/plugin/plugin_fixture.h"

namespace {

using namespace ffgl;

const float kJustAbovePassThrough = std::nextafter(0.002f, 1.0f);

TEST_F(PluginTest, PassThroughShowsTheUsedCornerStretchedOverTheViewport) {
  // 40 x 20 used of 64 x 32, drawn into 80 x 40: every output pixel is texel (x/2, y/2).
  FFInstanceID id = instantiate(80, 40);
  ASSERT_TRUE(setParam(id, kMix, 0.002f));
  ASSERT_TRUE(process(id));
  EXPECT_EQ(probe(id).path, kQevPathPassThrough);
  const std::vector<uint8_t> pixels = target.read();
  int wrong = 0;
  for (int32_t y = 0; y < 40; ++y) {
    for (int32_t x = 0; x < 80; ++x) {
      uint8_t want[4];
      HostInput::texel(x / 2, y / 2, want);
      if (std::memcmp(&pixels[(static_cast<size_t>(y) * 80 + x) * 4], want, 4) != 0 && ++wrong < 5) {
        ADD_FAILURE() << "pixel " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(PluginTest, EffectJustAbovePassThroughAndResumeHookOnce) {
  FFInstanceID id = instantiate(80, 40);
  struct Step {
    float mix;
    int32_t path;
    int32_t resumes;  // resume hook calls so far
  };
  // The first frame was never bypassed: no resume. Then each return from
  // pass-through frames resumes exactly once.
  const Step steps[] = {
      {1.0f, kQevPathEffect, 0},
      {0.002f, kQevPathPassThrough, 0},
      {0.0f, kQevPathPassThrough, 0},
      {kJustAbovePassThrough, kQevPathEffect, 1},
      {kJustAbovePassThrough, kQevPathEffect, 1},
      {0.5f, kQevPathEffect, 1},
      {0.001f, kQevPathPassThrough, 1},
      {1.0f, kQevPathEffect, 2},
  };
  std::vector<uint8_t> passThrough, effect;
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    ASSERT_TRUE(setParam(id, kMix, steps[i].mix));
    ASSERT_TRUE(process(id));
    const QevFrameProbe p = probe(id);
    EXPECT_EQ(p.path, steps[i].path);
    EXPECT_EQ(p.resumeCount, steps[i].resumes);
    EXPECT_EQ(p.mix, steps[i].mix);
    if (i == 2) passThrough = target.read();
    if (i == 7) effect = target.read();
  }
  EXPECT_NE(passThrough, effect);  // at full mix the effect draws something else than the copy
}

TEST_F(PluginTest, FrameNumbersCountDrawnFramesOnBothPaths) {
  FFInstanceID id = instantiate(80, 40);
  ffgl::TextureInfo noHandle = input.info;
  noHandle.Handle = 0;
  enum Kind { kPass, kEffect, kNoInput, kZeroViewport };
  struct Step {
    Kind kind;
    bool drawn;
    int64_t frame;  // the drawn frame's number
    int64_t count;  // frames counted afterwards
  };
  const Step steps[] = {
      {kEffect, true, 0, 1},        {kPass, true, 1, 2},   {kNoInput, false, 1, 2},
      {kZeroViewport, false, 1, 2}, {kEffect, true, 2, 3}, {kPass, true, 3, 4},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    ASSERT_TRUE(setParam(id, kMix, s.kind == kPass ? 0.0f : 1.0f));
    ASSERT_TRUE(host().resize(id, Viewport{0, 0, s.kind == kZeroViewport ? 0u : 80u, 40}));
    const bool drawn = s.kind == kNoInput ? host().process(id, noHandle, target.fbo) : process(id);
    EXPECT_EQ(drawn, s.drawn);
    const QevFrameProbe p = probe(id);
    EXPECT_EQ(p.frame, s.frame);
    EXPECT_EQ(p.frameCount, s.count);
  }
}

TEST_F(PluginTest, ClockRules) {
  FFInstanceID id = instantiate(80, 40);
  struct Step {
    double clock;
    bool zeroViewport;
    bool drawn;
    double deltaTime;  // of the drawn frame
    double time;       // effect time of the drawn frame
  };
  // Binary fractions, so that every difference is exact.
  const Step steps[] = {
      {10.0, false, true, 1.0 / 60.0, 0.0},  // first frame
      {10.125, false, true, 0.125, 0.125},
      {10.125, false, true, 0.0, 0.125},     // same clock value
      {10.625, false, true, 0.25, 0.625},    // a slow frame: delta capped
      {13.625, false, true, 0.25, 0.0},      // 3 s pause: effect time restarts
      {13.75, true, false, 0.0, 0.0},        // refused for the viewport, but the clock moved
      {13.875, false, true, 0.125, 0.25},    // delta from the refused frame's clock
      {14.875, false, true, 0.25, 1.25},     // exactly 1 s is not a pause
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    setClock(s.clock);
    ASSERT_TRUE(host().resize(id, Viewport{0, 0, 80, s.zeroViewport ? 0u : 40u}));
    EXPECT_EQ(process(id), s.drawn);
    if (!s.drawn) continue;
    const QevFrameProbe p = probe(id);
    EXPECT_NEAR(p.deltaTime, s.deltaTime, 1e-9);
    EXPECT_NEAR(p.time, s.time, 1e-9);
    EXPECT_EQ(p.clock, s.clock);
    // The analyser gets the clock itself, not the effect time.
    EXPECT_EQ(p.subjectTime, s.clock);
    EXPECT_NEAR(p.subjectDeltaTime, s.deltaTime, 1e-9);
  }
}

TEST_F(PluginTest, SetBeatInfoRules) {
  FFInstanceID id = instantiate(80, 40);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Step {
    float bpm, phase;
    float storedBpm, storedPhase;  // carried over from the step before when refused
  };
  const Step steps[] = {
      {0.0f, 2.25f, 120.0f, 0.25f},      // bpm 0 kept at the default, phase wrapped
      {1000.0f, 0.5f, 120.0f, 0.5f},     // bpm 1000 kept
      {140.0f, -0.25f, 140.0f, 0.75f},   // a negative phase wraps upwards
      {nan, inf, 140.0f, 0.75f},         // non-finite: both kept
      {-5.0f, 2e6f, 140.0f, 0.75f},      // negative bpm, huge phase: both kept
      {inf, -nan, 140.0f, 0.75f},
      {999.5f, 999999.5f, 999.5f, 0.5f},
      {60.0f, -1e-9f, 60.0f, 0.0f},      // phase - floor(phase) rounds to 1: stored as 0
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    ASSERT_TRUE(host().setBeatInfo(id, steps[i].bpm, steps[i].phase));
    ASSERT_TRUE(process(id));
    const QevFrameProbe p = probe(id);
    EXPECT_EQ(p.bpm, steps[i].storedBpm);
    EXPECT_EQ(p.barPhase, steps[i].storedPhase);
  }
}

TEST_F(PluginTest, FrameContextFromTheHostsFrame) {
  FFInstanceID id = instantiate(80, 40);
  ASSERT_TRUE(host().resize(id, Viewport{7, 9, 72, 36}));  // x and y are never used
  ASSERT_TRUE(setParam(id, kMix, 0.75f));
  ASSERT_TRUE(process(id));
  const QevFrameProbe p = probe(id);
  EXPECT_EQ(p.width, 72);
  EXPECT_EQ(p.height, 36);
  EXPECT_EQ(p.inputTexture, input.texture);
  EXPECT_EQ(p.inputMax[0], 40.0f / 64.0f);
  EXPECT_EQ(p.inputMax[1], 20.0f / 32.0f);
  EXPECT_EQ(p.targetFbo, target.fbo);
  EXPECT_EQ(p.mix, 0.75f);
  EXPECT_TRUE(p.subjectIsCurrent);
  EXPECT_TRUE(p.paramsAreValues);
}

TEST_F(PluginTest, SubjectAnalyserWiring) {
  struct Case {
    float person;  // the "Person" parameter
    int32_t mode;  // rounded, halves away from zero
    bool isPerson;
  };
  const Case cases[] = {
      {0.0f, 0, true}, {0.49f, 0, true}, {0.5f, 1, true}, {1.49f, 1, true},
      {2.4f, 2, true}, {2.5f, 3, false}, {3.0f, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Person " + std::to_string(c.person));
    FFInstanceID id = instantiate(80, 40);
    ASSERT_TRUE(setParam(id, kPerson, c.person));
    ASSERT_TRUE(setParam(id, kEdgeSoft, 0.375f));
    ASSERT_TRUE(setParam(id, kMix, 0.0f));
    ASSERT_TRUE(process(id));
    EXPECT_EQ(probe(id).subjectCalls, 0);  // pass-through frames skip the analyser
    ASSERT_TRUE(setParam(id, kMix, 1.0f));
    ASSERT_TRUE(process(id));
    const QevFrameProbe p = probe(id);
    EXPECT_EQ(p.subjectCalls, 1);
    EXPECT_EQ(p.subjectMode, c.mode);
    EXPECT_EQ(p.subjectEdgeSoft, 0.375f);
    EXPECT_FALSE(p.subjectFaceRequest);
    EXPECT_EQ(p.person != 0, c.isPerson);
    // The analyser's mask when it has one, else the plugin's own white mask: one
    // white texture per instance.
    ASSERT_NE(p.subjectFallbackMask, 0u);
    EXPECT_EQ(p.maskTexture, p.subjectMaskTexture ? p.subjectMaskTexture : p.subjectFallbackMask);
    EXPECT_EQ(p.subjectFallbackMask, p.whiteMask);
    if (c.mode == 3) {
      EXPECT_EQ(p.subjectMaskTexture, 0u);
      EXPECT_EQ(p.maskTexture, p.subjectFallbackMask);
    }
    host().deinstantiate(id);
    forget(id);
  }
}

// Reads back what hosts check after process OpenGL.
void expectCleanGLState(GLuint hostFbo) {
  GLint v = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &v);
  EXPECT_EQ(v, 0) << "program";
  glGetIntegerv(GL_ACTIVE_TEXTURE, &v);
  EXPECT_EQ(v, GL_TEXTURE0) << "active texture unit";
  GLint units = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  for (GLint u = 0; u < units; ++u) {
    glActiveTexture(GL_TEXTURE0 + u);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &v);
    EXPECT_EQ(v, 0) << "texture on unit " << u;
  }
  glActiveTexture(GL_TEXTURE0);
  const GLenum bindings[] = {GL_ARRAY_BUFFER_BINDING, GL_PIXEL_PACK_BUFFER_BINDING, GL_PIXEL_UNPACK_BUFFER_BINDING,
                             GL_VERTEX_ARRAY_BINDING};
  for (GLenum b : bindings) {
    glGetIntegerv(b, &v);
    EXPECT_EQ(v, 0) << "binding 0x" << std::hex << b;
  }
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
  const GLenum blend[][2] = {{GL_BLEND_EQUATION_RGB, GL_FUNC_ADD}, {GL_BLEND_EQUATION_ALPHA, GL_FUNC_ADD},
                             {GL_BLEND_SRC_RGB, GL_ONE},          {GL_BLEND_SRC_ALPHA, GL_ONE},
                             {GL_BLEND_DST_RGB, GL_ZERO},         {GL_BLEND_DST_ALPHA, GL_ZERO}};
  for (const auto& b : blend) {
    glGetIntegerv(b[0], &v);
    EXPECT_EQ(v, static_cast<GLint>(b[1])) << "blend state 0x" << std::hex << b[0];
  }
  GLboolean mask[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
  glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  for (GLboolean m : mask) EXPECT_TRUE(m);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &v);
  EXPECT_EQ(v, static_cast<GLint>(hostFbo));
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &v);
  EXPECT_EQ(v, static_cast<GLint>(hostFbo));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(PluginTest, GLStateAfterEveryFrame) {
  FFInstanceID id = instantiate(80, 40);
  expectCleanGLState(0);  // after instantiation too, with nothing bound by us
  struct Case {
    const char* what;
    float mix;
    float person;
  };
  const Case cases[] = {
      {"effect, Auto", 1.0f, 0.0f},      {"effect, Whole Frame", 1.0f, 3.0f},
      {"pass-through", 0.0f, 0.0f},      {"effect, Input Alpha", 0.5f, 2.0f},
      {"effect, AI Person", 1.0f, 1.0f}, {"pass-through again", 0.002f, 1.0f},
  };
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(setParam(id, kMix, c.mix));
    ASSERT_TRUE(setParam(id, kPerson, c.person));
    // A host that left its own state behind.
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, input.texture);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    for (int frame = 0; frame < 3; ++frame) {
      ASSERT_TRUE(process(id));
      expectCleanGLState(target.fbo);
    }
  }
  glDeleteBuffers(1, &buffer);
}

// Set-up draws every program once (so that the driver compiles them there, not
// on the first frames), into targets of its own: the host's framebuffer bindings,
// read and draw apart, and its viewport come back as they were, and the rest of
// the state as after a frame, whatever the host left set.
TEST_F(PluginTest, GLStateAfterInstantiation) {
  HostTarget other;
  other.create(16, 16);
  for (const ffgl::Viewport& vp : {ffgl::Viewport{0, 0, 80, 40}, ffgl::Viewport{0, 0, 64, 64}}) {
    SCOPED_TRACE(std::to_string(vp.width) + "x" + std::to_string(vp.height));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.fbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, other.fbo);
    glViewport(3, 5, 7, 9);
    glEnable(GL_BLEND);
    glEnable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, input.texture);
    FFInstanceID id = host().instantiate(vp);
    ASSERT_NE(id, nullptr);
    live.push_back(id);
    GLint read = -1, viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(static_cast<GLuint>(read), other.fbo);
    EXPECT_EQ(viewport[0], 3);
    EXPECT_EQ(viewport[1], 5);
    EXPECT_EQ(viewport[2], 7);
    EXPECT_EQ(viewport[3], 9);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
    expectCleanGLState(target.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  other.release();
}

TEST_F(PluginTest, GLInitFailureIsLoggedOnceAndRefused) {
  struct Case {
    int32_t step;
    const char* before;  // the toolkit's own line that comes first
  };
  const Case cases[] = {{1, "shader 'copy' (fs) failed:"}, {2, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE("failing step " + std::to_string(c.step));
    capturedLog().clear();
    int32_t step = c.step;
    ASSERT_EQ(seam()(kQevTestFailInit, nullptr, &step), kSuccess);
    const Viewport viewport{0, 0, 80, 40};
    const FFMixed r = host().call(kInstantiateGL, mixedPointer(&viewport));
    EXPECT_EQ(r.UIntValue, kFailure);
    EXPECT_EQ(countLogLines("Qev FX Drumprint: GL init failed"), 1);
    if (c.before) {
      ASSERT_GE(capturedLog().size(), 2u);
      EXPECT_EQ(capturedLog()[0].rfind(c.before, 0), 0u) << capturedLog()[0];
      EXPECT_EQ(capturedLog().back(), "Qev FX Drumprint: GL init failed");
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  // Set-up works again once nothing fails; the failed instances left no trace.
  int32_t none = 0;
  seam()(kQevTestFailInit, nullptr, &none);
  capturedLog().clear();
  FFInstanceID id = instantiate(80, 40);
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(process(id));
  EXPECT_TRUE(capturedLog().empty());
}

}  // namespace
