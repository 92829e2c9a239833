// The read-back ring's rules without GL: which slot a capture takes, and which
// finished capture goes on to the worker. The fences are a table the test sets.
#include <gtest/gtest.h>

#include <vector>

#include "subject/readback_ring.h"

namespace {

constexpr size_t kSingle = 256 * 144 * 4 + 128 * 128 * 4;  // the whole frame and the face crop
constexpr size_t kLarge = 3 * kSingle;

fx::CaptureDesc withBlocks(int32_t blocks) {
  fx::CaptureDesc d;
  d.plan = fx::wholeFramePlan();
  for (int32_t i = 1; i < blocks; ++i) {
    fx::Look& look = d.plan.looks[d.plan.count++];
    look.kind = fx::LookKind::Search;
    look.rect = fx::searchTile(0, 16.0f / 9.0f, 16.0f / 9.0f);
  }
  return d;
}

// Starts a capture into the slot the ring picks; returns it.
int start(fx::ReadbackRing& ring, int32_t blocks, size_t capacity) {
  const int s = ring.pick(blocks, kSingle);
  if (s >= 0) {
    if (ring.slot(s).capacity < capacity) ring.setCapacity(s, capacity);
    ring.started(s, withBlocks(blocks));
  }
  return s;
}

TEST(ReadbackRing, SlotsAreTakenByTheCapturesSize) {
  struct Case {
    const char* name;
    size_t capacities[3];  // the slots' storage before
    bool inFlight[3];
    int32_t blocks;
    int expected;
  } cases[] = {
      {"whole frame: the first free slot", {0, 0, 0}, {false, false, false}, 1, 0},
      {"whole frame: past slots in flight", {0, 0, 0}, {true, false, false}, 1, 1},
      {"whole frame: not the grown slot", {kLarge, kSingle, 0}, {false, false, false}, 1, 1},
      {"whole frame: the grown one when it is the only free", {kLarge, kSingle, kSingle}, {false, true, true}, 1, 0},
      {"regions: the free slot with the most room", {kSingle, kLarge, 0}, {false, false, false}, 2, 1},
      {"regions: wait while a grown slot is in flight", {kLarge, 0, 0}, {true, false, false}, 2, -1},
      {"regions: a small slot in flight does not hold them", {kSingle, 0, 0}, {true, false, false}, 2, 1},
      {"none free", {0, 0, 0}, {true, true, true}, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::ReadbackRing ring;
    for (int s = 0; s < fx::ReadbackRing::kSlots; ++s) {
      ring.setCapacity(s, c.capacities[s]);
      if (c.inFlight[s]) ring.started(s, withBlocks(1));
    }
    EXPECT_EQ(ring.pick(c.blocks, kSingle), c.expected);
  }
}

// Only the newest finished capture goes on, and never one older than the last
// handed over; finished slots are free again whether they went on or not.
TEST(ReadbackRing, TheNewestFinishedCaptureGoesOnNeverAnOlderOne) {
  fx::ReadbackRing ring;
  const int a = start(ring, 1, kSingle);
  const int b = start(ring, 1, kSingle);
  const int c = start(ring, 1, kSingle);
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 1);
  ASSERT_EQ(c, 2);
  EXPECT_EQ(ring.pick(1, kSingle), -1) << "all three in flight";

  std::vector<int> asked;
  bool done[3] = {true, true, false};
  auto finished = [&](int s) {
    asked.push_back(s);
    return done[s];
  };
  EXPECT_EQ(ring.collect(finished), b) << "the newer of the two finished";
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(ring.slot(a).inFlight);
  EXPECT_FALSE(ring.slot(b).inFlight);
  EXPECT_TRUE(ring.slot(c).inFlight);
  ring.handed(b);

  // A slot not in flight is not asked about.
  asked.clear();
  EXPECT_EQ(ring.collect(finished), -1) << "the unfinished one is still out";
  EXPECT_EQ(asked, (std::vector<int>{2}));

  // A new capture goes into a free slot; the older capture in c finishes after it.
  const int d = start(ring, 1, kSingle);
  ASSERT_EQ(d, a);
  done[c] = true;
  done[d] = false;
  EXPECT_EQ(ring.collect(finished), c);
  ring.handed(c);
  done[d] = true;
  EXPECT_EQ(ring.collect(finished), d);
  ring.handed(d);
  // Two more out; the first of them finishes.
  const int e = start(ring, 1, kSingle);
  const int f = start(ring, 1, kSingle);
  done[e] = true;
  done[f] = false;
  EXPECT_EQ(ring.collect(finished), e) << "newer than the last handed";
  ring.handed(e);
  EXPECT_EQ(ring.captures(), 6u);
}

// A capture handed over is never offered again, even when nothing newer came.
TEST(ReadbackRing, AHandedCaptureIsNotOfferedAgain) {
  fx::ReadbackRing ring;
  const int a = start(ring, 1, kSingle);
  EXPECT_EQ(ring.collect([](int) { return true; }), a);
  ring.handed(a);
  EXPECT_EQ(ring.collect([](int) { return true; }), -1);
  // A finished capture that was not handed (the worker was busy) is free again and
  // not offered on the next collect.
  const int b = start(ring, 1, kSingle);
  EXPECT_EQ(ring.collect([](int) { return true; }), b);
  EXPECT_EQ(ring.collect([](int) { return true; }), -1) << "collected once, free since";
  ring.clear();
  for (int s = 0; s < fx::ReadbackRing::kSlots; ++s) {
    EXPECT_FALSE(ring.slot(s).inFlight);
    EXPECT_EQ(ring.slot(s).capacity, 0u);
  }
  const int c = start(ring, 2, kLarge);
  EXPECT_EQ(ring.slot(c).desc.blocks(), 2);
  EXPECT_GT(ring.slot(c).serial, 2u) << "serials go on across a clear";
}

}  // namespace
