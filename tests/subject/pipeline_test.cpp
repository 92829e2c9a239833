// The render-side mask pipeline on the real GL context. The segmentation network
// is replaced by a stand-in (red = person) or results are put straight into the
// hand-off area, so every case is decided by the pipeline, not by timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "subject/subject.h"
#include "gl/log.h"
#include "tests/subject/subject_test_util.h"

using namespace subject_test;

namespace {

constexpr uint32_t kHoldAll = 7;

GLint boundFramebuffer() {
  GLint fbo = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
  return fbo;
}

// A framebuffer standing in for the host's.
struct HostTarget {
  RenderTarget target;
  HostTarget() { EXPECT_TRUE(target.create(8, 8, GL_RGBA8, false, false)); }
  ~HostTarget() { target.release(); }
  GLuint fbo() const { return target.fbo; }
};

// 64 x 36 picture, black, with a premultiplied half-transparent red block at
// columns 8..24 and rows 4..16 from the top.
constexpr int32_t kBlockW = 64, kBlockH = 36;
std::vector<uint8_t> redBlockPicture() {
  std::vector<uint8_t> px(static_cast<size_t>(kBlockW * kBlockH) * 4, 0);
  for (int32_t y = 0; y < kBlockH; ++y) {
    for (int32_t x = 0; x < kBlockW; ++x) {
      uint8_t* p = &px[static_cast<size_t>(y * kBlockW + x) * 4];
      p[3] = 255;
      if (x >= 8 && x < 24 && y >= 4 && y < 16) {
        p[0] = 100;
        p[3] = 100;
      }
    }
  }
  return px;
}

TEST(SubjectPipeline, MaskAndAnalysisSizes) {
  struct Case {
    int32_t w, h, maskW, maskH, analysisH;
  } cases[] = {{1920, 1080, 1280, 720, 144}, {1080, 1920, 720, 1280, 256}, {1300, 1000, 1280, 984, 144},
               {1000, 1000, 1000, 1000, 256}, {1, 1, 1, 1, 256},          {1299, 1000, 1280, 985, 256}};
  HostTarget host;
  Texture input = makeUniformInput(16, 16, 0, 0, 0, 255);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
    fx::Subject s;
    s.hooks().holdReadbacks = kHoldAll;
    ASSERT_TRUE(s.init());
    run(s, input.id, 1.0f, 1.0f, k.w, k.h, kAiPerson, 0.5f, false, 1.0, 1.0 / 60, host.fbo());
    EXPECT_EQ(s.maskForTest().target().texture.width, k.maskW);
    EXPECT_EQ(s.maskForTest().target().texture.height, k.maskH);
    // The first capture draws and reads back the whole frame alone.
    EXPECT_EQ(s.snapshot().analysisTargetWidth, 256);
    EXPECT_EQ(s.snapshot().analysisTargetHeight, k.analysisH);
    EXPECT_EQ(s.snapshot().slots[0].desc.size.height(), k.analysisH);
    EXPECT_EQ(s.snapshot().slots[0].desc.blocks(), 1);
    EXPECT_EQ(boundFramebuffer(), static_cast<GLint>(host.fbo()));
    s.release();
  }
  input.release();
}

TEST(SubjectPipeline, ProcessOutsideInitChangesNothing) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 255, 255, 255);
  fx::Subject s;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  run(s, input.id, 1.0f, 1.0f, 64, 36, kAiPerson, 0.5f, false, 1.0, 1.0 / 60, host.fbo());
  EXPECT_EQ(boundFramebuffer(), 0);
  EXPECT_FALSE(s.snapshot().workerRunning);
  EXPECT_EQ(s.maskForTest().target().fbo, 0u);
  ASSERT_TRUE(s.init());
  s.release();
  run(s, input.id, 1.0f, 1.0f, 64, 36, kAiPerson, 0.5f, false, 1.0, 1.0 / 60, host.fbo());
  EXPECT_EQ(boundFramebuffer(), 0);
  EXPECT_FALSE(s.snapshot().workerRunning);
  EXPECT_EQ(s.maskForTest().target().fbo, 0u);
  input.release();
}

TEST(SubjectPipeline, BeforeTheFirstResult) {
  // Alpha ramps across the 8 x 8 input (premultiplied colour).
  std::vector<uint8_t> px(8 * 8 * 4);
  for (int i = 0; i < 64; ++i) {
    const uint8_t a = static_cast<uint8_t>(i * 4);
    px[static_cast<size_t>(i) * 4 + 0] = a;
    px[static_cast<size_t>(i) * 4 + 3] = a;
  }
  Texture input = makeInput(8, 8, px);
  HostTarget host;
  struct Case {
    const char* name;
    fx::SubjectMode mode;
    bool alpha;
  } cases[] = {{"AI Person", kAiPerson, false}, {"Auto", kAuto, false}, {"Input Alpha", kInputAlpha, true},
               {"out of range", static_cast<fx::SubjectMode>(7), false},
               {"negative", static_cast<fx::SubjectMode>(-1), false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fx::Subject s;
    s.hooks().holdReadbacks = kHoldAll;
    ASSERT_TRUE(s.init());
    run(s, input.id, 1.0f, 1.0f, 8, 8, k.mode, 0.5f, false, 1.0, 1.0 / 60, host.fbo());
    const std::vector<uint8_t> mask = readMask(s.maskForTest().target());
    ASSERT_EQ(mask.size(), 64u);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const int topDown = (7 - y) * 8 + x;
        EXPECT_EQ(mask[static_cast<size_t>(y * 8 + x)], k.alpha ? topDown * 4 : 0) << x << "," << y;
      }
    }
    EXPECT_FALSE(s.snapshot().hasCurrent);
    s.release();
  }
  input.release();
}

TEST(SubjectPipeline, CaptureRateLimitAndClockJumps) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 10, 20, 30, 255);
  fx::Subject s;
  s.hooks().holdReadbacks = kHoldAll;  // nothing is collected: every capture keeps its fence
  ASSERT_TRUE(s.init());
  auto frame = [&](double t, fx::SubjectMode mode = kAiPerson) {
    run(s, input.id, 1.0f, 1.0f, 32, 18, mode, 0.5f, false, t, 1.0 / 60, host.fbo());
    return fenceCount(s);
  };
  EXPECT_EQ(frame(10.0, kInputAlpha), 0) << "Input Alpha never captures";
  EXPECT_EQ(frame(10.0), 1);
  EXPECT_EQ(frame(10.01), 1) << "10 ms later: no capture";
  EXPECT_EQ(frame(10.0 + 0.034), 2);
  EXPECT_EQ(frame(5.0), 3) << "a clock that jumps back captures at once";
  EXPECT_DOUBLE_EQ(s.snapshot().lastCaptureTime, 5.0);
  EXPECT_EQ(frame(6.0), 3) << "no free slot";
  EXPECT_DOUBLE_EQ(s.snapshot().lastCaptureTime, 5.0);
  s.release();
  EXPECT_EQ(fenceCount(s), 0);
  input.release();
}

// A host's clock as it comes: frame times at its rate, rounded as doubles and with
// a little jitter. Captures keep to 30 a second at most, and a host at 60 fps
// (two frames a hair under 1/30 s apart four times in five, as doubles) has every
// second frame captured, not every third. The worker keeps up (it is waited for),
// so the read-back's hand-off, which takes a frame, is all that paces a 30 fps host.
TEST(SubjectPipeline, CapturesKeepThirtyASecondOnAHostsClock) {
  struct Case {
    const char* name;
    double fps;
    double jitter;          // seconds, either way
    double minPerSecond, maxPerSecond;
    bool doneWithinFrame = false;  // the worker publishes before the hand-off's frame goes on
  } const cases[] = {
      {"60 fps", 60.0, 0.0, 29.0, 31.0},
      {"60 fps, 2 ms of jitter", 60.0, 0.002, 28.0, 31.0},
      {"144 fps", 144.0, 0.0, 27.0, 31.0},
      {"30 fps: every other frame, the hand-off takes one", 30.0, 0.0, 14.0, 16.0},
      {"30 fps, a worker done within the hand-off's frame: still every other frame", 30.0, 0.0, 14.0, 16.0, true},
  };
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  // The stand-in network takes microseconds: a worker woken by a hand-off may
  // finish before the same frame asks whether it is idle (as a real network does
  // when the host's thread is held up there). The worker holds each frame it takes
  // until that frame's process() has returned, or, in the last case, the frame
  // waits for the worker's result right after the hand-off.
  std::mutex m;
  std::condition_variable cv;
  bool frameDone = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::Subject s;
    s.hooks().segment = redIsPerson;
    if (c.doneWithinFrame) {
      s.hooks().handedOff = [&s] {
        waitFor(s, [](const fx::SubjectSnapshot& x) { return x.publishedSeq >= x.framesHandedOff && !x.workerBusy; });
      };
    } else {
      s.hooks().frameTaken = [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return frameDone; });
      };
    }
    ASSERT_TRUE(s.init());
    const double start = 1234.5, seconds = 1.0;
    const int frames = static_cast<int>(c.fps * seconds);
    uint32_t noise = 12345;
    for (int k = 0; k < frames; ++k) {
      noise = noise * 1664525u + 1013904223u;
      const double jitter = c.jitter * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
      {
        std::lock_guard<std::mutex> lock(m);
        frameDone = false;
      }
      run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, start + k / c.fps + jitter, 1.0 / c.fps,
                host.fbo());
      {
        std::lock_guard<std::mutex> lock(m);
        frameDone = true;
      }
      cv.notify_all();
      glFinish();
      ASSERT_TRUE(waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; }));
    }
    const double perSecond = static_cast<double>(s.snapshot().captures) / seconds;
    EXPECT_GE(perSecond, c.minPerSecond);
    EXPECT_LE(perSecond, c.maxPerSecond);
    s.release();
  }
  input.release();
}

TEST(SubjectPipeline, BusyWorkerMakesTheRenderSideDiscardAndNotCapture) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  fx::Subject s;
  Gate gate;
  s.hooks().segment = redIsPerson;
  s.hooks().frameTaken = [&gate] { gate.pass(); };
  s.hooks().holdReadbacks = kHoldAll;
  ASSERT_TRUE(s.init());
  double t = 1.0;
  auto frame = [&](uint32_t hold) {
    s.hooks().holdReadbacks = hold;
    run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 1.0 / 30, host.fbo());
    t += 0.05;
  };
  frame(kHoldAll);  // capture into slot 0
  frame(kHoldAll);  // capture into slot 1
  ASSERT_EQ(fenceCount(s), 2);
  frame(~1u);       // slot 0 finishes: handed off; the worker is no longer idle
  EXPECT_EQ(fenceCount(s), 1) << "no capture while a frame is pending";
  ASSERT_TRUE(gate.waitArrived(1));
  {
    EXPECT_TRUE(s.snapshot().workerBusy);
    EXPECT_FALSE(s.snapshot().framePending);
  }
  const double before = s.snapshot().lastCaptureTime;
  frame(0);  // slot 1 finishes while the worker is busy: discarded, no new capture
  EXPECT_EQ(fenceCount(s), 0);
  EXPECT_DOUBLE_EQ(s.snapshot().lastCaptureTime, before);
  {
    EXPECT_FALSE(s.snapshot().framePending) << "the read-back was handed off instead of discarded";
  }
  gate.release();
  ASSERT_TRUE(waitPublished(s, 1));
  frame(0);  // idle again: this frame receives the result and captures
  EXPECT_EQ(s.snapshot().consumedSeq, 1u);
  EXPECT_EQ(fenceCount(s), 1);
  s.release();
  EXPECT_EQ(gate.count(), 1) << "the discarded read-back reached the worker";
  input.release();
}

// Read-backs finish out of order on a real GPU. Of those finished, only the newest
// capture reaches the worker; one that finishes after a newer capture was handed
// over is dropped, so the worker never goes back in time.
TEST(SubjectPipeline, OnlyTheNewestFinishedReadbackIsHandedOff) {
  HostTarget host;
  const struct {
    uint8_t r, g, b;
  } colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  Texture inputs[4];
  for (int i = 0; i < 4; ++i) inputs[i] = makeUniformInput(4, 4, colours[i].r, colours[i].g, colours[i].b, 255);
  fx::Subject s;
  std::mutex seenMutex;
  std::vector<int> seen;  // which picture each analysed frame was
  s.hooks().segment = [&](const uint8_t* frame, int32_t w, int32_t h, float* mask) {
    int which = -1;
    for (int i = 0; i < 4; ++i) {
      if (frame[0] == colours[i].r && frame[1] == colours[i].g && frame[2] == colours[i].b) which = i;
    }
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      seen.push_back(which);
    }
    // A person filling the frame: the worker looks at the whole frame alone.
    std::fill(mask, mask + static_cast<size_t>(w) * static_cast<size_t>(h), 1.0f);
  };
  // The worker takes one frame per permit, so a frame it is handed stays in work until
  // the process call that handed it over has returned (it captures nothing more).
  std::mutex permitMutex;
  std::condition_variable permitGiven;
  int permits = 0;
  s.hooks().frameTaken = [&] {
    std::unique_lock<std::mutex> lock(permitMutex);
    permitGiven.wait(lock, [&] { return permits > 0; });
    --permits;
  };
  const auto letOneFrameThrough = [&] {
    {
      std::lock_guard<std::mutex> lock(permitMutex);
      ++permits;
    }
    permitGiven.notify_all();
  };
  s.hooks().holdReadbacks = kHoldAll;
  ASSERT_TRUE(s.init());
  const auto frame = [&](int picture, double t) {
    run(s, inputs[picture].id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 1.0 / 30, host.fbo());
  };
  // Pictures 0, 1, 2 captured into slots 0, 1, 2, none finished.
  for (int i = 0; i < 3; ++i) frame(i, 1.0 + i);
  ASSERT_EQ(fenceCount(s), 3);
  // Only picture 1 finishes: handed over (the worker is then busy, nothing is captured).
  s.hooks().holdReadbacks = 0b101;
  frame(3, 4.0);
  letOneFrameThrough();
  ASSERT_TRUE(waitPublished(s, 1));
  // Picture 0 finishes after picture 1 was handed over: dropped; picture 3 is captured.
  s.hooks().holdReadbacks = 0b100;
  frame(3, 5.0);
  EXPECT_EQ(fenceCount(s), 2);
  // Pictures 2 and 3 finish together: 3 is the newer one.
  s.hooks().holdReadbacks = 0;
  frame(3, 6.0);
  EXPECT_EQ(fenceCount(s), 0);
  letOneFrameThrough();
  ASSERT_TRUE(waitPublished(s, 2));
  s.release();
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  for (Texture& t : inputs) t.release();
}

TEST(SubjectPipeline, CraftedSegmentationEndToEnd) {
  // The red block in the top-left quarter: the worker sees it un-premultiplied,
  // rows bottom-up.
  const int32_t W = kBlockW, H = kBlockH;
  Texture input = makeInput(W, H, redBlockPicture());
  HostTarget host;
  fx::Subject s;
  // The first look the worker takes: the whole frame. (The block is a third of the
  // frame's height, so later analyses look at it closer, in a region of its own, and
  // the worker may be at one of those while this test reads.)
  std::mutex seenMutex;
  std::vector<uint8_t> seen;
  s.hooks().segment = [&](const uint8_t* frame, int32_t w, int32_t h, float* mask) {
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      if (seen.empty()) seen.assign(frame, frame + static_cast<size_t>(w * h) * 4);
    }
    redIsPerson(frame, w, h, mask);
  };
  ASSERT_TRUE(s.init());
  double t = 1.0;
  for (int i = 0; i < 50 && s.snapshot().consumedSeq == 0; ++i, t += 1.0 / 30) {
    run(s, input.id, 1.0f, 1.0f, W, H, kAiPerson, 0.0f, false, t, 1.0 / 30, host.fbo());
    if (i >= 1) waitPublished(s, 1);
  }
  ASSERT_EQ(s.snapshot().consumedSeq, 1u);
  ASSERT_TRUE(s.snapshot().hasCurrent);

  // The frame as handed to the worker: 256 x 144, bottom-up, un-premultiplied.
  std::unique_lock<std::mutex> seenLock(seenMutex);
  ASSERT_EQ(seen.size(), 256u * 144u * 4u);
  const uint8_t* inside = &seen[static_cast<size_t>((144 - 1 - 40) * 256 + 64) * 4];  // top-down row 40
  EXPECT_EQ(inside[0], 255);
  EXPECT_EQ(inside[3], 100);
  EXPECT_EQ(seen[0], 0) << "bottom-left is black";
  seenLock.unlock();

  // The block spans x 8..24 of 64 and y 4..16 of 36 from the top.
  EXPECT_TRUE(s.info().hasPerson);
  // (One analysis pixel of slack: the linear taps blend the block's edge.)
  EXPECT_NEAR(s.info().box[0], 8.0f / 64, 1.01f / 256);
  EXPECT_NEAR(s.info().box[2], 24.0f / 64, 1.01f / 256);
  EXPECT_NEAR(s.info().box[1], 1.0f - 16.0f / 36, 1.01f / 144);
  EXPECT_NEAR(s.info().box[3], 1.0f - 4.0f / 36, 1.01f / 144);
  EXPECT_TRUE(s.info().hasAlpha) << "the block is transparent: 3072 analysis pixels";

  // The refined mask: 1 well inside the block, 0 well outside.
  run(s, input.id, 1.0f, 1.0f, W, H, kAiPerson, 0.0f, false, t, 1.0 / 30, host.fbo());
  const std::vector<uint8_t> mask = readMask(s.maskForTest().target());
  ASSERT_EQ(mask.size(), static_cast<size_t>(W * H));
  auto at = [&](int x, int yTop) { return mask[static_cast<size_t>((H - 1 - yTop) * W + x)]; };
  EXPECT_EQ(at(16, 10), 255);
  EXPECT_EQ(at(40, 10), 0);
  EXPECT_EQ(at(16, 30), 0);
  s.release();
  input.release();
}

// Pixel-transfer state a host left set (alignments, row lengths, skipped rows and
// pixels, its own pixel buffers bound) changes neither the frame handed to the
// worker nor the mask uploaded from its result, and the host finds its pixel
// store as it left it after every frame.
TEST(SubjectPipeline, HostPixelTransferStateChangesNeitherTheAnalysisNorTheHost) {
  const int32_t W = kBlockW, H = kBlockH;
  Texture input = makeInput(W, H, redBlockPicture());
  HostTarget host;
  GLuint hostBuffers[2] = {};
  glGenBuffers(2, hostBuffers);
  for (GLenum target : {GL_PIXEL_UNPACK_BUFFER, GL_PIXEL_PACK_BUFFER}) {
    glBindBuffer(target, hostBuffers[target == GL_PIXEL_PACK_BUFFER]);
    glBufferData(target, 64, nullptr, GL_STREAM_DRAW);
    glBindBuffer(target, 0);
  }
  const GLenum store[8] = {GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS,
                           GL_PACK_ALIGNMENT,   GL_PACK_ROW_LENGTH,   GL_PACK_SKIP_ROWS,   GL_PACK_SKIP_PIXELS};
  const GLint hostile[8] = {8, 300, 7, 5, 2, 500, 3, 9}, initial[8] = {4, 0, 0, 0, 4, 0, 0, 0};
  auto setHostState = [&](bool on) {
    for (int i = 0; i < 8; ++i) glPixelStorei(store[i], on ? hostile[i] : initial[i]);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, on ? hostBuffers[0] : 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, on ? hostBuffers[1] : 0);
  };
  auto analyse = [&](bool hostileHost, std::vector<uint8_t>* seen) {
    fx::Subject s;
    // The first frame the worker gets: the whole frame alone (later ones may look
    // at regions too, and how many come depends on the timing).
    s.hooks().segment = [seen](const uint8_t* frame, int32_t w, int32_t h, float* mask) {
      if (seen->empty()) seen->assign(frame, frame + static_cast<size_t>(w * h) * 4);
      redIsPerson(frame, w, h, mask);
    };
    setHostState(hostileHost);
    EXPECT_TRUE(s.init());
    double t = 1.0;
    auto frame = [&] {
      setHostState(hostileHost);
      run(s, input.id, 1.0f, 1.0f, W, H, kAiPerson, 0.0f, false, t, 1.0 / 30, host.fbo());
      for (int k = 0; k < 8; ++k) {
        GLint value = 0;
        glGetIntegerv(store[k], &value);
        EXPECT_EQ(value, hostileHost ? hostile[k] : initial[k]) << "pixel store " << k;
      }
    };
    for (int i = 0; i < 50 && s.snapshot().consumedSeq == 0; ++i, t += 1.0 / 30) {
      frame();
      if (i >= 1 && !waitPublished(s, 1)) break;  // no read-back reached the worker
    }
    EXPECT_EQ(s.snapshot().consumedSeq, 1u);
    frame();  // the refined mask from the uploaded result
    setHostState(false);
    std::vector<uint8_t> mask = readMask(s.maskForTest().target());
    s.release();
    return mask;
  };
  std::vector<uint8_t> seenClean, seenHostile;
  const std::vector<uint8_t> clean = analyse(false, &seenClean);
  const std::vector<uint8_t> spoiled = analyse(true, &seenHostile);
  ASSERT_EQ(seenClean.size(), 256u * 144u * 4u);
  EXPECT_TRUE(seenHostile == seenClean) << "the frame handed to the worker";
  EXPECT_EQ(clean[static_cast<size_t>((H - 1 - 10) * W + 16)], 255) << "the block is the person";
  EXPECT_TRUE(spoiled == clean) << "the mask";
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  glDeleteBuffers(2, hostBuffers);
  input.release();
}

TEST(SubjectPipeline, WholeFrameReleasesTheMaskAndComesBack) {
  HostTarget host;
  RenderTarget other;
  ASSERT_TRUE(other.create(4, 4, GL_RGBA8, false, false));
  Texture input = makeUniformInput(8, 8, 90, 90, 90, 255);
  fx::Subject s;
  s.hooks().holdReadbacks = kHoldAll;
  ASSERT_TRUE(s.init());
  fx::SubjectInfo info;
  info.hasPerson = true;
  publish(s, std::vector<uint8_t>(256 * 144, 255), 256, 144, info);
  run(s, input.id, 1.0f, 1.0f, 16, 9, kAiPerson, 0.5f, false, 1.0, 1.0 / 60, host.fbo());
  ASSERT_NE(s.maskForTest().target().texture.id, 0u);
  EXPECT_TRUE(s.info().hasPerson);

  glBindFramebuffer(GL_FRAMEBUFFER, other.fbo);
  run(s, input.id, 1.0f, 1.0f, 16, 9, kWholeFrame, 0.5f, false, 2.0, 1.0 / 60, host.fbo());
  EXPECT_EQ(s.maskForTest().target().texture.id, 0u);
  EXPECT_EQ(s.maskForTest().target().fbo, 0u);
  EXPECT_FALSE(s.info().hasPerson);
  EXPECT_EQ(boundFramebuffer(), static_cast<GLint>(other.fbo)) << "Whole Frame binds nothing";
  EXPECT_EQ(s.maskTexture(), 0u) << "no mask: the plugin samples its own white one";

  run(s, input.id, 1.0f, 1.0f, 16, 9, kAiPerson, 0.5f, false, 3.0, 1.0 / 60, host.fbo());
  ASSERT_NE(s.maskForTest().target().texture.id, 0u);
  for (uint8_t v : readMask(s.maskForTest().target())) ASSERT_EQ(v, 255);
  s.release();
  other.release();
  input.release();
}

TEST(SubjectPipeline, FirstResultTakenOverThenApproachedAtTwoRates) {
  HostTarget host;
  Texture input = makeUniformInput(8, 8, 90, 90, 90, 255);
  fx::Subject s;
  s.hooks().holdReadbacks = kHoldAll;
  ASSERT_TRUE(s.init());
  const std::vector<uint8_t> bytes(256 * 144, 200);
  fx::SubjectInfo a;
  a.hasPerson = true;
  const float boxA[4] = {0.1f, 0.2f, 0.3f, 0.9f};
  std::copy(boxA, boxA + 4, a.box);
  a.head[0] = 0.2f;
  a.head[1] = 0.8f;
  a.head[2] = 0.05f;
  a.personLuma[1] = 0.3f;
  a.frameLuma[2] = 0.7f;
  publish(s, bytes, 256, 144, a);
  auto frame = [&](double dt) {
    run(s, input.id, 1.0f, 1.0f, 16, 9, kAiPerson, 0.5f, false, 1.0, dt, host.fbo());
  };
  frame(0.1);
  EXPECT_TRUE(s.snapshot().hasCurrent);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.info().box[i], a.box[i]);
  EXPECT_EQ(s.info().head[2], a.head[2]);
  EXPECT_EQ(s.info().personLuma[1], 0.3f);

  fx::SubjectInfo b = a;
  b.box[0] = 0.5f;
  b.head[2] = 0.15f;
  b.personLuma[1] = 0.9f;
  b.frameLuma[2] = 0.1f;
  b.hasAlpha = true;
  b.hasFace = true;
  const float faceB[4] = {0.4f, 0.6f, 0.5f, 0.8f};
  std::copy(faceB, faceB + 4, b.face);
  publish(s, bytes, 256, 144, b);
  const double dt = 0.1;
  frame(dt);
  const float k = static_cast<float>(1.0 - std::exp(-14.0 * dt));
  const float kl = static_cast<float>(1.0 - std::exp(-3.0 * dt));
  EXPECT_FLOAT_EQ(s.info().box[0], 0.1f + (0.5f - 0.1f) * k);
  EXPECT_FLOAT_EQ(s.info().box[3], 0.9f);
  EXPECT_FLOAT_EQ(s.info().head[2], 0.05f + (0.15f - 0.05f) * k);
  EXPECT_FLOAT_EQ(s.info().personLuma[1], 0.3f + (0.9f - 0.3f) * kl);
  EXPECT_FLOAT_EQ(s.info().frameLuma[2], 0.7f + (0.1f - 0.7f) * kl);
  EXPECT_TRUE(s.info().hasAlpha) << "flags are taken over at once";
  EXPECT_TRUE(s.info().hasFace);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.info().face[i], faceB[i]) << "a first face is taken over";

  // A negative step changes nothing; the next step goes on without a new result.
  const fx::SubjectInfo held = s.info();
  frame(-0.5);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(held.box[i], s.info().box[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(held.head[i], s.info().head[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(held.personLuma[i], s.info().personLuma[i]);
  frame(dt);
  const float once = 0.1f + (0.5f - 0.1f) * k;
  EXPECT_FLOAT_EQ(s.info().box[0], once + (0.5f - once) * k);

  // Faces are then smoothed too.
  fx::SubjectInfo c = b;
  c.face[0] = 0.2f;
  publish(s, bytes, 256, 144, c);
  frame(dt);
  EXPECT_FLOAT_EQ(s.info().face[0], 0.4f + (0.2f - 0.4f) * k);

  // A result without a face leaves the face box where it was.
  const fx::SubjectInfo withFace = s.info();
  fx::SubjectInfo d = c;
  d.hasFace = false;
  std::fill(d.face, d.face + 4, 0.0f);
  publish(s, bytes, 256, 144, d);
  frame(dt);
  EXPECT_FALSE(s.info().hasFace);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.info().face[i], withFace.face[i]) << i;

  // Auto follows the analysis' transparency flag: the input alpha (opaque) is drawn.
  run(s, input.id, 1.0f, 1.0f, 16, 9, kAuto, 0.5f, false, 1.0, 0.0, host.fbo());
  for (uint8_t v : readMask(s.maskForTest().target())) ASSERT_EQ(v, 255);
  s.release();
  input.release();
}

// Results arrive every third frame, each from where the performer was when it
// arrived. Walking at a steady pace, the smoothed places keep up with the
// performer (the smoothing alone trailed by 1/14 s of walking and the results'
// hold); standing and jittering by a pixel, they stay within that pixel.
TEST(SubjectPipeline, PlacesFollowAWalkingPerformerWithoutLagAndStayStillWhenTheyStand) {
  HostTarget host;
  Texture input = makeUniformInput(8, 8, 90, 90, 90, 255);
  const std::vector<uint8_t> bytes(256 * 144, 200);
  struct Case {
    const char* name;
    float pace;    // frame widths a second
    float jitter;  // +- this on alternate results
  } cases[] = {{"walking", 0.3f, 0.0f}, {"walking back", -0.25f, 0.0f}, {"standing", 0.0f, 1.0f / 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::Subject s;
    s.hooks().holdReadbacks = kHoldAll;
    ASSERT_TRUE(s.init());
    auto place = [&](double t) { return 0.5f + c.pace * static_cast<float>(t - 2.0); };
    float worst = 0.0f;
    for (int i = 0; i < 90; ++i) {
      const double t = 1.0 + i / 30.0;
      if (i % 3 == 0) {
        fx::SubjectInfo info;
        info.hasPerson = true;
        const float x = place(t) + ((i / 3) % 2 ? c.jitter : -c.jitter);
        info.box[0] = x - 0.05f;
        info.box[2] = x + 0.05f;
        info.head[0] = x;
        publish(s, bytes, 256, 144, info);
      }
      run(s, input.id, 1.0f, 1.0f, 16, 9, kAiPerson, 0.5f, false, t, 1.0 / 30, host.fbo());
      if (i >= 45) {
        worst = std::max(worst, std::fabs(s.info().box[0] - (place(t) - 0.05f)));
        worst = std::max(worst, std::fabs(s.info().head[0] - place(t)));
      }
    }
    EXPECT_LE(worst, 1.0f / 256) << "a pixel of the analysis frame";
    s.release();
  }
  input.release();
}

float smoothstep(float e0, float e1, float x) {
  const float t = std::min(1.0f, std::max(0.0f, (x - e0) / (e1 - e0)));
  return t * t * (3.0f - 2.0f * t);
}

TEST(SubjectPipeline, EdgeSoftBands) {
  // A uniform picture and a uniform mask: the bilateral filter returns the mask value,
  // so the output is the smoothstep band of the edge softness.
  HostTarget host;
  Texture input = makeUniformInput(8, 8, 120, 60, 30, 255);
  struct Case {
    float soft;
    uint8_t maskByte;
  } cases[] = {{0.0f, 110}, {0.0f, 119}, {0.0f, 120}, {0.0f, 126}, {0.0f, 128}, {0.0f, 131}, {0.0f, 135},
               {0.0f, 136}, {0.0f, 150}, {1.0f, 4},   {1.0f, 6},   {1.0f, 64},  {1.0f, 128}, {1.0f, 200},
               {1.0f, 249}, {1.0f, 251}, {0.5f, 90}};
  fx::Subject s;
  s.hooks().holdReadbacks = kHoldAll;
  ASSERT_TRUE(s.init());
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.soft) + " / " + std::to_string(k.maskByte));
    publish(s, std::vector<uint8_t>(256 * 144, k.maskByte), 256, 144, fx::SubjectInfo());
    run(s, input.id, 1.0f, 1.0f, 16, 9, kAiPerson, k.soft, false, 1.0, 0.0, host.fbo());
    const float sEdge = 0.03f + 0.45f * k.soft;
    const float expected = smoothstep(0.5f - sEdge, 0.5f + sEdge, k.maskByte / 255.0f);
    for (uint8_t v : readMask(s.maskForTest().target())) ASSERT_NEAR(v / 255.0f, expected, 1.5f / 255);
  }
  s.release();
  input.release();
}

TEST(SubjectPipeline, FaceCropFollowsTheWorkersRegion) {
  HostTarget host;
  Texture input = makeUniformInput(8, 8, 255, 255, 255, 255);
  fx::Subject s;
  s.hooks().holdReadbacks = kHoldAll;
  ASSERT_TRUE(s.init());
  // Nobody found yet: no crop.
  run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, true, 1.0, 0.0, host.fbo());
  EXPECT_FALSE(s.snapshot().slots[0].desc.hasFaceCrop);
  // The worker found a person and chose the face region: the frame that takes up
  // its result captures the crop there.
  fx::SubjectInfo info;
  info.hasPerson = true;
  publish(s, std::vector<uint8_t>(256 * 144, 255), 256, 144, info);
  const float roi[4] = {0.25f, 0.5f, 0.2f, 0.3f};
  s.workerForTest().setNextFaceRoiForTest(roi);
  run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, true, 2.0, 0.0, host.fbo());
  ASSERT_NE(s.snapshot().fenced[1], false);
  EXPECT_TRUE(s.snapshot().slots[1].desc.hasFaceCrop);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.snapshot().slots[1].desc.faceRoi[i], roi[i]);
  EXPECT_EQ(s.snapshot().faceTargetWidth, 128);
  s.release();
  input.release();
}

std::vector<std::string> gLines;
void collect(const char* line) { gLines.emplace_back(line); }

TEST(SubjectPipeline, FailedAnalysesAreSkippedAndLoggedOnce) {
  gLines.clear();
  fx::setLogSink(collect);
  fx::pumpLog();
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  fx::Subject s;
  int calls = 0;
  s.hooks().segment = [&calls](const uint8_t*, int32_t, int32_t, float*) {
    ++calls;
    throw std::bad_alloc();
  };
  ASSERT_TRUE(s.init());
  double t = 1.0;
  for (int i = 0; i < 200 && calls < 3; ++i, t += 0.05) {
    run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.fbo());
    waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.workerBusy && !x.framePending; });
  }
  EXPECT_GE(calls, 3);
  fx::pumpLog();
  s.release();
  ASSERT_EQ(gLines.size(), 1u);
  EXPECT_EQ(gLines[0], "analysis frame skipped (exception)");
  EXPECT_EQ(s.snapshot().publishedSeq, 0u);
  EXPECT_FALSE(s.snapshot().hasCurrent);
  fx::setLogSink(nullptr);
  input.release();
}

// A textured 256 x 144 picture (green and blue noise) with a red performer at
// columns 100..140 and rows 40..110 from the top, all of it moved `shift` pixels
// to the right: a camera pan.
std::vector<uint8_t> pannedPicture(int32_t shift) {
  constexpr int32_t W = 256, H = 144;
  std::vector<uint8_t> px(static_cast<size_t>(W * H) * 4);
  for (int32_t y = 0; y < H; ++y) {
    for (int32_t x = 0; x < W; ++x) {
      const int32_t u = x - shift;
      uint32_t n = static_cast<uint32_t>(u) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
      n = n * 2654435761u;
      uint8_t* p = &px[static_cast<size_t>(y * W + x) * 4];
      p[0] = u >= 100 && u < 140 && y >= 40 && y < 110 ? 255 : 40;
      p[1] = static_cast<uint8_t>(60 + (n >> 24) % 120);
      p[2] = static_cast<uint8_t>(60 + (n >> 16) % 120);
      p[3] = 255;
    }
  }
  return px;
}

// Where the mask (rows as read) crosses one half along the middle row of the
// performer, from the left.
int leftEdge(const std::vector<uint8_t>& mask, int32_t w, int32_t row) {
  for (int32_t x = 0; x < w; ++x) {
    if (mask[static_cast<size_t>(row * w + x)] >= 128) return x;
  }
  return -1;
}

// The mask is computed from a frame the worker was handed a few frames back: it
// is moved by the picture's motion since then. On a still picture the motion is
// zero and the mask is drawn bit for bit as the worker left it.
TEST(SubjectPipeline, MaskIsMovedToTheFrameBeingDrawn) {
  constexpr int32_t W = 256, H = 144, kRow = 144 - 1 - 75;  // a row of the performer, bottom-up
  Texture still = makeInput(W, H, pannedPicture(0)), panned = makeInput(W, H, pannedPicture(9));
  HostTarget host;
  fx::Subject s;
  s.hooks().segment = redIsPerson;
  ASSERT_TRUE(s.init());
  ASSERT_NE(s.snapshot().hasMotion, false);
  double t = 1.0;
  const auto frame = [&](GLuint input) {
    run(s, input, 1.0f, 1.0f, W, H, kAiPerson, 0.0f, false, t, 1.0 / 30, host.fbo());
    t += 1.0 / 30;
  };
  for (int i = 0; i < 50 && s.snapshot().consumedSeq < 3; ++i) {
    frame(still.id);
    waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
  }
  ASSERT_GE(s.snapshot().consumedSeq, 3u);
  s.hooks().holdReadbacks = kHoldAll;  // no newer result from here on
  frame(still.id);

  // Still: the moved mask is the worker's, byte for byte.
  ASSERT_NE(s.snapshot().movedMask, 0u);
  std::vector<uint8_t> uploaded(static_cast<size_t>(W * H)), moved(uploaded.size());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, s.snapshot().maskTexture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, uploaded.data());
  glBindTexture(GL_TEXTURE_2D, s.snapshot().movedMask);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, moved.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  EXPECT_TRUE(moved == uploaded) << "a still picture moves nothing";
  const std::vector<uint8_t> stillMask = readMask(s.maskForTest().target());
  EXPECT_EQ(leftEdge(stillMask, W, kRow), 100);

  // Panned by 9 pixels: the print follows the performer before the worker has
  // seen the new frame.
  const uint64_t consumed = s.snapshot().consumedSeq;
  frame(panned.id);
  EXPECT_EQ(s.snapshot().consumedSeq, consumed) << "the same result as before";
  const std::vector<uint8_t> pannedMask = readMask(s.maskForTest().target());
  EXPECT_NEAR(leftEdge(pannedMask, W, kRow), 109, 1);
  // And back.
  frame(still.id);
  EXPECT_TRUE(readMask(s.maskForTest().target()) == stillMask);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  s.release();
  still.release();
  panned.release();
}

// A shot for the cut: a room of fine noise of its own (`room`) with a red
// performer at columns x..x+40 and rows 40..110 from the top, 256 x 144; its
// green and blue scaled by `gain` (a light change).
std::vector<uint8_t> shotPicture(uint32_t room, int32_t x0, float gain = 1.0f) {
  constexpr int32_t W = 256, H = 144;
  std::vector<uint8_t> px(static_cast<size_t>(W * H) * 4);
  for (int32_t y = 0; y < H; ++y) {
    for (int32_t x = 0; x < W; ++x) {
      uint32_t n = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u + room * 2246822519u;
      n = (n ^ (n >> 13)) * 1274126177u;
      n ^= n >> 16;
      uint8_t* p = &px[static_cast<size_t>(y * W + x) * 4];
      p[0] = x >= x0 && x < x0 + 40 && y >= 40 && y < 110 ? 255 : 40;
      p[1] = static_cast<uint8_t>(gain * static_cast<float>(60 + (n >> 24) % 120));
      p[2] = static_cast<uint8_t>(gain * static_cast<float>(60 + (n >> 16) % 120));
      p[3] = 255;
    }
  }
  return px;
}

// Ink (>= one half) in columns x0..x1 of the mask (rows as read).
int inkIn(const std::vector<uint8_t>& mask, int32_t w, int32_t x0, int32_t x1) {
  int n = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    const int32_t x = static_cast<int32_t>(i % static_cast<size_t>(w));
    n += x >= x0 && x < x1 && mask[i] >= 128;
  }
  return n;
}

// The worker's mask as this frame moved it (rows as read).
std::vector<uint8_t> movedMask(fx::Subject& s, int32_t w, int32_t h) {
  std::vector<uint8_t> out(static_cast<size_t>(w * h));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, s.snapshot().movedMask);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, out.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return out;
}

// The share of the tiles of this frame's move that matched (cut_match.h).
float matchShare(fx::Subject& s) {
  float v = 0.0f;
  glBindTexture(GL_TEXTURE_2D, s.maskForTest().motionForTest()->matchQualityTexture());
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, &v);
  glBindTexture(GL_TEXTURE_2D, 0);
  return v;
}

// A cut: the frame drawn is another picture than the one the worker's mask came
// from. From the first frame of the new shot nothing of the last shot's performer
// is printed, before the worker has seen the new shot; once it has, the new
// shot's performer is. The same picture in another light is no cut.
TEST(SubjectPipeline, NoMaskIsMovedIntoAnotherShot) {
  constexpr int32_t W = 256, H = 144, kRow = 144 - 1 - 75;  // a row of the performer, bottom-up
  Texture a = makeInput(W, H, shotPicture(1, 100)), b = makeInput(W, H, shotPicture(2, 30));
  Texture dimmed = makeInput(W, H, shotPicture(1, 100, 0.6f));
  HostTarget host;
  fx::Subject s;
  s.hooks().segment = redIsPerson;
  ASSERT_TRUE(s.init());
  double t = 1.0;
  const auto frame = [&](GLuint input) {
    run(s, input, 1.0f, 1.0f, W, H, kAiPerson, 0.0f, false, t, 1.0 / 30, host.fbo());
    t += 1.0 / 30;
  };
  const auto settle = [&](GLuint input) {
    const uint64_t from = s.snapshot().consumedSeq;
    for (int i = 0; i < 50 && s.snapshot().consumedSeq < from + 3; ++i) {
      frame(input);
      waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
    }
    ASSERT_GE(s.snapshot().consumedSeq, from + 3);
    frame(input);
  };
  ASSERT_NO_FATAL_FAILURE(settle(a.id));
  s.hooks().holdReadbacks = kHoldAll;  // no newer result until the new shot is shown
  frame(a.id);
  // The last frame handed over before the hold is analysed and taken up.
  ASSERT_TRUE(waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; }));
  frame(a.id);
  EXPECT_EQ(leftEdge(readMask(s.maskForTest().target()), W, kRow), 100);
  const int before = inkIn(readMask(s.maskForTest().target()), W, 100, 140);
  EXPECT_GT(before, 40 * 60);

  const uint64_t consumed = s.snapshot().consumedSeq;
  frame(dimmed.id);
  // (What the motion estimate, matched on luma differences, makes of a light
  // change is another matter: it scrambles the moved mask.)
  EXPECT_GE(matchShare(s), fx::RenderMotionGpu::cutShare()) << "another light is no cut";
  EXPECT_GT(inkIn(movedMask(s, W, H), W, 0, W), 0);
  frame(b.id);
  EXPECT_EQ(s.snapshot().consumedSeq, consumed) << "the same result as before";
  EXPECT_LT(matchShare(s), fx::RenderMotionGpu::cutShare());
  EXPECT_EQ(inkIn(movedMask(s, W, H), W, 0, W), 0);
  EXPECT_EQ(inkIn(readMask(s.maskForTest().target()), W, 0, W), 0) << "the cut's own frame";
  frame(b.id);
  EXPECT_EQ(inkIn(readMask(s.maskForTest().target()), W, 0, W), 0) << "the frame after";

  // The first analysis of the new shot is taken as it is: its places have nothing
  // to do with the last shot's, and are not approached from them.
  s.hooks().holdReadbacks = 0;
  for (int i = 0; i < 50 && !(s.snapshot().target.box[0] < 0.2f); ++i) {
    frame(b.id);
    waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
  }
  ASSERT_NEAR(s.snapshot().target.box[0], 30.0f / W, 1.0f / W);
  EXPECT_NEAR(s.info().box[0], 30.0f / W, 2.0f / W) << "taken over, not approached";
  ASSERT_NO_FATAL_FAILURE(settle(b.id));
  const std::vector<uint8_t> after = readMask(s.maskForTest().target());
  EXPECT_EQ(leftEdge(after, W, kRow), 30) << "the new shot's performer";
  EXPECT_EQ(inkIn(after, W, 100, 140), 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  s.release();
  a.release();
  b.release();
  dimmed.release();
}

// Instances drawn on one context share one set of motion passes, freed with the
// last of them.
TEST(SubjectPipeline, InstancesShareTheMotionPassesOfTheirContext) {
  const int before = fx::SharedRenderMotion::contextCount();
  fx::Subject a, b;
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(b.init());
  EXPECT_TRUE(a.maskForTest().hasMotion());
  EXPECT_EQ(a.maskForTest().motionForTest(), b.maskForTest().motionForTest());
  EXPECT_EQ(fx::SharedRenderMotion::contextCount(), before + 1);
  a.release();
  EXPECT_FALSE(a.maskForTest().hasMotion());
  EXPECT_TRUE(b.maskForTest().motionForTest()->ready());
  b.release();
  EXPECT_EQ(fx::SharedRenderMotion::contextCount(), before);
}

// A region reaching past the input's side (a performer near the edge, kept near
// the middle of the network's picture) is drawn black beyond the edge, the rest
// as the input is; the whole frame in the same capture has no black in it.
TEST(SubjectPipeline, ARegionPastThePicturesEdgeIsBlackBeyondIt) {
  HostTarget host;
  Texture input = makeUniformInput(16, 9, 90, 90, 90, 255);
  fx::Subject s;
  std::mutex looksMutex;
  std::vector<std::vector<uint8_t>> looks;  // the worker's looks, in order
  s.hooks().segment = [&](const uint8_t* frame, int32_t w, int32_t h, float* mask) {
    {
      std::lock_guard<std::mutex> lock(looksMutex);
      looks.emplace_back(frame, frame + static_cast<size_t>(w * h) * 4);
    }
    std::fill(mask, mask + w * h, 0.0f);
  };
  ASSERT_TRUE(s.init());
  double t = 1.0;
  const auto frame = [&] {
    run(s, input.id, 1.0f, 1.0f, 16, 9, kAiPerson, 0.5f, false, t, 1.0 / 30, host.fbo());
    t += 1.0;
    waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
  };
  for (int i = 0; i < 50 && s.snapshot().consumedSeq == 0; ++i) frame();
  ASSERT_GE(s.snapshot().consumedSeq, 1u);
  fx::RegionPlan plan = fx::wholeFramePlan();
  plan.count = 2;
  plan.looks[1].kind = fx::LookKind::Track;
  plan.looks[1].rect = fx::RegionRect{-0.25f, 0.2f, 0.25f, 0.64f};  // its left half past the edge
  plan.looks[1].id = 1;
  // The plan is given before every frame (the worker's own plan would follow its
  // analyses), until an analysis has looked with it: two looks, the second the
  // region's.
  const auto px = [](const std::vector<uint8_t>& look, int32_t x, int32_t row) {
    return &look[(static_cast<size_t>(row) * 256 + static_cast<size_t>(x)) * 4];
  };
  size_t first = 0;
  {
    std::lock_guard<std::mutex> looksLock(looksMutex);
    first = looks.size();
  }
  int regionLook = -1;
  for (int i = 0; i < 30 && regionLook < 0; ++i) {
    s.workerForTest().setNextPlanForTest(plan);
    frame();
    std::lock_guard<std::mutex> looksLock(looksMutex);
    for (size_t k = first + 1; k < looks.size() && regionLook < 0; ++k) {
      if (px(looks[k], 0, 71)[3] != 255) regionLook = static_cast<int>(k);
    }
  }
  std::lock_guard<std::mutex> lock(looksMutex);
  ASSERT_GT(regionLook, 0) << "no look was drawn for the region";
  const std::vector<uint8_t>& whole = looks[static_cast<size_t>(regionLook) - 1];
  const std::vector<uint8_t>& region = looks[static_cast<size_t>(regionLook)];
  for (int32_t row : {0, 71, 143}) {
    for (int32_t x : {0, 60, 125, 130, 200, 255}) {
      EXPECT_EQ(px(whole, x, row)[0], 90) << x << "," << row << " of the whole frame";
      const uint8_t* p = px(region, x, row);
      if (x < 126) {
        EXPECT_EQ(p[0] + p[1] + p[2] + p[3], 0) << x << "," << row << " past the edge";
      } else if (x > 129) {
        EXPECT_EQ(p[0], 90) << x << "," << row << " inside";
        EXPECT_EQ(p[3], 255) << x << "," << row << " inside";
      }
    }
  }
  s.release();
  input.release();
}

// A capture with regions reads back several blocks: it goes into the slot with
// the most room, and waits while another such capture is in flight, so that only
// one slot's buffer grows past the whole frame; whole-frame captures keep to the
// others.
TEST(SubjectPipeline, OnlyOneReadbackSlotGrowsForRegions) {
  HostTarget host;
  Texture input = makeUniformInput(16, 9, 90, 90, 90, 255);
  fx::Subject s;
  // Nobody in the picture: the worker asks for the whole frame and a search tile.
  s.hooks().segment = [](const uint8_t*, int32_t w, int32_t h, float* mask) { std::fill(mask, mask + w * h, 0.0f); };
  ASSERT_TRUE(s.init());
  double t = 1.0;
  const auto frame = [&] {
    run(s, input.id, 1.0f, 1.0f, 16, 9, kAiPerson, 0.5f, false, t, 1.0 / 30, host.fbo());
    t += 1.0;
  };
  const GLsizeiptr block = 256 * 144 * 4;
  for (int i = 0; i < 50 && s.snapshot().consumedSeq == 0; ++i) {
    frame();
    waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
  }
  ASSERT_GE(s.snapshot().consumedSeq, 1u);
  ASSERT_EQ(fx::blocksFor(s.snapshot().nextPlan), 2);
  // Frames at the same time capture nothing: the read-backs in flight drain.
  for (int i = 0; i < 50 && fenceCount(s) > 0; ++i) {
    glFinish();
    run(s, input.id, 1.0f, 1.0f, 16, 9, kAiPerson, 0.5f, false, t - 1.0, 0.0, host.fbo());
    waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
  }
  ASSERT_EQ(fenceCount(s), 0);
  s.hooks().holdReadbacks = kHoldAll;  // nothing finishes from here on
  frame();
  ASSERT_EQ(fenceCount(s), 1);
  int grown = -1;
  fx::SubjectSnapshot snap = s.snapshot();
  for (int k = 0; k < fx::ReadbackRing::kSlots; ++k) {
    if (snap.fenced[k]) grown = k;
  }
  ASSERT_GE(grown, 0);
  EXPECT_EQ(snap.slots[grown].desc.blocks(), 2);
  EXPECT_GE(snap.slots[grown].capacity, static_cast<size_t>(2 * block));
  frame();
  EXPECT_EQ(fenceCount(s), 1) << "a second capture with regions waits for the first";
  s.workerForTest().setNextPlanForTest(fx::wholeFramePlan());
  frame();
  EXPECT_EQ(fenceCount(s), 2) << "the whole frame alone goes on";
  snap = s.snapshot();
  for (int k = 0; k < fx::ReadbackRing::kSlots; ++k) {
    if (k != grown) {
      EXPECT_LT(snap.slots[k].capacity, static_cast<size_t>(2 * block));
    }
  }
  s.release();
  input.release();
}

}  // namespace

// A region look whose network output is faint all over its picture (0.3, well
// below a person) around a person, drawn at Edge Soft 1, where faint values
// become visible ink: the mask shows the person and nothing of the region, no
// pale rectangle, on either side of its border.
TEST(SubjectPipeline, ARegionsFaintValuesLeaveNoRectangle) {
  constexpr int32_t W = 64, H = 36;
  // Grey, a blue band at the left (only the whole frame's look sees it) and a red
  // performer at columns 38..41, rows 14..25 from the top.
  std::vector<uint8_t> px(static_cast<size_t>(W * H) * 4);
  for (int32_t y = 0; y < H; ++y) {
    for (int32_t x = 0; x < W; ++x) {
      uint8_t* p = &px[static_cast<size_t>(y * W + x) * 4];
      const bool performer = x >= 38 && x < 42 && y >= 14 && y < 26;
      p[0] = performer ? 230 : 60;
      p[1] = 60;
      p[2] = x < 8 ? 230 : 60;
      p[3] = 255;
    }
  }
  Texture input = makeInput(W, H, px);
  HostTarget host;
  fx::Subject s;
  s.hooks().segment = [](const uint8_t* frame, int32_t w, int32_t h, float* mask) {
    redIsPerson(frame, w, h, mask);
    bool whole = false;
    for (int32_t i = 0; i < w * h && !whole; ++i) whole = frame[i * 4 + 2] >= 128;
    if (whole) return;
    for (int32_t i = 0; i < w * h; ++i) mask[i] = std::max(mask[i], 0.3f);
  };
  ASSERT_TRUE(s.init());
  fx::RegionPlan plan = fx::wholeFramePlan();
  plan.count = 2;
  const fx::RegionRect tile{0.4f, 0.1f, 0.9f, 0.9f};  // columns 25.6..57.6, rows 3.6..32.4 from the top
  plan.looks[1] = fx::Look{fx::LookKind::Search, tile, 0};
  double t = 1.0;
  for (int i = 0; i < 40; ++i, t += 1.0 / 30) {
    s.workerForTest().setNextPlanForTest(plan);
    run(s, input.id, 1.0f, 1.0f, W, H, kAiPerson, 1.0f, false, t, 1.0 / 30, host.fbo());
    glFinish();
    ASSERT_TRUE(waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; }));
  }
  ASSERT_GE(s.snapshot().consumedSeq, 10u);
  run(s, input.id, 1.0f, 1.0f, W, H, kAiPerson, 1.0f, false, t, 1.0 / 30, host.fbo());
  const std::vector<uint8_t> mask = readMask(s.maskForTest().target());
  ASSERT_EQ(mask.size(), static_cast<size_t>(W * H));
  const auto at = [&](int32_t x, int32_t yTop) { return mask[static_cast<size_t>((H - 1 - yTop) * W + x)]; };
  EXPECT_GE(at(39, 20), 250) << "the performer";
  // Away from the performer (the refine pass and the network's edge spread them
  // a few pixels), inside and outside the region alike: no ink.
  int32_t worst = 0, worstX = -1, worstY = -1;
  for (int32_t y = 0; y < H; ++y) {
    for (int32_t x = 0; x < W; ++x) {
      if (x >= 38 - 6 && x < 42 + 6 && y >= 14 - 6 && y < 26 + 6) continue;
      if (at(x, y) > worst) {
        worst = at(x, y);
        worstX = x;
        worstY = y;
      }
    }
  }
  EXPECT_LE(worst, 4) << "at " << worstX << "," << worstY << " (a pale rectangle is some 50)";
  s.release();
  input.release();
}
