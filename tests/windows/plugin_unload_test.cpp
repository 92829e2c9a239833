// The product DLL unloaded by a host with FreeLibrary. Once a frame has started the
// analysis worker, the library has pinned itself: it stays mapped, so neither the
// worker nor a later load finds its code gone. Before that, FreeLibrary unloads it.
// Each case needs a fresh process (the pin lasts until the process ends): CTest
// runs every case on its own.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gl/gl_api.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"

namespace {

const wchar_t kModule[] = L"QevFXDrumprint.dll";

int threadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 e;
  e.dwSize = sizeof(e);
  int n = 0;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    n += e.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(snap);
  return n;
}

bool loaded() { return GetModuleHandleW(kModule) != nullptr; }

// The host's side of a frame: an opaque picture and a framebuffer to draw into.
struct HostFrame {
  static constexpr int32_t kW = 64, kH = 36;
  GLuint input = 0, target = 0, fbo = 0;

  void create() {
    std::vector<uint8_t> pixels(kW * kH * 4);
    for (int32_t i = 0; i < kW * kH; ++i) {
      pixels[i * 4 + 0] = static_cast<uint8_t>(i * 7);
      pixels[i * 4 + 1] = static_cast<uint8_t>(i * 3);
      pixels[i * 4 + 2] = static_cast<uint8_t>(i);
      pixels[i * 4 + 3] = 255;
    }
    glGenTextures(1, &input);
    glBindTexture(GL_TEXTURE_2D, input);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  }
  ~HostFrame() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (fbo) glDeleteFramebuffers(1, &fbo);
    if (target) glDeleteTextures(1, &target);
    if (input) glDeleteTextures(1, &input);
  }
  ffgl::TextureInfo info() const {
    return ffgl::TextureInfo{kW, kH, kW, kH, input};
  }
  // The host going on with its own drawing after the plugin is gone.
  void hostDraws(float shade) const {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, kW, kH);
    glClearColor(shade, shade, shade, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    uint8_t px[4] = {};
    glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    EXPECT_NEAR(px[0], shade * 255.0f, 1.0f);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
};

// Load, the global queries a host makes, instantiate, and `frames` frames.
FFInstanceID loadAndRun(PluginLibrary& lib, const HostFrame& frame, int frames) {
  std::string error;
  EXPECT_TRUE(lib.open(QEV_PRODUCT_PLUGIN, &error)) << error;
  if (!lib.isOpen()) return nullptr;
  PluginHost host(lib.plugMain);
  EXPECT_TRUE(host.initialise());
  EXPECT_EQ(host.parameters().size(), 10u);
  FFInstanceID id = host.instantiate(ffgl::Viewport{0, 0, HostFrame::kW, HostFrame::kH});
  EXPECT_NE(id, nullptr);
  for (int f = 0; id && f < frames; ++f) {
    EXPECT_TRUE(host.setTime(id, f / 30.0));
    EXPECT_TRUE(host.process(id, frame.info(), frame.fbo));
  }
  return id;
}

TEST(PluginUnload, WithoutAWorkerFrameFreeLibraryUnloads) {
  ASSERT_FALSE(loaded()) << "needs a fresh process";
  HostFrame frame;
  frame.create();
  PluginLibrary lib;
  FFInstanceID id = loadAndRun(lib, frame, 0);
  ASSERT_NE(id, nullptr);
  PluginHost host(lib.plugMain);
  EXPECT_TRUE(host.deinstantiate(id));
  host.deinitialise();
  lib.close();
  EXPECT_FALSE(loaded()) << "nothing pinned the library, so FreeLibrary unloads it";
  frame.hostDraws(0.25f);
}

TEST(PluginUnload, TornDownRightAfterTheWorkerStartedStaysLoadedAndReloads) {
  ASSERT_FALSE(loaded()) << "needs a fresh process";
  HostFrame frame;
  frame.create();
  const int threadsBefore = threadCount();
  PluginLibrary lib;
  FFInstanceID id = loadAndRun(lib, frame, 1);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(threadCount(), threadsBefore + 1) << "the first frame starts the analysis worker";
  PluginHost host(lib.plugMain);
  EXPECT_TRUE(host.deinstantiate(id));
  host.deinitialise();
  lib.close();
  EXPECT_TRUE(loaded()) << "the library pinned itself before starting the worker";
  EXPECT_EQ(threadCount(), threadsBefore);
  frame.hostDraws(0.5f);

  // A host that rescans its plugins loads it again: the same module, working.
  id = loadAndRun(lib, frame, 3);
  ASSERT_NE(id, nullptr);
  PluginHost again(lib.plugMain);
  EXPECT_TRUE(again.deinstantiate(id));
  again.deinitialise();
  lib.close();
  frame.hostDraws(0.75f);
}

// A host that frees the library without de-instantiating: the worker thread still
// waits inside the library's code, which the pin keeps mapped.
TEST(PluginUnload, FreedWithTheWorkerStillRunningDoesNotCrashTheHost) {
  ASSERT_FALSE(loaded()) << "needs a fresh process";
  HostFrame frame;
  frame.create();
  const int threadsBefore = threadCount();
  PluginLibrary lib;
  ASSERT_NE(loadAndRun(lib, frame, 1), nullptr);
  lib.close();
  EXPECT_TRUE(loaded());
  EXPECT_EQ(threadCount(), threadsBefore + 1) << "the worker lives on";
  for (int i = 0; i < 10; ++i) {
    frame.hostDraws(i / 10.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace
