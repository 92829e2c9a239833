// The analysis worker without GL: frames handed straight into its hand-off area,
// the results it publishes, its stop in the middle of a frame and its idle exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "subject/worker_thread.h"
#include "tests/subject/subject_test_util.h"

namespace {

using subject_test::Gate;
using subject_test::redIsPerson;
using subject_test::waitUntil;

// A landscape frame, rows bottom-up: red (a person to redIsPerson) in the left
// half, grey elsewhere.
std::vector<uint8_t> halfRedFrame(const fx::CaptureDesc& desc) {
  const int32_t w = desc.size.width(), h = desc.size.height();
  std::vector<uint8_t> px(desc.layout().bytes(), 90);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w / 2; ++x) px[(static_cast<size_t>(y) * w + x) * 4] = 255;
  }
  return px;
}

fx::CaptureDesc landscape() {
  fx::CaptureDesc desc;
  desc.size = fx::AnalysisSize(fx::AnalysisSize::Shape::Landscape);
  return desc;
}

bool published(fx::AnalysisWorker& worker, uint64_t seq) {
  return waitUntil([&] {
    const fx::WorkerState s = worker.state();
    return s.publishedSeq >= seq && !s.workerBusy && !s.framePending;
  });
}

TEST(AnalysisWorker, AHandedFrameIsAnalysedAndItsResultTakenOnce) {
  fx::SubjectHooks hooks;
  hooks.segment = redIsPerson;
  fx::AnalysisWorker worker(hooks);
  worker.markDrawn();
  worker.tend(false);
  ASSERT_TRUE(worker.idleFor(16.0f / 9.0f));
  const fx::CaptureDesc desc = landscape();
  const std::vector<uint8_t> frame = halfRedFrame(desc);
  worker.handOff(frame.data(), desc);
  EXPECT_EQ(worker.state().framesHandedOff, 1u);
  ASSERT_TRUE(published(worker, 1));

  uint64_t consumed = 0;
  fx::SubjectInfo info;
  std::vector<uint8_t> mask;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(worker.takeResult(&consumed, &info, [&](const fx::AnalysisResult& r) {
    mask = r.maskBytes;
    w = r.maskWidth;
    h = r.maskHeight;
    EXPECT_EQ(r.frameLuma.size(), static_cast<size_t>(w) * h) << "the frame's luma comes with the mask";
  }));
  EXPECT_EQ(consumed, 1u);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 144);
  ASSERT_EQ(mask.size(), 256u * 144u);
  EXPECT_EQ(mask[70 * 256 + 10], 255) << "person on the left";
  EXPECT_EQ(mask[70 * 256 + 250], 0) << "background on the right";
  EXPECT_TRUE(info.hasPerson);
  EXPECT_FALSE(worker.takeResult(&consumed, &info, [](const fx::AnalysisResult&) {})) << "taken once";
  // A person found: the next face crop is chosen around them, at the output's aspect.
  const fx::CaptureRequest next = worker.nextCapture();
  EXPECT_NEAR(next.faceRoi[2] * 16.0f / 9.0f, next.faceRoi[3], 1e-5f);
  EXPECT_LT(next.faceRoi[0] + next.faceRoi[2] / 2, 0.5f);
  worker.stop();
  EXPECT_FALSE(worker.state().workerRunning);
}

// While the worker analyses, it takes no further frame; a stop in the middle of
// the frame gives the frame up without publishing it, and clears the flags.
TEST(AnalysisWorker, BusyWhileAnalysingAndAStopGivesTheFrameUp) {
  fx::SubjectHooks hooks;
  Gate gate;
  std::atomic<bool> inAnalysis{false};
  fx::AnalysisWorker* self = nullptr;
  hooks.segment = [&](const uint8_t* f, int32_t w, int32_t h, float* m) {
    inAnalysis = true;
    waitUntil([&] { return self->stopRequestedForTest(); });
    redIsPerson(f, w, h, m);
  };
  hooks.frameTaken = [&gate] { gate.pass(); };
  fx::AnalysisWorker worker(hooks);
  self = &worker;
  worker.markDrawn();
  worker.tend(false);
  const fx::CaptureDesc desc = landscape();
  const std::vector<uint8_t> frame = halfRedFrame(desc);
  worker.handOff(frame.data(), desc);
  ASSERT_TRUE(gate.waitArrived(1));
  EXPECT_FALSE(worker.canTake()) << "busy with the frame";
  EXPECT_TRUE(worker.state().workerBusy);
  gate.release();
  ASSERT_TRUE(waitUntil([&] { return inAnalysis.load(); }));
  worker.stop();
  const fx::WorkerState s = worker.state();
  EXPECT_EQ(s.publishedSeq, 0u) << "the frame in hand is given up";
  EXPECT_FALSE(s.workerBusy || s.framePending || s.stopRequested || s.abandonFrame);
  EXPECT_FALSE(s.workerRunning);
  EXPECT_TRUE(worker.canTake());
}

// Undrawn for its idle exit, the worker leaves by itself with its hand-off buffer;
// tend() joins it and starts the next, which takes a frame as the first did. Input
// Alpha (hands nothing) does not bring one back.
TEST(AnalysisWorker, LeavesWhenIdleAndTheNextTendStartsAnother) {
  fx::SubjectHooks hooks;
  hooks.segment = redIsPerson;
  std::atomic<int> left{0};
  hooks.leaving = [&left] { ++left; };
  fx::AnalysisWorker worker(hooks);
  worker.setIdleExit(std::chrono::milliseconds(50));
  worker.markDrawn();
  worker.tend(false);
  const fx::CaptureDesc desc = landscape();
  const std::vector<uint8_t> frame = halfRedFrame(desc);
  worker.handOff(frame.data(), desc);
  ASSERT_TRUE(published(worker, 1));
  ASSERT_TRUE(waitUntil([&] { return worker.state().workerGone; }));
  fx::WorkerState s = worker.state();
  EXPECT_EQ(left.load(), 1);
  EXPECT_TRUE(s.workerRunning) << "ended, not yet joined";
  EXPECT_EQ(s.pendingCapacity, 0u) << "the hand-off buffer went with it";
  EXPECT_FALSE(s.publishedMaskEmpty) << "the last result stays";

  worker.tend(true);
  s = worker.state();
  EXPECT_FALSE(s.workerRunning) << "joined; Input Alpha starts none";
  EXPECT_EQ(s.workerStarts, 1u);
  worker.markDrawn();
  worker.tend(false);
  s = worker.state();
  EXPECT_TRUE(s.workerRunning);
  EXPECT_EQ(s.workerStarts, 2u);
  EXPECT_FALSE(s.workerGone);
  worker.handOff(frame.data(), desc);
  ASSERT_TRUE(published(worker, 2));
  worker.stop();
}

}  // namespace
