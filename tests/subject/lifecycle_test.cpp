// The worker's life: stop during an analysis (the frame is given up), init/process/
// release cycles that leave nothing behind, destruction while the worker analyses,
// and a worker that leaves when its instance is not drawn and comes back with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "subject/subject.h"
#include "tests/subject/process_figures.h"
#include "tests/subject/subject_test_util.h"

using namespace subject_test;
using process_figures::threadCount;
using process_figures::threadCountSettled;

#if defined(__SANITIZE_THREAD__)
// Two hundred program builds make llvmpipe's JIT (LLVM) pile up more locks than the
// deadlock detector can track (a CHECK failure inside the sanitizer, not a finding).
// Races are still reported; the other subject binaries keep deadlock detection.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "detect_deadlocks=0";
}
#endif

namespace {

struct HostTarget {
  RenderTarget target;
  HostTarget() { EXPECT_TRUE(target.create(8, 8, GL_RGBA8, false, false)); }
  ~HostTarget() { target.release(); }
};

// Runs frames (time advancing a capture interval each) until the worker holds a frame.
void feedUntilTaken(fx::Subject& s, GLuint input, GLuint host, Gate& gate) {
  double t = 1.0;
  for (int i = 0; i < 10 && gate.count() == 0; ++i, t += 0.05) {
    run(s, input, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host);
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
  s.hooks().segment = redIsPerson;
  s.hooks().frameTaken = [&gate] { gate.pass(); };
  ASSERT_TRUE(s.init());
  feedUntilTaken(s, input.id, host.target.fbo, gate);
  ASSERT_EQ(gate.count(), 1);

  // stop() joins, so it runs on a helper; the gate opens once the request is seen.
  std::thread stopper([&s] { s.workerForTest().stop(); });
  ASSERT_TRUE(waitUntil([&s] { return s.workerForTest().stopRequestedForTest(); }));
  gate.release();
  stopper.join();
  EXPECT_FALSE(s.snapshot().workerRunning);
  {
    EXPECT_EQ(s.snapshot().publishedSeq, 0u) << "the frame in hand is given up, not published";
    EXPECT_FALSE(s.snapshot().stopRequested);
    EXPECT_FALSE(s.snapshot().workerBusy);
    EXPECT_FALSE(s.snapshot().abandonFrame);
  }
  // The next frames start a new worker, which analyses and publishes as usual.
  double t = 9.0;
  for (int i = 0; i < 200 && s.snapshot().consumedSeq == 0; ++i, t += 0.05) {
    run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    EXPECT_TRUE(s.snapshot().workerRunning);
    waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
  }
  EXPECT_EQ(s.snapshot().consumedSeq, 1u);
  EXPECT_TRUE(s.info().hasPerson);
  s.release();
  input.release();
}

TEST(SubjectLifecycle, ReleaseWhileTheWorkerAnalysesIsClean) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  fx::Subject s;
  std::atomic<bool> inAnalysis{false};
  // The analysis lasts until the stop request arrives: the release always meets it.
  s.hooks().segment = [&s, &inAnalysis](const uint8_t* f, int32_t w, int32_t h, float* m) {
    inAnalysis = true;
    waitUntil([&s] { return s.workerForTest().stopRequestedForTest(); });
    redIsPerson(f, w, h, m);
  };
  const int before = threadCount();
  ASSERT_TRUE(s.init());
  double t = 1.0;
  for (int i = 0; i < 10 && !inAnalysis; ++i, t += 0.05) {
    run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    if (i >= 1) waitUntil([&inAnalysis] { return inAnalysis.load(); });
  }
  ASSERT_TRUE(inAnalysis);
  s.release();
  EXPECT_EQ(threadCountSettled(before), before);
  EXPECT_EQ(s.snapshot().publishedSeq, 0u) << "the frame given up for the release is not published";
  EXPECT_FALSE(s.snapshot().ready);
  input.release();
}

TEST(SubjectLifecycle, DestructionWhileTheWorkerAnalysesJoinsIt) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  const int before = threadCount();
  auto* s = new fx::Subject;
  std::atomic<bool> inAnalysis{false};
  s->hooks().segment = [s, &inAnalysis](const uint8_t* f, int32_t w, int32_t h, float* m) {
    inAnalysis = true;
    waitUntil([s] { return s->workerForTest().stopRequestedForTest(); });
    redIsPerson(f, w, h, m);
  };
  ASSERT_TRUE(s->init());
  double t = 1.0;
  for (int i = 0; i < 10 && !inAnalysis; ++i, t += 0.05) {
    run(*s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    if (i >= 1) waitUntil([&inAnalysis] { return inAnalysis.load(); });
  }
  ASSERT_TRUE(inAnalysis);
  // A host may drop the instance without its GL tear-down: the destructor still joins.
  // The GL names are deleted here by hand, as they would go with the host's context.
  fx::SubjectGLObjects gl = s->glObjectsForTest();
  for (GLsync fence : gl.fences) {
    if (fence) glDeleteSync(fence);
  }
  delete s;
  EXPECT_EQ(threadCountSettled(before), before);
  glDeleteBuffers(3, gl.buffers);
  for (RenderTarget& r : gl.targets) r.release();
  for (Texture& x : gl.textures) x.release();
  for (ShaderProgram& p : gl.programs) p.release();
  gl.triangle.release();
  input.release();
}

TEST(SubjectLifecycle, TwoHundredCyclesLeaveNothingBehind) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  const int threadsBefore = threadCount();
  fx::Subject s;
  s.hooks().segment = redIsPerson;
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
      run(s, input.id, 1.0f, 1.0f, 32, 18, cycle % 4 == 3 ? kInputAlpha : kAiPerson, 0.5f, cycle % 2 == 1,
                t, 0.05, host.target.fbo);
    }
    if (settle) waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
    ASSERT_EQ(threadCountSettled(threadsBefore + 1), threadsBefore + 1);
    const fx::SubjectGLObjects gl = s.glObjectsForTest();
    for (const RenderTarget& r : gl.targets) {
      if (r.texture.id) textures.push_back(r.texture.id);
      if (r.fbo) framebuffers.push_back(r.fbo);
    }
    for (const Texture& x : gl.textures) {
      if (x.id) textures.push_back(x.id);
    }
    for (GLuint id : gl.buffers) buffers.push_back(id);
    for (const ShaderProgram& p : gl.programs) programs.push_back(p.id);
    if (cycle == 0) firstPrograms = programs;
    // The programs are shared and stay compiled: every cycle has the first's.
    ASSERT_EQ(programs, firstPrograms) << "cycle " << cycle;
    arrays.push_back(gl.triangle.vao);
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
    results = s.snapshot().publishedSeq;
  }
  EXPECT_GT(results, 0u) << "the worker did analyse during the cycles";
  EXPECT_GE(releaseIdlePrograms(), 3);
  for (GLuint id : firstPrograms) EXPECT_FALSE(glIsProgram(id));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  input.release();
}

// --- A worker that is not given frames leaves, and the instance's next frame brings
// one back. The idle period is shortened; the rule is the same at two seconds.

// A 32 x 18 picture whose left half is red (the stand-in network's person) and right
// half blue: a mask with an edge, so an empty or a whole-frame mask shows.
Texture halfRedInput() {
  std::vector<uint8_t> px(32 * 18 * 4);
  for (int32_t y = 0; y < 18; ++y) {
    for (int32_t x = 0; x < 32; ++x) {
      uint8_t* p = &px[static_cast<size_t>(y * 32 + x) * 4];
      p[0] = x < 16 ? 255 : 0;
      p[2] = x < 16 ? 0 : 255;
      p[3] = 255;
    }
  }
  return makeInput(32, 18, px);
}

// The idle exits the worker's leaving hook saw, against the workers started: in
// these tests every worker ends by leaving (none is stopped before the end), so
// the worker there now has decided to leave when as many left as started.
struct LeaveWatch {
  std::atomic<uint32_t> left{0};
  // Installs the count in `s`'s hooks, before `then` (which may wait).
  void install(fx::Subject& s, std::function<void()> then = nullptr) {
    s.hooks().leaving = [this, then] {
      ++left;
      if (then) then();
    };
  }
  // A stop ends the count's meaning: it joins the worker and clears `workerGone`.
  bool leaving(const fx::SubjectSnapshot& x) const {
    return (x.workerRunning || x.workerGone) && left.load() == x.workerStarts;
  }
  // The worker has nothing in hand: no frame it could still take, none it
  // analyses. A frame handed over while it leaves stays pending for the next one.
  std::function<bool(const fx::SubjectSnapshot&)> settled() const {
    return [this](const fx::SubjectSnapshot& x) { return (!x.framePending || leaving(x)) && !x.workerBusy; };
  }
};
bool gone(const fx::SubjectSnapshot& x) { return x.workerGone; }

// Frames a capture interval apart, each finished on the GPU so that its read-back
// is ready for the next, until `done` holds; false after 400 frames.
bool feedUntil(fx::Subject& s, const LeaveWatch& watch, GLuint input, GLuint host, fx::SubjectMode mode, double& t,
               const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i, t += 0.05) {
    if (done()) return true;
    glFinish();
    run(s, input, 1.0f, 1.0f, 32, 18, mode, 0.5f, false, t, 0.05, host);
    waitFor(s, watch.settled());
  }
  return done();
}

TEST(SubjectIdleWorker, LeavesByItselfAndTheNextCapturingFrameBringsOneBackShowingTheLastMask) {
  const struct {
    const char* name;
    fx::SubjectMode returnMode;
    bool restarts;    // the frame back starts a worker
    bool lastMask;    // and shows the mask the instance had
  } cases[] = {
      {"AI Person", kAiPerson, true, true},
      {"Auto", kAuto, true, true},
      {"Input Alpha (hands the worker nothing)", kInputAlpha, false, false},
      {"Whole Frame (no mask at all)", kWholeFrame, false, false},
  };
  HostTarget host;
  Texture input = halfRedInput();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = threadCount();
    fx::Subject s;
    LeaveWatch watch;
    watch.install(s);
    s.hooks().segment = redIsPerson;
    s.setIdleExit(std::chrono::milliseconds(300));
    ASSERT_TRUE(s.init());
    double t = 1.0;
    ASSERT_TRUE(feedUntil(s, watch, input.id, host.target.fbo, kAiPerson, t, [&s] { return s.snapshot().consumedSeq >= 1; }));
    // On a loaded machine a gap between two of those frames can outlast the short
    // idle period, so the worker may already have left and come back once.
    const uint64_t starts = s.snapshot().workerStarts;
    const std::vector<uint8_t> lastMask = readMask(s.maskForTest().target());
    ASSERT_EQ(lastMask.size(), 32u * 18u);
    ASSERT_EQ(lastMask[9 * 32 + 2], 255) << "person on the left";
    ASSERT_EQ(lastMask[9 * 32 + 29], 0) << "background on the right";
    uint64_t published;

    // No calls at all: the worker leaves by itself, with its hand-off buffer.
    ASSERT_TRUE(waitFor(s, gone));
    EXPECT_EQ(threadCountSettled(before), before) << "the thread has ended";
    {
      EXPECT_TRUE(watch.leaving(s.snapshot())) << "the worker decided to leave";
      EXPECT_FALSE(s.snapshot().framePending);
      EXPECT_EQ(s.snapshot().pendingCapacity, 0u) << "the hand-off buffer went with the worker";
      EXPECT_FALSE(s.snapshot().publishedMaskEmpty) << "the last mask stays with the instance";
      published = s.snapshot().publishedSeq;
    }
    EXPECT_EQ(s.snapshot().workerStarts, starts) << "nothing brought it back while idle";

    // The first frame back, with the read-backs held so no new result can come in:
    // it takes up the last result the worker published before it left.
    s.hooks().holdReadbacks = 7;
    run(s, input.id, 1.0f, 1.0f, 32, 18, c.returnMode, 0.5f, false, t, 0.05, host.target.fbo);
    t += 0.05;
    EXPECT_EQ(s.snapshot().workerStarts, starts + (c.restarts ? 1u : 0u));
    EXPECT_EQ(threadCountSettled(before + c.restarts), before + c.restarts);
    if (c.lastMask) {
      EXPECT_EQ(s.snapshot().consumedSeq, published);
      EXPECT_EQ(readMask(s.maskForTest().target()), lastMask) << "the first frame back shows the last mask";
      EXPECT_TRUE(s.snapshot().hasCurrent && s.info().hasPerson);
    }
    s.hooks().holdReadbacks = 0;
    if (c.restarts) {
      // The new worker loads afresh and publishes the next result as usual.
      EXPECT_TRUE(feedUntil(s, watch, input.id, host.target.fbo, c.returnMode, t, [&] { return s.snapshot().consumedSeq > published; }));
      EXPECT_GT(s.snapshot().publishedSeq, published);
    }
    s.release();
    EXPECT_EQ(threadCountSettled(before), before);
    EXPECT_FALSE(s.snapshot().workerRunning);
  }
  input.release();
}

// The race at the door: a frame is handed over just after the worker decided to
// leave. That worker never takes it; the frames that follow start no second worker
// while the first still frees what it held; once it is gone, the next frame starts
// one, which takes the waiting frame and publishes it.
TEST(SubjectIdleWorker, AFrameHandedOverAsTheWorkerLeavesWaitsForTheNextWorker) {
  HostTarget host;
  Texture input = halfRedInput();
  fx::Subject s;
  Gate door;
  std::atomic<int> taken{0};
  s.hooks().segment = redIsPerson;
  s.hooks().frameTaken = [&taken] { ++taken; };
  LeaveWatch watch;
  watch.install(s, [&door] { door.pass(); });
  // Long enough that the worker does not leave (and stop at the door) before the
  // first frame reaches it, even on a loaded machine.
  s.setIdleExit(std::chrono::milliseconds(1000));
  ASSERT_TRUE(s.init());
  double t = 1.0;
  ASSERT_TRUE(feedUntil(s, watch, input.id, host.target.fbo, kAiPerson, t, [&s] { return s.snapshot().consumedSeq >= 1; }));
  ASSERT_TRUE(door.waitArrived(1)) << "the worker decided to leave";

  const uint64_t handed = s.snapshot().framesHandedOff;
  for (int i = 0; i < 20 && s.snapshot().framesHandedOff == handed; ++i, t += 0.05) {
    glFinish();
    run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
  }
  ASSERT_EQ(s.snapshot().framesHandedOff, handed + 1);
  for (int i = 0; i < 3; ++i, t += 0.05) {
    run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
  }
  {
    EXPECT_TRUE(s.snapshot().framePending) << "the leaving worker did not take it";
    EXPECT_FALSE(s.snapshot().workerGone);
  }
  EXPECT_EQ(s.snapshot().workerStarts, 1u) << "no second worker while the first is still there";
  EXPECT_EQ(taken.load(), static_cast<int>(handed));

  door.release();
  ASSERT_TRUE(waitFor(s, gone));
  const uint64_t published = s.snapshot().consumedSeq;
  s.hooks().holdReadbacks = 7;  // nothing new handed over: the next worker gets the waiting frame
  ASSERT_TRUE(feedUntil(s, watch, input.id, host.target.fbo, kAiPerson, t, [&s, published] {
    return s.snapshot().consumedSeq > published;
  }));
  EXPECT_EQ(s.snapshot().workerStarts, 2u);
  EXPECT_EQ(taken.load(), static_cast<int>(handed + 1)) << "the waiting frame was analysed";
  s.release();
  input.release();
}

// Both sides of the race over and over: a worker that leaves the moment it has no
// frame, so nearly every frame meets a worker deciding, leaving or gone. Every frame
// handed over is analysed by some worker, none twice, and nothing waits forever.
TEST(SubjectIdleWorker, WorkersLeavingAfterEveryFrameLoseNoFrame) {
  HostTarget host;
  Texture input = halfRedInput();
  const int before = threadCount();
  fx::Subject s;
  LeaveWatch watch;
  watch.install(s);
  std::atomic<uint64_t> taken{0};
  s.hooks().segment = redIsPerson;
  s.hooks().frameTaken = [&taken] { ++taken; };
  s.setIdleExit(std::chrono::milliseconds(0));
  ASSERT_TRUE(s.init());
  double t = 1.0;
  for (int i = 0; i < 3000 && s.snapshot().framesHandedOff < 40; ++i, t += 0.05) {
    if (i % 3 == 0) glFinish();
    run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    if (i % 7 == 0) waitFor(s, watch.settled());
  }
  // The last frame handed over reaches a worker: frames with nothing new to hand
  // over start one once the leaving one is gone.
  s.hooks().holdReadbacks = 7;
  ASSERT_TRUE(waitUntil([&] {
    run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    t += 0.05;
    return !s.snapshot().framePending && !s.snapshot().workerBusy;
  }));
  EXPECT_GE(s.snapshot().framesHandedOff, 40u);
  EXPECT_GT(s.snapshot().workerStarts, 10u) << "workers did leave and come back";
  EXPECT_EQ(taken.load(), s.snapshot().framesHandedOff);
  {
    EXPECT_EQ(s.snapshot().publishedSeq, s.snapshot().framesHandedOff);
  }
  ASSERT_TRUE(waitFor(s, gone));
  EXPECT_EQ(threadCountSettled(before), before);
  s.release();
  input.release();
}

// An instance whose worker has already left is released, or destroyed without its
// GL tear-down, as any other: the join is of a finished thread, and nothing of the
// worker is left.
TEST(SubjectIdleWorker, AnInstanceWhoseWorkerLeftGoesAsAnyOther) {
  HostTarget host;
  Texture input = halfRedInput();
  for (const bool glTearDown : {true, false}) {
    SCOPED_TRACE(glTearDown ? "release" : "destruction alone");
    const int before = threadCount();
    auto s = std::make_unique<fx::Subject>();
    LeaveWatch watch;
    watch.install(*s);
    s->hooks().segment = redIsPerson;
    s->setIdleExit(std::chrono::milliseconds(50));
    ASSERT_TRUE(s->init());
    double t = 1.0;
    fx::Subject* p = s.get();
    ASSERT_TRUE(feedUntil(*s, watch, input.id, host.target.fbo, kAiPerson, t, [p] { return p->snapshot().consumedSeq >= 1; }));
    ASSERT_TRUE(waitFor(*s, gone));
    EXPECT_TRUE(s->snapshot().workerRunning) << "ended, not yet joined";
    if (glTearDown) {
      s->release();
      EXPECT_FALSE(s->snapshot().workerRunning);
      EXPECT_FALSE(s->snapshot().ready);
      EXPECT_FALSE(s->snapshot().workerGone || watch.leaving(s->snapshot()) || s->snapshot().stopRequested);
    } else {
      fx::SubjectGLObjects gl = s->glObjectsForTest();
      for (GLsync fence : gl.fences) {
        if (fence) glDeleteSync(fence);
      }
      s.reset();
      glDeleteBuffers(3, gl.buffers);
      for (RenderTarget& r : gl.targets) r.release();
      for (Texture& x : gl.textures) x.release();
      for (ShaderProgram& p : gl.programs) p.release();
      gl.triangle.release();
    }
    EXPECT_EQ(threadCountSettled(before), before);
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  input.release();
}

// --- A far performer when the clip is drawn again: the new worker starts from the
// tracks the one that left handed on.

// A stand-in for the network as it sees a small person: red is a person only when
// red fills at least 4 % of its picture. So the whole frame sees a performer of a
// sixth of its height as nobody; a search tile or her own region sees her.
void smallRedSeenClose(const uint8_t* frame, int32_t w, int32_t h, float* mask) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  size_t red = 0;
  for (size_t i = 0; i < n; ++i) red += frame[i * 4] >= 128;
  const bool seen = red * 25 >= n;
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* src = frame + static_cast<size_t>((h - 1 - r) * w) * 4;
    for (int32_t c = 0; c < w; ++c) mask[r * w + c] = seen && src[c * 4] >= 128 ? 1.0f : 0.0f;
  }
}

// A dark 192 x 108 stage with a red performer a sixth of its height tall, right of
// centre near the floor: columns 120..131, rows 72..89 from the top.
constexpr int32_t kStageW = 192, kStageH = 108;
constexpr int32_t kHerX0 = 120, kHerX1 = 132, kHerY0 = 72, kHerY1 = 90;
Texture farStage() {
  std::vector<uint8_t> px(static_cast<size_t>(kStageW * kStageH) * 4);
  for (int32_t y = 0; y < kStageH; ++y) {
    for (int32_t x = 0; x < kStageW; ++x) {
      uint8_t* p = &px[static_cast<size_t>(y * kStageW + x) * 4];
      const bool her = x >= kHerX0 && x < kHerX1 && y >= kHerY0 && y < kHerY1;
      p[0] = her ? 255 : 20;
      p[1] = 20;
      p[2] = her ? 0 : 30;
      p[3] = 255;
    }
  }
  return makeInput(kStageW, kStageH, px);
}

// The instance's mask (at the viewport's size, the stage's) covers her: most of her
// pixels, and nothing a few pixels away from her.
bool printsHer(fx::Subject& s) {
  const RenderTarget& t = s.maskForTest().target();
  if (t.texture.width != kStageW || t.texture.height != kStageH) return false;
  const std::vector<uint8_t> m = readMask(t);
  int32_t on = 0, stray = 0;
  for (int32_t y = 0; y < kStageH; ++y) {
    for (int32_t x = 0; x < kStageW; ++x) {
      const bool set = m[static_cast<size_t>((kStageH - 1 - y) * kStageW + x)] >= 128;
      const bool her = x >= kHerX0 && x < kHerX1 && y >= kHerY0 && y < kHerY1;
      const bool around = x >= kHerX0 - 4 && x < kHerX1 + 4 && y >= kHerY0 - 4 && y < kHerY1 + 4;
      on += set && her;
      stray += set && !around;
    }
  }
  return on * 2 >= (kHerX1 - kHerX0) * (kHerY1 - kHerY0) && stray == 0;
}

TEST(SubjectIdleWorker, AFarPerformerDrawnAgainIsPrintedFromTheFirstFrameBack) {
  HostTarget host;
  Texture stage = farStage();
  fx::Subject s;
  LeaveWatch watch;
  watch.install(s);
  s.hooks().segment = smallRedSeenClose;
  s.setIdleExit(std::chrono::milliseconds(300));
  ASSERT_TRUE(s.init());
  double t = 1.0;
  const auto frame = [&] {
    glFinish();
    run(s, stage.id, 1.0f, 1.0f, kStageW, kStageH, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    t += 0.05;
    const bool printed = printsHer(s);
    waitFor(s, watch.settled());
    return printed;
  };
  // Found by a search tile, then followed through her own region.
  int inRow = 0;
  for (int i = 0; i < 400 && inRow < 5; ++i) inRow = frame() ? inRow + 1 : 0;
  ASSERT_EQ(inRow, 5) << "she was never printed";

  const struct {
    const char* name;
    int returns, frames;  // returns after an idle exit, frames drawn at each
  } cases[] = {
      {"drawn again for a while", 1, 40},
      {"drawn once every idle exit and a bit, a frame at a time", 4, 1},
      {"drawn once every idle exit and a bit, three frames at a time", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int bare = 0, firstBare = -1;
    for (int r = 0; r < c.returns; ++r) {
      ASSERT_TRUE(waitFor(s, gone));
      EXPECT_TRUE(s.snapshot().tracksKept) << "the worker that left handed its tracks on";
      EXPECT_EQ(s.snapshot().keptTrackCount, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      t += 0.35;
      const uint32_t starts = s.snapshot().workerStarts;
      for (int f = 0; f < c.frames; ++f) {
        if (frame()) continue;
        ++bare;
        if (firstBare < 0) firstBare = r * c.frames + f;
      }
      EXPECT_EQ(s.snapshot().workerStarts, starts + 1);
    }
    std::printf("%s: %d of %d frames back bare (first: %d)\n", c.name, bare, c.returns * c.frames, firstBare);
    EXPECT_EQ(bare, 0) << "frames back without her print";
  }

  // A stop drops the tracks handed on: the next worker starts with the whole frame.
  ASSERT_TRUE(waitFor(s, gone));
  s.workerForTest().stop();
  EXPECT_FALSE(s.snapshot().tracksKept);
  s.hooks().holdReadbacks = 7;
  run(s, stage.id, 1.0f, 1.0f, kStageW, kStageH, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
  EXPECT_EQ(s.snapshot().nextPlan.count, 1);
  EXPECT_EQ(s.snapshot().nextPlan.looks[0].kind, fx::LookKind::WholeFrame);
  s.hooks().holdReadbacks = 0;
  s.release();
  stage.release();
}

}  // namespace
