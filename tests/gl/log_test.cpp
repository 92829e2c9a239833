/*
 * Checks which thread a log line is delivered on and when. The thread that last called pumpLog is
 * the host thread and its lines reach the sink at once; lines from elsewhere wait in a bounded
 * queue for the next pump. Tests therefore pump first when they want direct delivery, and take the
 * captured lines between steps to see what has arrived so far.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "gl/log.h"
#include "tests/gl/log_capture.h"

namespace {

// The capture is constructed before SetUp and destroyed after TearDown, so its sink is in place
// during both resets. The reset brings back the state in which no host thread is known.
class LogTest : public testing::Test {
 protected:
  void SetUp() override { fx::resetLogForTesting(); }
  void TearDown() override { fx::resetLogForTesting(); }
  LogCapture capture;
};

TEST_F(LogTest, HostThreadLinesGoStraightThroughUnchanged) {
  fx::pumpLog();
  fx::log("shader '%s' (%s) failed: %d", "copy", "fs", 7);
  // An empty message still counts as a line.
  fx::log("%s", "");
  const auto lines = capture.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "shader 'copy' (fs) failed: 7");
  EXPECT_EQ(lines[1], "");
}

TEST_F(LogTest, LongLinesAreCutTo2047Bytes) {
  fx::pumpLog();
  const std::string long3000(3000, 'x');
  fx::log("%s", long3000.c_str());
  const auto lines = capture.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(2047, 'x'));
}

TEST_F(LogTest, LinesBeforeTheFirstPumpWaitForItInOrder) {
  // No host thread yet: even the future host thread queues.
  fx::log("early %d", 1);
  std::thread([] { fx::log("early %d", 2); }).join();
  fx::log("early %d", 3);
  EXPECT_TRUE(capture.take().empty());
  fx::pumpLog();
  fx::log("direct");
  const auto lines = capture.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "early 1");
  EXPECT_EQ(lines[1], "early 2");
  EXPECT_EQ(lines[2], "early 3");
  EXPECT_EQ(lines[3], "direct");
}

TEST_F(LogTest, OtherThreadsReachTheHostOnlyAtAPumpAndAtMost32) {
  fx::pumpLog();
  std::thread([] {
    // Logs 8 lines more than the queue holds. The earliest are kept, so 0 to 31 arrive and 32 to
    // 39 are lost.
    for (int i = 0; i < 40; ++i) fx::log("worker %d", i);
  }).join();
  EXPECT_TRUE(capture.take().empty());
  fx::pumpLog();
  const auto lines = capture.take();
  ASSERT_EQ(lines.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(lines[i], "worker " + std::to_string(i));
  // The 8 dropped lines never come.
  fx::pumpLog();
  EXPECT_TRUE(capture.take().empty());
  // The queue is free again after the pump.
  std::thread([] { fx::log("later"); }).join();
  fx::pumpLog();
  const auto again = capture.take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], "later");
}

TEST_F(LogTest, PumpMovesTheHostThread) {
  fx::pumpLog();
  std::thread([] {
    fx::pumpLog();  // this thread is the host thread now
    fx::log("from the new host thread");
  }).join();
  EXPECT_EQ(capture.take().size(), 1u);
  // The main thread lost its role to the other thread's pump, so this waits until it pumps again
  // itself.
  fx::log("now queued");
  EXPECT_TRUE(capture.take().empty());
  fx::pumpLog();
  EXPECT_EQ(capture.take().size(), 1u);
}

TEST_F(LogTest, NoSinkDropsLinesQuietly) {
  fx::setLogSink(nullptr);
  fx::pumpLog();
  fx::log("nobody listens");
  std::thread([] { fx::log("nor here"); }).join();
  fx::pumpLog();
  fx::hostLog(nullptr);
  // With a sink back in place, the final check also shows that the lines logged without one were
  // not held for later.
  fx::setLogSink(&LogCapture::sink);
  fx::hostLog(nullptr);  // a null line is not delivered
  EXPECT_TRUE(capture.take().empty());
}

}  // namespace
