// The frame road allocates nothing once sizes are stable: every operator new in the
// process is counted while 100 frames run with the real networks busy on the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "fx/subject.h"
#include "tests/subject/subject_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers bring their own operator new, which the driver's libraries mix with
// free(): the count runs in the plain build only.
#define QEV_COUNT_ALLOCATIONS 0
#else
#define QEV_COUNT_ALLOCATIONS 1
#endif

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gRenderAllocations{0};
std::atomic<long> gOtherAllocations{0};
std::thread::id gRenderThread;

[[maybe_unused]] void* counted(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed)) {
    (std::this_thread::get_id() == gRenderThread ? gRenderAllocations : gOtherAllocations)++;
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

#if QEV_COUNT_ALLOCATIONS
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

using namespace subject_test;

namespace {

TEST(SubjectAllocation, HundredFramesAfterWarmUpAllocateNothing) {
  if (!QEV_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are counted in the plain build";
  gRenderThread = std::this_thread::get_id();
  std::vector<uint8_t> px(static_cast<size_t>(96 * 54) * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 % 251);
  Texture input = makeInput(96, 54, px);
  RenderTarget host;
  ASSERT_TRUE(host.create(96, 54, GL_RGBA8, false, false));
  fx::Subject s;
  ASSERT_TRUE(s.init());
  double t = 1.0;
  auto frame = [&] {
    s.process(input.id, 1.0f, 1.0f, 96, 54, 1, 0.3f, false, t, 1.0 / 30, host.fbo);
    t += 1.0 / 29;
  };
  // Warm-up: both exchanged buffers of each kind have grown, networks are loaded.
  for (int i = 0; i < 200 && s.consumedSeq < 3; ++i) {
    frame();
    waitFor(s, [](fx::Subject& x) { return !x.framePending && !x.workerBusy; });
  }
  ASSERT_GE(s.consumedSeq, 3u);

  gCounting = true;
  delete new int(1);  // the counter itself works
  ASSERT_EQ(gRenderAllocations.exchange(0), 1);
  const uint64_t before = s.consumedSeq;
  for (int i = 0; i < 100; ++i) {
    frame();
    if (i % 10 == 0) waitFor(s, [](fx::Subject& x) { return !x.framePending && !x.workerBusy; });
  }
  gCounting = false;
  EXPECT_GT(s.consumedSeq, before) << "results kept arriving during the count";
  EXPECT_EQ(gRenderAllocations.load(), 0);
  EXPECT_EQ(gOtherAllocations.load(), 0) << "the worker allocated per frame";
  s.release();
  host.release();
  input.release();
}

}  // namespace
