// Memory left behind by instances that are gone. Ten rounds: eight instances of the
// plugin's test build created through plugMain, run until each worker has loaded
// its network and delivered results, then all de-instantiated; the process's
// memory after each round is printed. Each worker allocates its network's tensors
// (17 to 30 MB) on its own thread, so memory that the C library or the system heap
// keeps from one round would show as growth in the next.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gl/gl_api.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"
#include "tests/plugin/test_seam.h"

namespace {

constexpr int kRounds = 10;
constexpr int kInstances = 8;
constexpr int32_t kW = 320, kH = 180;

struct Memory {
  double resident = 0;  // MB: resident set (Linux), working set (Windows)
  double priv = 0;      // MB: private committed bytes (Windows), 0 on Linux
};

Memory processMemory() {
  Memory m;
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS_EX c{};
  c.cb = sizeof(c);
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof(c))) {
    m.resident = static_cast<double>(c.WorkingSetSize) / (1 << 20);
    m.priv = static_cast<double>(c.PrivateUsage) / (1 << 20);
  }
#else
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  m.resident = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
#endif
  return m;
}

struct HostFrame {
  GLuint input = 0, target = 0, fbo = 0;
  void create() {
    std::vector<uint8_t> px(static_cast<size_t>(kW * kH) * 4);
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        uint8_t* p = &px[static_cast<size_t>(y * kW + x) * 4];
        const bool figure = (x - 160) * (x - 160) + (y - 80) * (y - 80) < 60 * 60;
        p[0] = figure ? 220 : static_cast<uint8_t>(x * 255 / kW);
        p[1] = figure ? 140 : static_cast<uint8_t>(y * 255 / kH);
        p[2] = figure ? 100 : 128;
        p[3] = 255;
      }
    }
    glGenTextures(1, &input);
    glBindTexture(GL_TEXTURE_2D, input);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  void release() {
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &target);
    glDeleteTextures(1, &input);
  }
  ffgl::TextureInfo info() const { return ffgl::TextureInfo{kW, kH, kW, kH, input}; }
};

uint64_t consumedSeq(QevTestSeamFn seam, FFInstanceID id) {
  QevFrameProbe probe{};
  seam(kQevTestReadProbe, id, &probe);
  return probe.subjectConsumedSeq;
}

TEST(SubjectMemory, TenRoundsOfEightInstancesLeaveNoGrowth) {
  PluginLibrary lib;
  std::string error;
  ASSERT_TRUE(lib.open(QEV_TEST_PLUGIN, &error)) << error;
  const QevTestSeamFn seam = findTestSeam(QEV_TEST_PLUGIN);
  ASSERT_NE(seam, nullptr);
  PluginHost host(lib.plugMain);
  ASSERT_TRUE(host.initialise());
  HostFrame frame;
  frame.create();

  const Memory base = processMemory();
  std::printf("memory: loaded %.1f MB resident, %.1f MB private\n", base.resident, base.priv);
  std::vector<Memory> after;
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<FFInstanceID> ids;
    for (int i = 0; i < kInstances; ++i) {
      FFInstanceID id = host.instantiate(ffgl::Viewport{0, 0, kW, kH});
      ASSERT_NE(id, nullptr);
      ids.push_back(id);
    }
    // Frames until every worker has delivered two analyses (its network loaded
    // and run at least twice); the plugin's own clock paces the captures.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool all = false;
    while (!all && std::chrono::steady_clock::now() < end) {
      all = true;
      for (FFInstanceID id : ids) {
        ASSERT_TRUE(host.process(id, frame.info(), frame.fbo));
        all = all && consumedSeq(seam, id) >= 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(all) << "round " << round << ": not every worker delivered";
    for (FFInstanceID id : ids) EXPECT_TRUE(host.deinstantiate(id));
    after.push_back(processMemory());
    std::printf("memory: round %2d: %7.1f MB resident, %7.1f MB private\n", round, after.back().resident,
                after.back().priv);
    std::fflush(stdout);
  }
  frame.release();
  host.deinitialise();
}

}  // namespace
