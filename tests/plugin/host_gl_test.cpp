// What the host's GL context brings into a frame and what the plugin leaves in
// it: state the host left set must not spoil the drawn pixels; texture and
// framebuffer names that are not usable refuse the frame cleanly; a failed GL
// set-up and a de-instantiation leave none of the plugin's GL objects alive.
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "tests/plugin/plugin_fixture.h"

namespace {

using namespace ffgl;

// A 2D texture of the given size and format, its texels undefined, sampled nearest.
GLuint makeTexture(GLenum internalFormat, GLenum format, GLenum type, int32_t w, int32_t h) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), w, h, 0, format, type, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

// A host framebuffer with a depth-stencil buffer, so that the host's depth and
// stencil tests have something to reject fragments with.
struct DepthHostTarget {
  GLuint texture = 0;
  GLuint depth = 0;
  GLuint fbo = 0;
  int32_t width = 0;
  int32_t height = 0;

  void create(int32_t w, int32_t h, GLenum colourFormat) {
    width = w;
    height = h;
    texture = makeTexture(colourFormat, GL_RGBA, GL_UNSIGNED_BYTE, w, h);
    glGenRenderbuffers(1, &depth);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  void release() {
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &depth);
    glDeleteTextures(1, &texture);
    fbo = depth = texture = 0;
  }
  // Every byte 77, depth 0 (nearest) and stencil 0, with the host's state clean.
  void clear() const {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glClearColor(77.0f / 255.0f, 77.0f / 255.0f, 77.0f / 255.0f, 77.0f / 255.0f);
    glClearDepth(0.0);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClearDepth(1.0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  std::vector<uint8_t> read() const {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return pixels;
  }
};

size_t differingBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

TEST_F(PluginTest, HostGLStateLeftSetDoesNotSpoilTheFrame) {
  GLuint sampler = 0;
  glGenSamplers(1, &sampler);
  glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_REPEAT);
  struct Case {
    const char* what;
    GLenum colourFormat;
    std::function<void()> set;    // what the host leaves set when it calls
    std::function<void()> unset;  // back to GL's defaults, before the read-back
  };
  const Case cases[] = {
      {"a 10x10 scissor", GL_RGBA8,
       [] {
         glEnable(GL_SCISSOR_TEST);
         glScissor(0, 0, 10, 10);
       },
       [] { glDisable(GL_SCISSOR_TEST); }},
      {"green masked off", GL_RGBA8, [] { glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE); },
       [] { glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE); }},
      {"scissor and green mask together", GL_RGBA8,
       [] {
         glEnable(GL_SCISSOR_TEST);
         glScissor(0, 0, 10, 10);
         glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE);
       },
       [] {
         glDisable(GL_SCISSOR_TEST);
         glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
       }},
      {"depth test that passes nothing", GL_RGBA8,
       [] {
         glEnable(GL_DEPTH_TEST);
         glDepthFunc(GL_NEVER);
       },
       [] {
         glDisable(GL_DEPTH_TEST);
         glDepthFunc(GL_LESS);
       }},
      {"stencil test that passes nothing", GL_RGBA8,
       [] {
         glEnable(GL_STENCIL_TEST);
         glStencilFunc(GL_NEVER, 1, 0xff);
       },
       [] {
         glDisable(GL_STENCIL_TEST);
         glStencilFunc(GL_ALWAYS, 0, 0xff);
       }},
      {"blending that keeps the target", GL_RGBA8,
       [] {
         glEnable(GL_BLEND);
         glBlendFunc(GL_ZERO, GL_ONE);
       },
       [] {
         glDisable(GL_BLEND);
         glBlendFunc(GL_ONE, GL_ZERO);
       }},
      {"sRGB encoding on an sRGB target", GL_SRGB8_ALPHA8, [] { glEnable(GL_FRAMEBUFFER_SRGB); },
       [] { glDisable(GL_FRAMEBUFFER_SRGB); }},
      {"rasteriser discard", GL_RGBA8, [] { glEnable(GL_RASTERIZER_DISCARD); },
       [] { glDisable(GL_RASTERIZER_DISCARD); }},
      {"both faces culled", GL_RGBA8,
       [] {
         glEnable(GL_CULL_FACE);
         glCullFace(GL_FRONT_AND_BACK);
       },
       [] {
         glDisable(GL_CULL_FACE);
         glCullFace(GL_BACK);
       }},
      {"wireframe polygons", GL_RGBA8, [] { glPolygonMode(GL_FRONT_AND_BACK, GL_LINE); },
       [] { glPolygonMode(GL_FRONT_AND_BACK, GL_FILL); }},
      {"a logic op that clears", GL_RGBA8,
       [] {
         glEnable(GL_COLOR_LOGIC_OP);
         glLogicOp(GL_CLEAR);
       },
       [] {
         glDisable(GL_COLOR_LOGIC_OP);
         glLogicOp(GL_COPY);
       }},
      {"a nearest sampler object on unit 0", GL_RGBA8, [sampler] { glBindSampler(0, sampler); },
       [] { glBindSampler(0, 0); }},
  };
  // Linear filtering, so that a sampler object that forces nearest shows.
  input.release();
  input.create(40, 20, 64, 32, GL_LINEAR);
  setClock(3.0);  // the same effect time and a zero step on every frame
  FFInstanceID id = instantiate(80, 40);
  // Whole Frame: no worker, so two frames of the effect are the same frame.
  ASSERT_TRUE(setParam(id, kPerson, 3.0f));
  const struct {
    const char* what;
    float mix;
  } paths[] = {{"pass-through", 0.0f}, {"effect", 1.0f}};
  for (const Case& c : cases) {
    DepthHostTarget sheet;
    sheet.create(80, 40, c.colourFormat);
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(c.what) + ", " + path.what);
      ASSERT_TRUE(setParam(id, kMix, path.mix));
      sheet.clear();
      ASSERT_TRUE(host().process(id, input.info, sheet.fbo));
      const std::vector<uint8_t> clean = sheet.read();
      sheet.clear();
      c.set();
      const bool drawn = host().process(id, input.info, sheet.fbo);
      c.unset();
      EXPECT_TRUE(drawn);
      const std::vector<uint8_t> got = sheet.read();
      EXPECT_EQ(differingBytes(got, clean), 0u) << "of " << got.size() << " bytes";
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    sheet.release();
  }
  glDeleteSamplers(1, &sampler);
}

// A framebuffer with `texture` (if any) as colour attachment 0 and `depth` (if
// any) as its depth-stencil attachment.
GLuint makeFramebuffer(GLuint texture, GLuint depth) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  if (texture) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  if (depth) glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return fbo;
}

// Every texel of an RGBA8UI texture, as bytes.
std::vector<uint8_t> readIntegerTexture(GLuint texture, int32_t w, int32_t h) {
  std::vector<uint8_t> texels(static_cast<size_t>(w) * h * 4);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, texels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return texels;
}

// Input textures and host framebuffers a frame cannot be drawn with, through
// plugMain: names that are not (or no longer) objects, a texture of another
// target, and what GL itself leaves undefined or refuses to draw into (an integer
// input, an incomplete target, a target without a normalised colour image, a
// target whose colour image is the input). Each is refused with the failure code,
// draws nothing, reaches neither the clock nor the analyser, leaves no GL error
// and gives the host's bindings back; the next usable frame draws as before. An
// input without storage is merely odd: GL samples it as opaque black, so it draws.
TEST_F(PluginTest, UnusableHostGLNamesRefuseTheFrame) {
  GLuint deletedTexture = makeTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 64, 32);
  glDeleteTextures(1, &deletedTexture);
  GLuint volume = 0;
  glGenTextures(1, &volume);
  glBindTexture(GL_TEXTURE_3D, volume);
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 64, 32, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_3D, 0);
  GLuint deletedFbo = makeFramebuffer(0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, deletedFbo);  // a name becomes an object when first bound
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &deletedFbo);
  GLuint emptyFbo = makeFramebuffer(0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, emptyFbo);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  GLuint depth = 0;
  glGenRenderbuffers(1, &depth);
  glBindRenderbuffer(GL_RENDERBUFFER, depth);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 80, 40);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  const GLuint depthOnlyFbo = makeFramebuffer(0, depth);
  const GLuint integerColour = makeTexture(GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 80, 40);
  const GLuint integerFbo = makeFramebuffer(integerColour, 0);
  const GLuint integerInput = makeTexture(GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 64, 32);
  GLuint noStorage = 0;
  glGenTextures(1, &noStorage);
  glBindTexture(GL_TEXTURE_2D, noStorage);
  glBindTexture(GL_TEXTURE_2D, 0);
  {
    const GLuint zero[4] = {7, 7, 7, 7};
    glBindFramebuffer(GL_FRAMEBUFFER, integerFbo);
    glClearBufferuiv(GL_COLOR, 0, zero);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  struct Case {
    const char* what;
    GLuint texture;  // 0: the usable input
    GLuint fbo;      // 0: the usable target
    bool drawn;
  };
  const Case cases[] = {
      {"a texture name never created", 48611, 0, false},
      {"a deleted texture", deletedTexture, 0, false},
      {"a 3D texture", volume, 0, false},
      {"an integer input (RGBA8UI)", integerInput, 0, false},
      {"a deleted framebuffer", 0, deletedFbo, false},
      {"a framebuffer name never created", 0, 48612, false},
      {"a framebuffer without attachments", 0, emptyFbo, false},
      {"a framebuffer with only a depth attachment", 0, depthOnlyFbo, false},
      {"a framebuffer with an integer colour image", 0, integerFbo, false},
      {"the input is the target's colour image (feedback loop)", 0, 0, false},
      {"an input without storage", noStorage, 0, true},
  };
  FFInstanceID id = instantiate(80, 40);
  ASSERT_TRUE(setParam(id, kPerson, 1.0f));  // AI Person: every drawn frame reaches the analyser
  for (float mix : {0.0f, 1.0f}) {
    ASSERT_TRUE(setParam(id, kMix, mix));
    ASSERT_TRUE(process(id));
    const std::vector<uint8_t> good = target.read();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (mix > 0.5f ? ", effect" : ", pass-through"));
      const bool feedback = !c.texture && !c.fbo;
      const QevFrameProbe before = probe(id);
      glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
      glClearColor(0.3f, 0.3f, 0.3f, 0.3f);
      glClear(GL_COLOR_BUFFER_BIT);
      glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      const std::vector<uint8_t> untouched = target.read();
      const std::vector<uint8_t> integerUntouched = readIntegerTexture(integerColour, 80, 40);
      // Host bindings of its own, which must survive a refusal.
      glBindTexture(GL_TEXTURE_2D, input.texture);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, depthOnlyFbo);
      TextureInfo texture = input.info;
      if (c.texture) texture.Handle = c.texture;
      if (feedback) texture.Handle = target.texture;
      const bool answer = host().process(id, texture, c.fbo ? c.fbo : target.fbo);
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
      const QevFrameProbe after = probe(id);
      if (c.drawn) {
        EXPECT_TRUE(answer);
        EXPECT_EQ(after.frameCount, before.frameCount + 1);
        glBindTexture(GL_TEXTURE_2D, 0);
        continue;
      }
      EXPECT_FALSE(answer);
      GLint bound = 0;
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
      EXPECT_EQ(static_cast<GLuint>(bound), input.texture);
      glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
      EXPECT_EQ(static_cast<GLuint>(bound), depthOnlyFbo);
      glBindTexture(GL_TEXTURE_2D, 0);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      EXPECT_EQ(differingBytes(target.read(), untouched), 0u);
      EXPECT_EQ(differingBytes(readIntegerTexture(integerColour, 80, 40), integerUntouched), 0u);
      EXPECT_EQ(after.frameCount, before.frameCount);
      EXPECT_EQ(after.subjectCalls, before.subjectCalls);
      EXPECT_EQ(after.clock, before.clock);
    }
    // Usable names draw again; the pass-through's copy is the same picture as before.
    EXPECT_TRUE(process(id));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    if (mix < 0.5f) {
      EXPECT_EQ(differingBytes(target.read(), good), 0u);
    }
  }
  glDeleteFramebuffers(1, &emptyFbo);
  glDeleteFramebuffers(1, &depthOnlyFbo);
  glDeleteFramebuffers(1, &integerFbo);
  glDeleteRenderbuffers(1, &depth);
  const GLuint textures[] = {volume, integerColour, integerInput, noStorage};
  glDeleteTextures(4, textures);
}

// Textures of the targets a host may hand over by mistake, each with storage.
struct Non2DTextures {
  GLuint volume = 0, multisample = 0, cube = 0;

  void create() {
    GLuint names[3];
    glGenTextures(3, names);
    volume = names[0];
    multisample = names[1];
    cube = names[2];
    glBindTexture(GL_TEXTURE_3D, volume);
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 64, 32, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_3D, 0);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, multisample);
    glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, 4, GL_RGBA8, 64, 32, GL_TRUE);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z; ++face) {
      glTexImage2D(face, 0, GL_RGBA8, 32, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
  }
  void release() {
    const GLuint names[3] = {volume, multisample, cube};
    glDeleteTextures(3, names);
  }
};

// The host's own GL error: a host that leaves one pending (enabling a legacy
// texture target, as a real one does every frame) still finds it after each of
// our calls, whatever they created: set-up, the first frames with their targets,
// a resize whose mask is created anew at the new shape, de-instantiation; and
// after the calls whose own GL error we must drop: a frame refused because its
// input is of another target (whatever kind of error the host left), a set-up
// whose texture GL refuses.
TEST_F(PluginTest, AnErrorTheHostLeftPendingIsStillTheHosts) {
  const auto hostLeavesError = [] { glEnable(GL_TEXTURE_2D); };  // not a core capability
  const auto expectError = [](GLenum error, const std::string& call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(glGetError(), error);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  };
  const auto expectHostsError = [&](const char* call) { expectError(GL_INVALID_ENUM, call); };
  hostLeavesError();
  FFInstanceID id = instantiate(80, 40);
  expectHostsError("instantiate");
  ASSERT_NE(id, nullptr);

  Non2DTextures non2D;
  non2D.create();
  const GLuint incompleteFbo = makeFramebuffer(0, 0);
  ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  const struct {
    const char* what;
    GLuint texture;
  } inputs[] = {{"a 3D input", non2D.volume},
                {"a multisample input", non2D.multisample},
                {"a cube-map input", non2D.cube}};
  const struct {
    GLenum error;
    std::function<void()> leave;  // how a host gets it
  } hostErrors[] = {
      {GL_INVALID_ENUM, hostLeavesError},
      {GL_INVALID_VALUE, [] { glLineWidth(-1.0f); }},
      {GL_INVALID_OPERATION, [] { glBindVertexArray(987654); }},  // a name never generated
      {GL_INVALID_FRAMEBUFFER_OPERATION,
       [incompleteFbo] {
         glBindFramebuffer(GL_DRAW_FRAMEBUFFER, incompleteFbo);
         glClear(GL_COLOR_BUFFER_BIT);
         glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
       }},
  };
  for (const auto& in : inputs) {
    for (const auto& e : hostErrors) {
      TextureInfo texture = input.info;
      texture.Handle = in.texture;
      e.leave();
      EXPECT_FALSE(host().process(id, texture, target.fbo));
      expectError(e.error, std::string(in.what) + ", host error " + std::to_string(e.error));
    }
  }
  non2D.release();
  glDeleteFramebuffers(1, &incompleteFbo);
  {
    int32_t step = kQevInitFailWhiteMask;  // a texture format GL refuses
    ASSERT_EQ(seam()(kQevTestFailInit, nullptr, &step), kSuccess);
    hostLeavesError();
    EXPECT_EQ(host().instantiate(Viewport{0, 0, 80, 40}), nullptr);
    expectHostsError("a set-up whose texture GL refuses");
    step = kQevInitFailNone;
    seam()(kQevTestFailInit, nullptr, &step);
  }

  hostLeavesError();
  ASSERT_TRUE(setParam(id, kPerson, 1.0f));
  expectHostsError("set parameter");
  const auto framesUntilAResult = [&](const char* call) {
    const uint64_t seen = probe(id).subjectConsumedSeq;
    // A loaded machine may take long for the network's first load: up to a minute.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (probe(id).subjectConsumedSeq == seen && std::chrono::steady_clock::now() < end) {
      hostLeavesError();
      EXPECT_TRUE(process(id));
      expectHostsError(call);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(probe(id).subjectConsumedSeq, seen) << call;
  };
  framesUntilAResult("frames up to the first result");
  hostLeavesError();
  EXPECT_TRUE(host().resize(id, ffgl::Viewport{0, 0, 40, 40}));
  expectHostsError("resize");
  framesUntilAResult("frames at a square viewport");
  hostLeavesError();
  EXPECT_TRUE(host().deinstantiate(id));
  forget(id);
  expectHostsError("deinstantiate");
}

// The GL objects alive on the context, by kind and name. Names are handed out
// from small numbers on, so a scan of the first few thousand of each kind sees
// every object this process made.
std::set<std::pair<int, GLuint>> liveGLObjects() {
  std::set<std::pair<int, GLuint>> live;
  for (GLuint name = 1; name < 4096; ++name) {
    if (glIsTexture(name)) live.insert({0, name});
    if (glIsBuffer(name)) live.insert({1, name});
    if (glIsFramebuffer(name)) live.insert({2, name});
    if (glIsRenderbuffer(name)) live.insert({3, name});
    if (glIsProgram(name)) live.insert({4, name});
    if (glIsShader(name)) live.insert({5, name});
    if (glIsVertexArray(name)) live.insert({6, name});
    if (glIsSampler(name)) live.insert({7, name});
  }
  return live;
}

// What the instances leave after they are gone: only the programs they shared,
// which the plugin keeps compiled for the next instance until it is de-initialised.
std::set<std::pair<int, GLuint>> leftBeside(const std::set<std::pair<int, GLuint>>& live,
                                            const std::set<std::pair<int, GLuint>>& before) {
  std::set<std::pair<int, GLuint>> left;
  for (const auto& object : live) {
    if (!before.count(object)) left.insert(object);
  }
  return left;
}

bool onlyPrograms(const std::set<std::pair<int, GLuint>>& objects) {
  for (const auto& object : objects) {
    if (object.first != 4) return false;
  }
  return true;
}

TEST_F(PluginTest, FailedGLSetUpThroughPlugMainLeavesNothing) {
  struct Case {
    int32_t step;
    const char* first;  // the line that says why, before the summary
  };
  const Case cases[] = {
      {kQevInitFailEffectShader, "shader 'Qev FX Drumprint' (fs) failed: "},
      {kQevInitFailSubject, "shader 'subject-down' (fs) failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // No program is kept yet (the fixture de-initialises after every test, and
    // each case below): every one is compiled for real.
    const auto before = liveGLObjects();
    capturedLog().clear();
    int32_t step = c.step;
    ASSERT_EQ(seam()(kQevTestFailInit, nullptr, &step), kSuccess);
    const Viewport viewport{0, 0, 80, 40};
    EXPECT_EQ(host().call(kInstantiateGL, mixedPointer(&viewport)).UIntValue, kFailure);
    ASSERT_EQ(capturedLog().size(), 2u);
    EXPECT_EQ(capturedLog()[0].rfind(c.first, 0), 0u) << capturedLog()[0];
    EXPECT_EQ(capturedLog()[1], "Qev FX Drumprint: GL init failed");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // The programs that did link are kept for the next instance; nothing else.
    EXPECT_TRUE(onlyPrograms(leftBeside(liveGLObjects(), before)));
    host().deinitialise();
    EXPECT_EQ(liveGLObjects(), before);
    ASSERT_TRUE(host().initialise());
  }
  int32_t none = kQevInitFailNone;
  seam()(kQevTestFailInit, nullptr, &none);
}

TEST_F(PluginTest, DeinstantiateReleasesEveryGLObjectThePluginMade) {
  const auto before = liveGLObjects();
  std::set<std::pair<int, GLuint>> shared;
  // Each instance draws in every subject mode, so that the analyser makes its
  // targets, read-back buffers and mask upload, and changes size once.
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    FFInstanceID id = host().instantiate(Viewport{0, 0, 80, 40});
    ASSERT_NE(id, nullptr);
    for (float mode : {0.0f, 1.0f, 2.0f, 3.0f, 0.0f}) {
      ASSERT_TRUE(setParam(id, kPerson, mode));
      for (int frame = 0; frame < 4; ++frame) ASSERT_TRUE(process(id));
    }
    ASSERT_TRUE(host().resize(id, Viewport{0, 0, 40, 40}));
    ASSERT_TRUE(process(id));
    ASSERT_TRUE(setParam(id, kMix, 0.0f));
    ASSERT_TRUE(process(id));
    const auto during = liveGLObjects();
    // The scan sees what the instance made: its programs, textures, targets.
    EXPECT_GE(during.size(), before.size() + 10);
    ASSERT_TRUE(host().deinstantiate(id));
    // Only the shared programs stay: the copy, the print, the analyser's three and
    // its motion passes' eight, the same ones after every instance (the next one
    // compiled nothing).
    const auto left = leftBeside(liveGLObjects(), before);
    EXPECT_TRUE(onlyPrograms(left));
    EXPECT_EQ(left.size(), 13u);
    if (cycle == 0) shared = left;
    EXPECT_EQ(left, shared);
  }
  host().deinitialise();
  EXPECT_EQ(liveGLObjects(), before);
  ASSERT_TRUE(host().initialise());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
