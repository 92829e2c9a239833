/*
 * Loads the plugin once per process and gives each test a freshly initialised plugin with its own
 * GL textures. SetUpTestSuite fills three file-level pointers, which host() and seam() hand to
 * everything else. SetUp then resets the log and the seam, initialises the plugin and creates the
 * target and input; TearDown undoes this in an order that lets instances go first. The GL calls
 * need a current context on the calling thread.
 */
#include "tests/plugin/plugin_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

PluginLibrary* gLibrary = nullptr;
PluginHost* gHost = nullptr;
QevTestSeamFn gSeam = nullptr;

void captureLine(const char* line) { capturedLog().emplace_back(line); }

}  // namespace

// A function-local static exists from its first use, so the log callback can append to it whenever
// it is called.
std::vector<std::string>& capturedLog() {
  static std::vector<std::string> lines;
  return lines;
}

// Counts entries equal to the whole line; a line that merely contains the text does not count.
int countLogLines(const std::string& line) {
  return static_cast<int>(std::count(capturedLog().begin(), capturedLog().end(), line));
}

void HostTarget::create(int32_t w, int32_t h) {
  width = w;
  height = h;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // The default minification filter expects mipmaps, which this single-level texture lacks.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  // The texture was allocated without data, so its contents are undefined until this clear makes
  // them transparent black.
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Names go back to 0, so a second release, or one after a create that never ran, does nothing.
void HostTarget::release() {
  if (fbo) glDeleteFramebuffers(1, &fbo);
  if (texture) glDeleteTextures(1, &texture);
  fbo = texture = 0;
}

std::vector<uint8_t> HostTarget::read() const {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  GLint previous = 0;
  // The caller's framebuffer binding is put back after the read, so reading between frames does
  // not redirect later drawing.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  return pixels;
}

void HostInput::texel(int32_t x, int32_t y, uint8_t out[4]) {
  // Distinct per texel, never magenta.
  out[0] = static_cast<uint8_t>(x * 5);
  // Green starts at 40, while magenta has green 0. In the standard 40 x 20 corner, red reaches 195
  // and green 173; from x = 52 or y = 31 the bytes would wrap.
  out[1] = static_cast<uint8_t>(40 + y * 7);
  out[2] = static_cast<uint8_t>((x * 3 + y * 11) & 0x7f);
  out[3] = 255;
}

void HostInput::create(int32_t usedW, int32_t usedH, int32_t hwW, int32_t hwH, GLenum filter) {
  std::vector<uint8_t> pixels(static_cast<size_t>(hwW) * hwH * 4);
  for (int32_t y = 0; y < hwH; ++y) {
    for (int32_t x = 0; x < hwW; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * hwW + x) * 4];
      if (x < usedW && y < usedH) {
        texel(x, y, p);
      } else {
        // Padding that shows up in an output means the plugin sampled beyond the used corner.
        p[0] = 255, p[1] = 0, p[2] = 255, p[3] = 255;
      }
    }
  }
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, hwW, hwH, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  // Carries both sizes because the used corner ends at used / hardware in texture coordinates: 40
  // / 64 = 0.625 for the standard input.
  info = {static_cast<uint32_t>(usedW), static_cast<uint32_t>(usedH), static_cast<uint32_t>(hwW),
          static_cast<uint32_t>(hwH), texture};
}

void HostInput::release() {
  if (texture) glDeleteTextures(1, &texture);
  texture = 0;
}

void PluginTest::SetUpTestSuite() {
  // GoogleTest calls this for each suite built on the fixture; later suites reuse the loaded
  // library.
  if (gLibrary) return;
  gLibrary = new PluginLibrary();
  std::string error;
  if (!gLibrary->open(QEV_TEST_PLUGIN, &error)) {
    std::fprintf(stderr, "cannot load %s: %s\n", QEV_TEST_PLUGIN, error.c_str());
    // Going on would leave gHost null for every test that follows.
    std::abort();
  }
  gLibrary->setLogCallback(captureLine);
  gHost = new PluginHost(gLibrary->plugMain);
  gSeam = findTestSeam(QEV_TEST_PLUGIN);
  if (!gSeam) {
    std::fprintf(stderr, "%s has no test seam\n", QEV_TEST_PLUGIN);
    std::abort();
  }
  // The library stays loaded for the process: the analyser pins it anyway.
}

const PluginHost& PluginTest::host() { return *gHost; }
QevTestSeamFn PluginTest::seam() { return gSeam; }

void PluginTest::SetUp() {
  capturedLog().clear();
  seam()(kQevTestFreeClock, nullptr, nullptr);
  // The seam takes its argument by pointer; 0 clears a failure that an earlier test may have
  // requested, which has to happen before initialise.
  int32_t none = 0;
  seam()(kQevTestFailInit, nullptr, &none);
  ASSERT_TRUE(host().initialise());
  // Matches the default viewport of instantiate().
  target.create(80, 40);
  input.create(40, 20, 64, 32, GL_NEAREST);
}

// Also runs when SetUp stopped at its ASSERT; the releases then find zero names and skip them.
void PluginTest::TearDown() {
  for (FFInstanceID id : live) host().deinstantiate(id);
  live.clear();
  host().deinitialise();
  input.release();
  target.release();
  seam()(kQevTestFreeClock, nullptr, nullptr);
}

FFInstanceID PluginTest::instantiate(uint32_t width, uint32_t height) {
  FFInstanceID id = host().instantiate(ffgl::Viewport{0, 0, width, height});
  // EXPECT, because ASSERT cannot be used in a function that returns a value. A null id is
  // returned but not kept in live.
  EXPECT_NE(id, nullptr);
  if (id) live.push_back(id);
  return id;
}

void PluginTest::forget(FFInstanceID instance) {
  live.erase(std::remove(live.begin(), live.end(), instance), live.end());
}

QevFrameProbe PluginTest::probe(FFInstanceID instance) {
  QevFrameProbe p{};
  EXPECT_EQ(seam()(kQevTestReadProbe, instance, &p), ffgl::kSuccess);
  return p;
}

void PluginTest::setClock(double seconds) { seam()(kQevTestSetClock, nullptr, &seconds); }

bool PluginTest::process(FFInstanceID instance) { return host().process(instance, input.info, target.fbo); }
