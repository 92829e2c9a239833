// The worker's life: stop during an analysis (the frame is given up), init/process/
// release cycles that leave nothing behind, destruction while the worker analyses.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fx/subject.h"
#include "tests/subject/subject_test_util.h"

using namespace subject_test;

#if defined(__SANITIZE_THREAD__)
// Two hundred program builds make llvmpipe's JIT (LLVM) pile up more locks than the
// deadlock detector can track (a CHECK failure inside the sanitizer, not a finding).
// Races are still reported; the other subject binaries keep deadlock detection.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "detect_deadlocks=0";
}
#endif

namespace {

int threadCount() {
  int n = 0;
#ifdef _WIN32
  // No /proc on Windows: count this process's threads in a toolhelp snapshot.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 e;
  e.dwSize = sizeof(e);
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    n += e.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(snap);
#else
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
#endif
  return n;
}

// A joined thread can stay listed for a moment (the kernel wakes the joiner before it
// reaps the thread), so give the count up to 5 s to reach `expected`; a thread that
// is really left behind still shows.
int threadCountSettled(int expected) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = threadCount();
  while (n != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threadCount();
  }
  return n;
}

struct HostTarget {
  RenderTarget target;
  HostTarget() { EXPECT_TRUE(target.create(8, 8, GL_RGBA8, false, false)); }
  ~HostTarget() { target.release(); }
};

// Runs frames (time advancing a capture interval each) until the worker holds a frame.
void feedUntilTaken(fx::Subject& s, GLuint input, GLuint host, Gate& gate) {
  double t = 1.0;
  for (int i = 0; i < 10 && gate.count() == 0; ++i, t += 0.05) {
    s.process(input, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host);
    if (i >= 1) gate.waitArrived(1);
  }
}

// A stop that meets a busy worker gives up the frame in hand: the instance is going,
// and the host's thread must not wait for an analysis nobody will see.
TEST(SubjectLifecycle, StopDuringAnAnalysisPublishesNothingForThatFrame) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  fx::Subject s;
  Gate gate;
  s.hooks.segment = redIsPerson;
  s.hooks.frameTaken = [&gate] { gate.pass(); };
  ASSERT_TRUE(s.init());
  feedUntilTaken(s, input.id, host.target.fbo, gate);
  ASSERT_EQ(gate.count(), 1);

  // stop() joins, so it runs on a helper; the gate opens once the request is seen.
  std::thread stopper([&s] { s.stop(); });
  ASSERT_TRUE(waitFor(s, [](fx::Subject& x) { return x.stopRequested; }));
  gate.release();
  stopper.join();
  EXPECT_FALSE(s.worker.joinable());
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(s.publishedSeq, 0u) << "the frame in hand is given up, not published";
    EXPECT_FALSE(s.stopRequested);
    EXPECT_FALSE(s.workerBusy);
    EXPECT_FALSE(s.abandonFrame);
  }
  // The next frames start a new worker, which analyses and publishes as usual.
  double t = 9.0;
  for (int i = 0; i < 200 && s.consumedSeq == 0; ++i, t += 0.05) {
    s.process(input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    EXPECT_TRUE(s.worker.joinable());
    waitFor(s, [](fx::Subject& x) { return !x.framePending && !x.workerBusy; });
  }
  EXPECT_EQ(s.consumedSeq, 1u);
  EXPECT_TRUE(s.current.hasPerson);
  s.release();
  input.release();
}

TEST(SubjectLifecycle, ReleaseWhileTheWorkerAnalysesIsClean) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  fx::Subject s;
  std::atomic<bool> inAnalysis{false};
  // The analysis lasts until the stop request arrives: the release always meets it.
  s.hooks.segment = [&s, &inAnalysis](const uint8_t* f, int32_t w, int32_t h, float* m) {
    inAnalysis = true;
    waitFor(s, [](fx::Subject& x) { return x.stopRequested; });
    redIsPerson(f, w, h, m);
  };
  const int before = threadCount();
  ASSERT_TRUE(s.init());
  double t = 1.0;
  for (int i = 0; i < 10 && !inAnalysis; ++i, t += 0.05) {
    s.process(input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    if (i >= 1) waitUntil([&inAnalysis] { return inAnalysis.load(); });
  }
  ASSERT_TRUE(inAnalysis);
  s.release();
  EXPECT_EQ(threadCountSettled(before), before);
  EXPECT_EQ(s.publishedSeq, 0u) << "the frame given up for the release is not published";
  EXPECT_FALSE(s.ready);
  input.release();
}

TEST(SubjectLifecycle, DestructionWhileTheWorkerAnalysesJoinsIt) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  const int before = threadCount();
  auto* s = new fx::Subject;
  std::atomic<bool> inAnalysis{false};
  s->hooks.segment = [s, &inAnalysis](const uint8_t* f, int32_t w, int32_t h, float* m) {
    inAnalysis = true;
    waitFor(*s, [](fx::Subject& x) { return x.stopRequested; });
    redIsPerson(f, w, h, m);
  };
  ASSERT_TRUE(s->init());
  double t = 1.0;
  for (int i = 0; i < 10 && !inAnalysis; ++i, t += 0.05) {
    s->process(input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    if (i >= 1) waitUntil([&inAnalysis] { return inAnalysis.load(); });
  }
  ASSERT_TRUE(inAnalysis);
  // A host may drop the instance without its GL tear-down: the destructor still joins.
  // The GL names are deleted here by hand, as they would go with the host's context.
  std::vector<GLuint> buffers;
  for (const fx::ReadbackSlot& slot : s->readback) buffers.push_back(slot.buffer);
  RenderTarget targets[3] = {s->analysisTarget, s->faceTarget, s->maskTarget};
  Texture textures[2] = {s->maskTexture, s->whiteTexture};
  ShaderProgram programs[3] = {s->downProgram, s->refineProgram, s->alphaProgram};
  FullScreenTriangle triangle = s->triangle;
  for (fx::ReadbackSlot& slot : s->readback) {
    if (slot.fence) glDeleteSync(slot.fence);
  }
  delete s;
  EXPECT_EQ(threadCountSettled(before), before);
  glDeleteBuffers(3, buffers.data());
  for (RenderTarget& r : targets) r.release();
  for (Texture& x : textures) x.release();
  for (ShaderProgram& p : programs) p.release();
  triangle.release();
  input.release();
}

TEST(SubjectLifecycle, TwoHundredCyclesLeaveNothingBehind) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  const int threadsBefore = threadCount();
  fx::Subject s;
  s.hooks.segment = redIsPerson;
  std::vector<GLuint> textures, framebuffers, buffers, programs, arrays;
  std::vector<GLuint> firstPrograms;
  uint64_t results = 0;
  for (int cycle = 0; cycle < 200; ++cycle) {
    ASSERT_TRUE(s.init());
    double t = 1.0;
    // Every eighth cycle lets the worker finish its frame before the release (one
    // in flight is given up, not published), so some results do come out.
    const bool settle = cycle % 8 == 0;
    for (int i = 0; i < 3; ++i, t += 0.05) {
      if (settle) glFinish();
      s.process(input.id, 1.0f, 1.0f, 32, 18, cycle % 4 == 3 ? kInputAlpha : kAiPerson, 0.5f, cycle % 2 == 1,
                t, 0.05, host.target.fbo);
    }
    if (settle) waitFor(s, [](fx::Subject& x) { return !x.framePending && !x.workerBusy; });
    ASSERT_EQ(threadCountSettled(threadsBefore + 1), threadsBefore + 1);
    for (GLuint id : {s.maskTexture.id, s.whiteTexture.id, s.maskTarget.texture.id, s.analysisTarget.texture.id})
      if (id) textures.push_back(id);
    for (GLuint id : {s.maskTarget.fbo, s.analysisTarget.fbo})
      if (id) framebuffers.push_back(id);
    for (const fx::ReadbackSlot& slot : s.readback) buffers.push_back(slot.buffer);
    for (GLuint id : {s.downProgram.id, s.refineProgram.id, s.alphaProgram.id}) programs.push_back(id);
    if (cycle == 0) firstPrograms = programs;
    // The programs are shared and stay compiled: every cycle has the first's.
    ASSERT_EQ(programs, firstPrograms) << "cycle " << cycle;
    arrays.push_back(s.triangle.vao);
    s.release();
    ASSERT_EQ(threadCountSettled(threadsBefore), threadsBefore) << "cycle " << cycle;
    // Nothing of this cycle is alive (names may be reused by the next cycle).
    for (GLuint id : textures) ASSERT_FALSE(glIsTexture(id));
    for (GLuint id : framebuffers) ASSERT_FALSE(glIsFramebuffer(id));
    for (GLuint id : buffers) ASSERT_FALSE(glIsBuffer(id));
    for (GLuint id : arrays) ASSERT_FALSE(glIsVertexArray(id));
    textures.clear();
    framebuffers.clear();
    buffers.clear();
    programs.clear();
    arrays.clear();
    std::lock_guard<std::mutex> lock(s.mutex);
    results = s.publishedSeq;
  }
  EXPECT_GT(results, 0u) << "the worker did analyse during the cycles";
  EXPECT_GE(releaseIdlePrograms(), 3);
  for (GLuint id : firstPrograms) EXPECT_FALSE(glIsProgram(id));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  input.release();
}

}  // namespace
