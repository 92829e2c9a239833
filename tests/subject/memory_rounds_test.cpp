// Memory left behind by instances that are gone. Ten rounds: eight instances of the
// plugin's test build created through plugMain, run until each worker has loaded
// its network and delivered results, then all de-instantiated; the process's
// resident memory after each round is printed and must not grow from round 2 on.
//
// Each worker loads its network's tensors (17 to 30 MB) on its own thread; they go
// back to the system with the worker. The GL driver's compiles of the instances'
// programs on the host's thread would leave heap behind every round (llvmpipe
// compiling with LLVM): the programs are compiled once and shared, so later rounds
// compile nothing. Under Wine the Windows heaps (where the DLL's own allocations
// live) are printed beside the working set.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "gl/gl_objects.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"
#include "nn/runner.h"
#include "tests/plugin/test_seam.h"

namespace {

constexpr int kRounds = 10;
constexpr int kInstances = 8;
constexpr int32_t kW = 320, kH = 180;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainHeap = false;  // the sanitizers' allocators keep freed memory on purpose
#else
constexpr bool kPlainHeap = true;
#endif

constexpr double kMB = 1 << 20;

double residentMB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof(c);
  return GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof(c)) ? static_cast<double>(c.WorkingSetSize) / kMB : 0;
#else
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMB;
#endif
}

#ifdef _WIN32
double windowsHeapsMB() {
  HANDLE heaps[64];
  const DWORD n = std::min<DWORD>(GetProcessHeaps(64, heaps), 64);
  double committed = 0;
  for (DWORD i = 0; i < n; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY e{};
    while (HeapWalk(heaps[i], &e)) {
      if (e.wFlags & PROCESS_HEAP_REGION) committed += static_cast<double>(e.Region.dwCommittedSize);
    }
    HeapUnlock(heaps[i]);
  }
  return committed / kMB;
}
#endif

// The host's input picture (a figure before a gradient) and its target.
struct HostFrame {
  Texture input;
  RenderTarget target;
  bool create() {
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
    return input.create(kW, kH, GL_RGBA8, true, false, px.data()) && target.create(kW, kH, GL_RGBA8, false, false);
  }
  void release() {
    target.release();
    input.release();
  }
  ffgl::TextureInfo info() const { return ffgl::TextureInfo{kW, kH, kW, kH, input.id}; }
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
  ASSERT_TRUE(frame.create());

  const double base = residentMB();
  std::printf("memory: loaded %.1f MB resident\n", base);
  std::vector<double> after;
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
        ASSERT_TRUE(host.process(id, frame.info(), frame.target.fbo));
        all = all && consumedSeq(seam, id) >= 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(all) << "round " << round << ": not every worker delivered";
#ifdef _WIN32
    const double heapsLive = windowsHeapsMB();
#endif
    for (FFInstanceID id : ids) EXPECT_TRUE(host.deinstantiate(id));
    after.push_back(residentMB());
#ifdef _WIN32
    std::printf("memory: round %2d: %7.1f MB resident; Windows heaps %.1f MB with %d instances, %.1f MB after\n",
                round, after.back(), heapsLive, kInstances, windowsHeapsMB());
#else
    std::printf("memory: round %2d: %7.1f MB resident\n", round, after.back());
#endif
    std::fflush(stdout);
  }
  frame.release();
  host.deinitialise();
  if (!kPlainHeap) return;
  // From round 2 on, at most 1 MB per round on average.
  const double growth = after.back() - after[1];
  EXPECT_LE(growth, 1.0 * (kRounds - 2)) << "MB grown from round 2 to round " << kRounds;
}

// A network's tensors go back to the system when its runner goes, also on a thread
// that loaded it after the C library had raised its threshold for direct mappings
// (a runner's buffers freed earlier do that): the second load on a new thread gives
// its memory back as the first did.
TEST(SubjectMemory, ANetworksTensorsGoBackToTheSystem) {
  if (!kPlainHeap) GTEST_SKIP() << "measured with the plain allocator";
  for (int cycle = 0; cycle < 2; ++cycle) {
    double loaded = 0, gone = 0;
    std::thread worker([&] {
      auto net = std::make_unique<nn::Runner>();
      ASSERT_TRUE(net->load(nn::kSegNetLandscape));
      net->run();  // every tensor written, so every page resident
      loaded = residentMB();
      net.reset();
      gone = residentMB();
    });
    worker.join();
    std::printf("tensors, cycle %d: %.1f MB resident loaded, %.1f MB after the runner went\n", cycle, loaded, gone);
    EXPECT_GT(loaded - gone, 15.0) << "cycle " << cycle << ": the landscape network's 17 MB of tensors";
  }
}

}  // namespace
