// The frame road allocates nothing once sizes are stable: every operator new in the
// process, and every allocation of whole pages, is counted while 100 frames run
// with the real networks busy on the worker.
// And the one allocation it can make, growing the hand-off buffer for a read-back,
// fails without leaving the read-back buffer mapped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "subject/subject.h"
#include "subject/subject_regions.h"
#include "nn/page_block.h"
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
std::atomic<std::size_t> gFailSize{0};  // the render thread's next allocation of this size fails

[[maybe_unused]] void* counted(std::size_t size) {
  if (size == gFailSize.load() && std::this_thread::get_id() == gRenderThread && gFailSize.exchange(0) == size) {
    throw std::bad_alloc();
  }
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
    run(s, input.id, 1.0f, 1.0f, 96, 54, kAiPerson, 0.3f, false, t, 1.0 / 30, host.fbo);
    t += 1.0 / 29;
  };
  // Warm-up: both exchanged buffers of each kind have grown, networks are loaded,
  // and the search for small performers has been round all its tiles twice (a
  // faint answer in this noise starts tracks, whose looks take more room once).
  const uint64_t warmFrames = 2 * fx::RegionTracker::kSearchTiles + 3;
  for (int i = 0; i < 400 && s.snapshot().consumedSeq < warmFrames; ++i) {
    frame();
    waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
  }
  ASSERT_GE(s.snapshot().consumedSeq, warmFrames);

  gCounting = true;
  delete new int(1);  // the counter itself works
  ASSERT_EQ(gRenderAllocations.exchange(0), 1);
  const uint64_t before = s.snapshot().consumedSeq;
  const unsigned long long pagesBefore = nn::pageAllocations();
  for (int i = 0; i < 100; ++i) {
    frame();
    if (i % 10 == 0) waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
  }
  gCounting = false;
  EXPECT_EQ(nn::pageAllocations(), pagesBefore) << "pages taken straight from the system count too";
  EXPECT_GT(s.snapshot().consumedSeq, before) << "results kept arriving during the count";
  EXPECT_EQ(gRenderAllocations.load(), 0);
  EXPECT_EQ(gOtherAllocations.load(), 0) << "the worker allocated per frame";
  s.release();
  host.release();
  input.release();
}

// The copy of a finished read-back grows the hand-off buffer to the frame's size
// the first time. When that allocation fails the frame is lost, but the read-back
// buffer must not stay mapped (a mapped buffer would make the next read into it a
// GL error) or bound, and the next frames hand off as usual.
TEST(SubjectAllocation, AFailedCopyOfAReadbackLeavesNoBufferMapped) {
  if (!QEV_COUNT_ALLOCATIONS) GTEST_SKIP() << "operator new is replaced in the plain build only";
  gRenderThread = std::this_thread::get_id();
  Texture input = makeUniformInput(32, 18, 255, 0, 0, 255);
  RenderTarget host;
  ASSERT_TRUE(host.create(32, 18, GL_RGBA8, false, false));
  fx::Subject s;
  s.hooks().segment = redIsPerson;
  ASSERT_TRUE(s.init());
  double t = 1.0;
  auto frame = [&] {
    run(s, input.id, 1.0f, 1.0f, 32, 18, kAiPerson, 0.3f, false, t, 0.05, host.fbo);
    t += 0.05;
  };
  frame();
  ASSERT_EQ(fenceCount(s), 1);
  const GLuint buffer = s.snapshot().readbackBuffers[0];
  glFinish();
  gFailSize = 256u * 144u * 4u;
  EXPECT_THROW(frame(), std::bad_alloc);
  EXPECT_EQ(gFailSize.exchange(0), 0u) << "the copy's allocation was the one that failed";

  GLint bound = -1, mapped = -1;
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_MAPPED, &mapped);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  EXPECT_EQ(mapped, GL_FALSE);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  ASSERT_TRUE(s.workerForTest().lockFreeForTest()) << "the lock was given back";
  EXPECT_FALSE(s.snapshot().framePending);

  for (int i = 0; i < 100 && s.snapshot().consumedSeq == 0; ++i) {
    glFinish();
    frame();
    waitFor(s, [](const fx::SubjectSnapshot& x) { return !x.framePending && !x.workerBusy; });
  }
  EXPECT_EQ(s.snapshot().consumedSeq, 1u);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  s.release();
  host.release();
  input.release();
}

}  // namespace
