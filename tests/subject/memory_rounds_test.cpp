// Memory left behind by instances that are gone, and held by instances that are
// kept but not drawn.
//
// Ten rounds: eight instances of the plugin's test build created through plugMain,
// run until each worker has loaded its network and delivered results, then all
// de-instantiated; the process's resident memory after each round is printed and
// must not grow from round 2 on.
//
// Each worker loads its network's tensors (17 to 30 MB) on its own thread; they go
// back to the system with the worker. The GL driver's compiles of the instances'
// programs on the host's thread would leave heap behind every round (llvmpipe
// compiling with LLVM): the programs are compiled once and shared, so later rounds
// compile nothing. Under Wine the Windows heaps (where the DLL's own allocations
// live) are printed beside the working set.
//
// Idle instances: forty drawn for a while and then left alone, as a host keeps the
// instances of clips that are not playing. Their workers leave by themselves, so the
// process's threads and resident memory go back to about what they were before the
// instances, and each instance drawn again shows its last mask at once.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "gl/gl_objects.h"
#include "host/image_io.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"
#include "nn/runner.h"
#include "tests/subject/process_figures.h"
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

using process_figures::kMB;
using process_figures::residentMB;
using process_figures::threadCount;
using process_figures::threadCountSettled;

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
// The sample photograph's performer, the frame's height tall in its middle, on a
// gradient: a person the detector confirms.
struct HostFrame {
  Texture input;
  RenderTarget target;
  bool create() {
    Image photo;
    std::string error;
    if (!loadImage(QEV_MEDIA_DIR "/astronaut.png", &photo, &error)) return false;
    std::vector<uint8_t> px(static_cast<size_t>(kW * kH) * 4);
    const int32_t left = (kW - kH) / 2;
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        uint8_t* p = &px[static_cast<size_t>(y * kW + x) * 4];
        p[0] = static_cast<uint8_t>(x * 255 / kW);
        p[1] = static_cast<uint8_t>(y * 255 / kH);
        p[2] = 128;
        p[3] = 255;
        if (x < left || x >= left + kH) continue;
        // Rows bottom-up, as GL takes them.
        const int32_t sx = (x - left) * photo.width / kH, sy = (kH - 1 - y) * photo.height / kH;
        const uint8_t* q = &photo.rgba[(static_cast<size_t>(sy) * photo.width + sx) * 4];
        std::copy(q, q + 3, p);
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

QevFrameProbe readProbe(QevTestSeamFn seam, FFInstanceID id) {
  QevFrameProbe probe{};
  seam(kQevTestReadProbe, id, &probe);
  return probe;
}

uint64_t consumedSeq(QevTestSeamFn seam, FFInstanceID id) { return readProbe(seam, id).subjectConsumedSeq; }

// The mask an instance's effect samples (the analyser's full-size mask target),
// as an FNV-1a print of its bytes and the number of person pixels in it.
struct MaskPrint {
  uint64_t hash = 0;
  int32_t person = 0;
  bool operator==(const MaskPrint& o) const { return hash == o.hash && person == o.person; }
};

MaskPrint maskPrint(GLuint texture, std::vector<uint8_t>& pixels) {
  MaskPrint print;
  GLint w = 0, h = 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  if (texture == 0 || static_cast<size_t>(w) * static_cast<size_t>(h) != pixels.size()) {
    glBindTexture(GL_TEXTURE_2D, 0);
    return print;
  }
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  print.hash = 1469598103934665603ull;
  for (uint8_t b : pixels) {
    print.hash = (print.hash ^ b) * 1099511628211ull;
    print.person += b >= 128;
  }
  return print;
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

// Forty instances drawn 30 frames each in AI Person mode, then left without calls
// for three seconds (a worker leaves after two without a frame): the threads are
// back to what they were before the first instance and the resident memory is
// within 1 MB per idle instance of it. Then each instance's first frame back shows
// the mask it had, and a fresh one follows from a new worker.
TEST(SubjectMemory, IdleInstancesGiveBackTheirWorkersAndReturnWithTheirMask) {
  constexpr int kIdle = 40;
  constexpr int kFramesEach = 30;
  PluginLibrary lib;
  std::string error;
  ASSERT_TRUE(lib.open(QEV_TEST_PLUGIN, &error)) << error;
  const QevTestSeamFn seam = findTestSeam(QEV_TEST_PLUGIN);
  ASSERT_NE(seam, nullptr);
  PluginHost host(lib.plugMain);
  ASSERT_TRUE(host.initialise());
  uint32_t person = 0;
  float aiPerson = 0.0f;
  ASSERT_TRUE(parseAssignment(host.parameters(), "Person=AI Person", &person, &aiPerson, &error)) << error;
  HostFrame frame;
  ASSERT_TRUE(frame.create());
  std::vector<uint8_t> pixels(static_cast<size_t>(kW * kH));

  // The process's own first costs are paid before the figures: one instance drawn
  // until its mask and removed compiles the shared programs and pages in the
  // networks' tables. Both baselines are printed.
  const double cold = residentMB();
  {
    FFInstanceID first = host.instantiate(ffgl::Viewport{0, 0, kW, kH});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(host.setParameter(first, person, aiPerson));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (consumedSeq(seam, first) == 0 && std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(host.process(first, frame.info(), frame.target.fbo));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(consumedSeq(seam, first), 0u);
    ASSERT_TRUE(host.deinstantiate(first));
  }
  const int threadsBefore = threadCountSettled(threadCount());
  const double before = residentMB();
  std::vector<FFInstanceID> ids;
  for (int i = 0; i < kIdle; ++i) {
    FFInstanceID id = host.instantiate(ffgl::Viewport{0, 0, kW, kH});
    ASSERT_NE(id, nullptr);
    ASSERT_TRUE(host.setParameter(id, person, aiPerson));
    ids.push_back(id);
  }
  // Drawn as a host plays clips side by side, then on until every instance has its
  // first mask; how many frames that took is printed beside the return's.
  std::vector<int> framesToMask(kIdle, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int f = 0; std::chrono::steady_clock::now() < end; ++f) {
    bool all = true;
    for (int i = 0; i < kIdle; ++i) {
      if (f >= kFramesEach && consumedSeq(seam, ids[i]) > 0) continue;
      ASSERT_TRUE(host.process(ids[i], frame.info(), frame.target.fbo));
      if (consumedSeq(seam, ids[i]) == 0) framesToMask[i] = f + 2;
      all = all && consumedSeq(seam, ids[i]) > 0;
    }
    if (all && f + 1 >= kFramesEach) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int threadsLive = threadCount();
  const double live = residentMB();
  // Analyses still on their way are taken up, so most instances leave with the
  // mask of their last result on screen.
  for (int pass = 0; pass < 10; ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (FFInstanceID id : ids) {
      const QevFrameProbe probe = readProbe(seam, id);
      if (probe.subjectPublishedSeq != probe.subjectConsumedSeq) {
        ASSERT_TRUE(host.process(id, frame.info(), frame.target.fbo));
      }
    }
  }
  std::vector<MaskPrint> lastMask;
  std::vector<uint64_t> seen;
  std::vector<uint32_t> starts;
  for (FFInstanceID id : ids) {
    const QevFrameProbe probe = readProbe(seam, id);
    ASSERT_GT(probe.subjectConsumedSeq, 0u) << "every instance has had a mask";
    lastMask.push_back(maskPrint(probe.subjectMaskTexture, pixels));
    ASSERT_GT(lastMask.back().person, 0) << "the figure is found";
    seen.push_back(probe.subjectConsumedSeq);
    starts.push_back(probe.subjectWorkerStarts);
  }

  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int threadsIdle = threadCount();
  const double idle = residentMB();
  const double perInstance = (idle - before) / kIdle;
  std::printf("idle instances: loaded %.1f MB; after a first instance came and went %d threads, %.1f MB; "
              "%d drawn: %d threads, %.1f MB; 3 s idle: %d threads, %.1f MB (%+.2f MB per idle instance, "
              "%+.2f MB from loaded)\n",
              cold, threadsBefore, before, kIdle, threadsLive, live, threadsIdle, idle, perInstance,
              (idle - cold) / kIdle);
  std::printf("idle instances: %s\n", process_figures::residentKinds().c_str());
#ifdef _WIN32
  std::printf("idle instances: Windows heaps %.1f MB\n", windowsHeapsMB());
#endif
  EXPECT_EQ(threadsIdle, threadsBefore) << "no thread per idle instance";
  if (kPlainHeap) {
    EXPECT_LE(perInstance, 1.0) << "MB resident per idle instance";
  }

  // The return: the first frame shows the last mask the instance had (a result
  // published after the last frame was drawn comes with it), and starts a worker.
  int sameMask = 0;
  for (int i = 0; i < kIdle; ++i) {
    const uint64_t published = readProbe(seam, ids[i]).subjectPublishedSeq;
    ASSERT_TRUE(host.process(ids[i], frame.info(), frame.target.fbo));
    const QevFrameProbe probe = readProbe(seam, ids[i]);
    EXPECT_EQ(probe.subjectWorkerStarts, starts[i] + 1) << "instance " << i;
    EXPECT_EQ(probe.subjectConsumedSeq, published) << "instance " << i;
    const MaskPrint back = maskPrint(probe.subjectMaskTexture, pixels);
    EXPECT_GT(back.person, 0) << "instance " << i << ": a mask in the first frame back";
    if (published == seen[i]) {
      EXPECT_TRUE(back == lastMask[i]) << "instance " << i << ": the first frame back shows its last mask";
      ++sameMask;
    }
    seen[i] = published;
  }
  const int threadsBack = threadCount();  // early ones may have left again meanwhile
  std::vector<int> framesToFresh(kIdle, 0);
  const auto endBack = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int f = 1; std::chrono::steady_clock::now() < endBack; ++f) {
    bool all = true;
    for (int i = 0; i < kIdle; ++i) {
      if (consumedSeq(seam, ids[i]) > seen[i]) continue;
      ASSERT_TRUE(host.process(ids[i], frame.info(), frame.target.fbo));
      framesToFresh[i] = f + 1;
      all = all && consumedSeq(seam, ids[i]) > seen[i];
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int firstWorst = *std::max_element(framesToMask.begin(), framesToMask.end());
  const int backWorst = *std::max_element(framesToFresh.begin(), framesToFresh.end());
  std::printf("idle instances: back: %d threads; %d of %d showed the mask they had in the first frame (the "
              "rest the one published after their last frame); a fresh mask within %d frames (the first within "
              "%d)\n", threadsBack, sameMask, kIdle, backWorst, firstWorst);
  for (int i = 0; i < kIdle; ++i) EXPECT_GT(consumedSeq(seam, ids[i]), seen[i]) << "instance " << i;

  for (FFInstanceID id : ids) EXPECT_TRUE(host.deinstantiate(id));
  // Under Windows the first failed expectation of this thread starts GoogleTest's
  // own watcher thread, which this count then shows as well.
  EXPECT_EQ(threadCountSettled(threadsBefore), threadsBefore);
  frame.release();
  host.deinitialise();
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
