// Paths a live show can take that the ordinary frame road does not: the output's
// aspect crossing 1.3 while the worker is busy, and a release and new init after a
// result was already received. The segmentation is the red-is-person stand-in;
// read-backs are held and the worker gated, so the order of events is fixed.
#include <gtest/gtest.h>

#include <vector>

#include "subject/subject.h"
#include "tests/subject/subject_test_util.h"

using namespace subject_test;

namespace {

struct HostTarget {
  RenderTarget target;
  HostTarget() { EXPECT_TRUE(target.create(8, 8, GL_RGBA8, false, false)); }
  ~HostTarget() { target.release(); }
};

bool allEqual(const std::vector<uint8_t>& v, uint8_t value) {
  for (uint8_t x : v) {
    if (x != value) return false;
  }
  return !v.empty();
}

// Landscape read-back taken, then the output turns square while the worker is busy;
// the landscape read-back is handed over after the switch and analysed at its own
// size, the next capture is square, then back to landscape. The mask texture
// follows each published size, and the mask target the output's.
TEST(SubjectFailurePaths, AspectCrossingWhileTheWorkerRuns) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  fx::Subject s;
  Gate gate;
  std::vector<int32_t> heights;  // worker thread only until published
  s.hooks().segment = [&heights](const uint8_t* f, int32_t w, int32_t h, float* m) {
    heights.push_back(h);
    redIsPerson(f, w, h, m);
  };
  s.hooks().frameTaken = [&gate] { gate.pass(); };
  ASSERT_TRUE(s.init());
  double t = 1.0;
  auto frame = [&](int32_t w, int32_t h) {
    run(s, input.id, 1.0f, 1.0f, w, h, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    t += 0.05;
  };

  // 1. A landscape capture, held back on the GPU side.
  s.hooks().holdReadbacks = 7;
  frame(64, 36);
  ASSERT_EQ(s.snapshot().slots[0].desc.size.height(), 144);
  ASSERT_EQ(fenceCount(s), 1);
  // 2. The output turns square: the landscape read-back is handed over now.
  s.hooks().holdReadbacks = 0;
  glFinish();
  frame(40, 40);
  EXPECT_EQ(s.snapshot().analysisSize.height(), 256);
  ASSERT_TRUE(gate.waitArrived(1));
  EXPECT_EQ(fenceCount(s), 0) << "no capture while the worker is busy";
  EXPECT_EQ(s.maskForTest().target().texture.width, 40);
  EXPECT_EQ(s.maskForTest().target().texture.height, 40);
  gate.release();
  ASSERT_TRUE(waitPublished(s, 1));
  // 3. The landscape result arrives at the square output; the next capture is square.
  frame(40, 40);
  EXPECT_EQ(s.snapshot().consumedSeq, 1u);
  EXPECT_EQ(s.snapshot().maskTextureWidth, 256);
  EXPECT_EQ(s.snapshot().maskTextureHeight, 144);
  EXPECT_TRUE(allEqual(readMask(s.maskForTest().target()), 255)) << "the red picture is all person";
  auto idle = [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; };
  for (int i = 0; i < 100 && s.snapshot().maskTextureHeight != 256; ++i) {
    glFinish();
    frame(40, 40);
    waitFor(s, idle);
  }
  EXPECT_GE(s.snapshot().consumedSeq, 2u);
  EXPECT_EQ(s.snapshot().maskTextureWidth, 256);
  EXPECT_EQ(s.snapshot().maskTextureHeight, 256) << "re-created at the square size";
  EXPECT_TRUE(allEqual(readMask(s.maskForTest().target()), 255));
  // 4. Back to landscape.
  for (int i = 0; i < 100 && s.snapshot().maskTextureHeight != 144; ++i) {
    glFinish();
    frame(64, 36);
    waitFor(s, idle);
  }
  EXPECT_EQ(s.snapshot().maskTextureHeight, 144) << "re-created at the landscape size";
  EXPECT_EQ(s.maskForTest().target().texture.width, 64);
  EXPECT_EQ(s.maskForTest().target().texture.height, 36);
  EXPECT_TRUE(allEqual(readMask(s.maskForTest().target()), 255));
  s.release();
  ASSERT_GE(heights.size(), 3u);
  EXPECT_EQ(heights[0], 144) << "the landscape read-back, handed over after the switch";
  EXPECT_EQ(heights[1], 256);
  EXPECT_EQ(heights.back(), 144);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  input.release();
}

// A result received before a release is not taken up again after the new init: the
// analyser starts over (no result yet, the network mask all zero) until the
// restarted worker publishes a new one.
TEST(SubjectFailurePaths, ReleaseThenInitWithAResultAlreadyReceived) {
  HostTarget host;
  Texture input = makeUniformInput(4, 4, 255, 0, 0, 255);
  fx::Subject s;
  s.hooks().segment = redIsPerson;
  ASSERT_TRUE(s.init());
  double t = 1.0;
  auto frame = [&] {
    run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.5f, false, t, 0.05, host.target.fbo);
    t += 0.05;
  };
  auto idle = [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; };
  for (int i = 0; i < 100 && s.snapshot().consumedSeq == 0; ++i) {
    glFinish();
    frame();
    waitFor(s, idle);
  }
  ASSERT_EQ(s.snapshot().consumedSeq, 1u);
  ASSERT_TRUE(s.info().hasPerson);
  s.release();

  // The worker may have published one more result before the release: that one
  // is not taken up either.
  uint64_t old;
  {
    old = s.snapshot().publishedSeq;
  }
  ASSERT_TRUE(s.init());
  s.hooks().holdReadbacks = 7;  // nothing new reaches the worker for now
  frame();
  EXPECT_EQ(s.snapshot().consumedSeq, old);
  EXPECT_FALSE(s.snapshot().hasCurrent) << "the old result is not taken up again";
  EXPECT_TRUE(allEqual(readMask(s.maskForTest().target()), 0)) << "no result yet: no person anywhere";
  EXPECT_EQ(s.snapshot().maskTextureWidth, 256);
  EXPECT_EQ(s.snapshot().maskTextureHeight, 144);

  s.hooks().holdReadbacks = 0;
  for (int i = 0; i < 100 && s.snapshot().consumedSeq <= old; ++i) {
    glFinish();
    frame();
    waitFor(s, idle);
  }
  EXPECT_EQ(s.snapshot().consumedSeq, old + 1);
  EXPECT_TRUE(s.snapshot().hasCurrent);
  EXPECT_TRUE(s.info().hasPerson);
  EXPECT_TRUE(allEqual(readMask(s.maskForTest().target()), 255));
  s.release();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  input.release();
}

}  // namespace
