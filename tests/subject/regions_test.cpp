// The region arithmetic: the connected-area search that finds the people in a
// mask, where the analysis looks for performers, how the looks' outputs go back
// into the frame's mask, and how the tracker follows people from one analysed
// frame to the next. The tracker is driven by a stand-in network that
// sees a person only when the person fills enough of what it looks at, as the real
// one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "subject/connected_areas.h"
#include "subject/subject_regions.h"

namespace {

using fx::kMaxRegionRuns;
using fx::LookKind;
using fx::RegionPlan;
using fx::RegionRect;
using fx::RegionTracker;

constexpr float kWide = 16.0f / 9.0f;  // a 16:9 frame, and the landscape network's 256:144
constexpr int32_t kFW = 256, kFH = 144;

bool inside(const RegionRect& inner, const RegionRect& outer, float eps = 1e-5f) {
  return inner.x0 >= outer.x0 - eps && inner.y0 >= outer.y0 - eps && inner.x1 <= outer.x1 + eps &&
         inner.y1 <= outer.y1 + eps;
}

std::string str(const RegionRect& r) {
  return "(" + std::to_string(r.x0) + ", " + std::to_string(r.y0) + ", " + std::to_string(r.x1) + ", " +
         std::to_string(r.y1) + ")";
}

// ------------------------------------------------------------ the connected-area search

// A field drawn as text, rows top-down: '#' 1, 'h' exactly one half, 'l' just below,
// 'n' NaN, anything else 0.
struct Field {
  int32_t width = 0, height = 0;
  std::vector<float> values;
  explicit Field(const std::vector<std::string>& rows) {
    height = static_cast<int32_t>(rows.size());
    width = static_cast<int32_t>(rows[0].size());
    for (const std::string& row : rows) {
      for (char c : row) {
        values.push_back(c == '#' ? 1.0f
                         : c == 'h' ? 0.5f
                         : c == 'l' ? std::nextafter(0.5f, 0.0f)
                         : c == 'n' ? std::numeric_limits<float>::quiet_NaN()
                                    : 0.0f);
      }
    }
  }
};

struct AreaBox {
  int32_t count, minX, maxX, minY, maxY;
};

TEST(ConnectedAreas, FourConnectedAreasAtTheLevelWithinTheBorders) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    int32_t minCount, capacity;
    std::vector<AreaBox> expected;  // in the order kept
  };
  const Case cases[] = {
      {"touching only diagonally: two areas", {"##..", "##..", "..##", "..##"}, 1, 4,
       {{4, 0, 1, 0, 1}, {4, 2, 3, 2, 3}}},
      {"a bridge of one pixel: one area", {"##.##", "#####", "....."}, 1, 4, {{9, 0, 4, 0, 1}}},
      {"right edge and the next row's left edge are not neighbours", {"...#", "#...", "#..."}, 1, 4,
       {{1, 3, 3, 0, 0}, {2, 0, 0, 1, 2}}},
      {"areas on all four borders", {"#..#", "....", "....", "#..#"}, 1, 4,
       {{1, 0, 0, 0, 0}, {1, 3, 3, 0, 0}, {1, 0, 0, 3, 3}, {1, 3, 3, 3, 3}}},
      {"exactly the level counts, just below and NaN do not", {"hhl#", "lnl#", "...."}, 1, 4,
       {{2, 0, 1, 0, 0}, {2, 3, 3, 0, 1}}},
      {"below the minimum: not kept", {"#.##.###", "........"}, 2, 4, {{2, 2, 3, 0, 0}, {3, 5, 7, 0, 0}}},
      {"exactly the minimum: kept", {"#.##.###"}, 3, 4, {{3, 5, 7, 0, 0}}},
      {"room for one: the largest", {"#.##.###.##"}, 1, 1, {{3, 5, 7, 0, 0}}},
      {"room for one: the first of equal ones", {"##.##", ".....", "##..."}, 1, 1, {{2, 0, 1, 0, 0}}},
      {"room for two: a later area takes the smallest one's place", {"#.###.##.####"}, 1, 2,
       {{4, 9, 12, 0, 0}, {3, 2, 4, 0, 0}}},
      {"no room: nothing kept", {"###"}, 1, 0, {}},
      {"nothing at the level", {"...", "lll"}, 1, 4, {}},
      {"a ring around a hole: one area, the hole nobody", {"#####", "#...#", "#####"}, 1, 4, {{12, 0, 4, 0, 2}}},
  };
  nn::PageVector<int32_t> labels, stack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Field f(c.rows);
    fx::ConnectedArea out[8];
    for (fx::ConnectedArea& a : out) a.count = -7;  // unwritten entries stand out
    const int32_t kept =
        fx::findConnectedAreas(fx::AreaSearch{f.values.data(), f.width, f.height, 0.5f, c.minCount}, &labels, &stack,
                               out, c.capacity);
    ASSERT_EQ(kept, static_cast<int32_t>(c.expected.size()));
    for (int32_t k = 0; k < kept; ++k) {
      SCOPED_TRACE(k);
      const AreaBox& e = c.expected[static_cast<size_t>(k)];
      EXPECT_EQ(out[k].count, e.count);
      EXPECT_EQ(out[k].minX, e.minX);
      EXPECT_EQ(out[k].maxX, e.maxX);
      EXPECT_EQ(out[k].minY, e.minY);
      EXPECT_EQ(out[k].maxY, e.maxY);
    }
    EXPECT_EQ(out[kept].count, -7);
    // Every pixel at the level carries its area's label, every other pixel 0, and
    // a kept area's label marks exactly its pixels.
    ASSERT_EQ(labels.size(), f.values.size());
    for (size_t i = 0; i < f.values.size(); ++i) EXPECT_EQ(labels[i] != 0, f.values[i] >= 0.5f) << "pixel " << i;
    for (int32_t k = 0; k < kept; ++k) {
      int32_t marked = 0;
      for (int32_t label : labels) marked += label == out[k].label;
      EXPECT_EQ(marked, out[k].count);
    }
  }
}

TEST(ConnectedAreas, LabelsAreNewForEveryAreaAndEverySearch) {
  nn::PageVector<int32_t> labels, stack;
  const Field big({"#.#.#", ".....", "#.#.#"});
  fx::ConnectedArea out[8];
  ASSERT_EQ(fx::findConnectedAreas(fx::AreaSearch{big.values.data(), 5, 3, 0.5f, 1}, &labels, &stack, out, 8), 6);
  for (int32_t k = 0; k < 6; ++k) EXPECT_EQ(out[k].label, k + 1);
  // A smaller field after a larger one: no label of the last search is left.
  const Field small({"#.", ".#"});
  ASSERT_EQ(fx::findConnectedAreas(fx::AreaSearch{small.values.data(), 2, 2, 0.5f, 1}, &labels, &stack, out, 8), 2);
  const std::vector<int32_t> expected = {1, 0, 0, 2};
  EXPECT_EQ(std::vector<int32_t>(labels.begin(), labels.end()), expected);
}

TEST(ConnectedAreas, TheTwoMinimumSizes) {
  struct Case {
    int32_t pixels, person, tracked;
  };
  // The analysis frames (256 x 144 and 256 x 256), and small fields of the tests.
  const Case cases[] = {{256 * 144, 93, 18}, {256 * 256, 164, 32}, {64 * 36, 6, 4}, {16, 1, 4}, {7999, 20, 4},
                        {8000, 21, 4}, {10000, 26, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixels);
    EXPECT_EQ(fx::minPersonArea(c.pixels), c.person);
    EXPECT_EQ(fx::minTrackedArea(c.pixels), c.tracked);
  }
  // A single area of exactly 92 pixels at 256 x 144 is nobody, 93 is a person.
  std::vector<float> m(static_cast<size_t>(256) * 144, 0.0f);
  nn::PageVector<int32_t> labels, stack;
  fx::ConnectedArea best;
  for (int32_t size : {92, 93}) {
    std::fill(m.begin(), m.end(), 0.0f);
    std::fill(m.begin() + 3 * 256, m.begin() + 3 * 256 + size, 1.0f);  // one row of a line
    const int32_t kept = fx::findConnectedAreas(fx::AreaSearch{m.data(), 256, 144, 0.5f, fx::minPersonArea(256 * 144)},
                                                &labels, &stack, &best, 1);
    EXPECT_EQ(kept, size == 93 ? 1 : 0) << size;
  }
}

// ------------------------------------------------------------ regions

TEST(RegionAround, MarginAspectBorderAndWholeFrame) {
  struct Case {
    const char* name;
    RegionRect box;
    float frameAspect, networkAspect;
    bool whole;
  };
  const Case cases[] = {
      {"a sixth of the frame, centre stage", {0.48f, 0.2f, 0.52f, 0.3667f}, kWide, kWide, false},
      {"a third of the frame, centre stage", {0.46f, 0.1f, 0.54f, 0.4333f}, kWide, kWide, false},
      {"at the left border", {0.0f, 0.3f, 0.03f, 0.4667f}, kWide, kWide, false},
      {"near the right side", {0.86f, 0.2f, 0.9f, 0.45f}, kWide, kWide, false},
      {"in the bottom right corner", {0.96f, 0.0f, 1.0f, 0.1667f}, kWide, kWide, false},
      {"at the top border, 4:3 frame", {0.4f, 0.85f, 0.45f, 1.0f}, 4.0f / 3.0f, kWide, false},
      {"portrait frame, square network", {0.45f, 0.4f, 0.55f, 0.5f}, 9.0f / 16.0f, 1.0f, false},
      {"half the frame's height", {0.45f, 0.2f, 0.55f, 0.7f}, kWide, kWide, false},
      {"a close-up", {0.2f, 0.0f, 0.8f, 0.95f}, kWide, kWide, true},
      {"taller than the frame with its margin", {0.4f, 0.1f, 0.6f, 0.75f}, kWide, kWide, true},
      {"a row of people wider than the frame", {0.02f, 0.3f, 0.98f, 0.45f}, kWide, kWide, true},
      {"a box larger than the frame", {-0.2f, -0.1f, 1.3f, 1.2f}, kWide, kWide, true},
      {"an empty box", {0.5f, 0.5f, 0.5f, 0.5f}, kWide, kWide, true},
      {"a NaN box", {std::nanf(""), 0.2f, 0.5f, 0.4f}, kWide, kWide, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegionRect r = fx::regionAround(c.box, c.frameAspect, c.networkAspect);
    EXPECT_EQ(r.isWholeFrame(), c.whole) << str(r);
    if (c.whole) {
      EXPECT_EQ(r.x0, 0.0f);
      EXPECT_EQ(r.y0, 0.0f);
      EXPECT_EQ(r.x1, 1.0f);
      EXPECT_EQ(r.y1, 1.0f);
      continue;
    }
    // Inside the frame but for a quarter of its width at most at the sides,
    // around the whole box with room to move, at the network's aspect in pixels,
    // never zoomed more than four times.
    const float over = fx::kRegionOverhang * r.width();
    EXPECT_TRUE(inside(r, RegionRect{-over, 0.0f, 1.0f + over, 1.0f})) << str(r);
    EXPECT_TRUE(inside(c.box, r)) << str(r);
    EXPECT_NEAR(r.width() * c.frameAspect / r.height(), c.networkAspect, 1e-4f);
    EXPECT_GE(r.height(), 0.25f - 1e-6f);
    EXPECT_GE(r.height(), 1.5f * c.box.height() - 1e-5f);
    // Centred on the box as far as the frame allows: across, a performer at the
    // side of the frame stands nearer the middle of the region than the frame's
    // edge would let them.
    // (Centres as sums of the two edges.)
    const float cx = c.box.x0 + c.box.x1, rx = r.x0 + r.x1;
    const float insideOnly = std::min(std::max(cx, r.width()), 2.0f - r.width());  // a region kept inside
    if (r.x0 > -over + 1e-5f && r.x1 < 1.0f + over - 1e-5f) {
      EXPECT_NEAR(rx, cx, 1e-5f) << str(r);
    }
    EXPECT_LE(std::fabs(rx - cx), std::fabs(insideOnly - cx) + 1e-5f) << str(r);
    if (c.box.y0 > 0.0f && c.box.y1 < 1.0f) {
      EXPECT_NEAR(r.y0 + r.y1, c.box.y0 + c.box.y1, 1e-5f);
    }
  }
}

TEST(SearchTiles, CoverEveryPlaceASmallPerformerCanStand) {
  for (float frameAspect : {kWide, 4.0f / 3.0f, 2.39f}) {
    SCOPED_TRACE(frameAspect);
    std::vector<RegionRect> tiles;
    for (int32_t i = 0; i < RegionTracker::kSearchTiles; ++i) {
      const RegionRect t = fx::searchTile(i, frameAspect, kWide);
      EXPECT_TRUE(inside(t, RegionRect{})) << str(t);
      EXPECT_NEAR(t.width() * frameAspect / t.height(), kWide, 1e-4f);
      EXPECT_NEAR(t.height(), 0.5f, 1e-6f);  // a quarter of a 16:9 frame, zoomed twice
      for (const RegionRect& u : tiles) {
        EXPECT_FALSE(u.x0 == t.x0 && u.y0 == t.y0 && u.y1 == t.y1) << "tile " << i << " twice";
      }
      tiles.push_back(t);
    }
    EXPECT_EQ(fx::searchTile(RegionTracker::kSearchTiles + 4, frameAspect, kWide).x0, tiles[4].x0);
    // The middle row first, its centre first: a performer standing mid-stage is
    // looked at in the first analysed frames of the round.
    EXPECT_NEAR(tiles[0].y0, 0.25f, 1e-6f);
    EXPECT_NEAR(0.5f * (tiles[0].x0 + tiles[0].x1), 0.5f, 1e-6f);
    // Every performer up to a quarter of the frame's height, as wide as half that
    // height, stands wholly inside a tile, wherever they stand.
    for (float ph : {1.0f / 6, 1.0f / 4}) {
      const float pw = ph * 0.5f / frameAspect;
      for (float y = 0.0f; y + ph <= 1.0f; y += 0.01f) {
        for (float x = 0.0f; x + pw <= 1.0f; x += 0.01f) {
          const RegionRect p{x, y, x + pw, y + ph};
          bool found = false;
          for (const RegionRect& t : tiles) found = found || inside(p, t);
          ASSERT_TRUE(found) << str(p) << " of height " << ph;
        }
      }
    }
  }
}

// ------------------------------------------------------------ back into the frame

TEST(MapLookOutput, WholeFrameOfTheMasksSizeIsBitIdentical) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> out(static_cast<size_t>(kFW) * kFH);
  for (float& v : out) v = u(rng);
  out[5] = std::numeric_limits<float>::quiet_NaN();
  out[6] = -0.0f;
  out[7] = 1.5f;  // networks may overshoot; the mask bytes clamp later, not this
  std::vector<float> frame(out.size(), 0.25f);
  fx::mapLookOutput(out.data(), kFW, kFH, RegionRect{}, frame.data(), kFW, kFH, false);
  EXPECT_EQ(std::memcmp(frame.data(), out.data(), out.size() * sizeof(float)), 0);
}

// A look at a rectangle of a 16 x 8 frame mask, with outputs of 4 x 4 (one output
// pixel per frame pixel) or 8 x 8 (two by two per frame pixel) or 2 x 2 (an
// enlargement): the values land on the frame pixels the rectangle covers, and
// nothing else changes.
TEST(MapLookOutput, ARegionsOutputLandsOnItsFramePixels) {
  constexpr int32_t fw = 16, fh = 8;
  // Columns 4..7 and rows 2..5 (top-down) of the frame mask.
  const RegionRect rect{4.0f / fw, 1.0f - 6.0f / fh, 8.0f / fw, 1.0f - 2.0f / fh};
  struct Case {
    const char* name;
    int32_t ow, oh;
    bool combineMax;
    float before;
  };
  const Case cases[] = {
      {"one to one, written over", 4, 4, false, 0.9f},
      {"one to one, by max over a smaller value", 4, 4, true, 0.0f},
      {"shrunk two to one", 8, 8, false, 0.9f},
      {"enlarged one to two", 2, 2, false, 0.9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(static_cast<size_t>(c.ow) * c.oh);
    for (int32_t y = 0; y < c.oh; ++y)
      for (int32_t x = 0; x < c.ow; ++x) {
        out[static_cast<size_t>(y * c.ow + x)] = 0.1f * static_cast<float>(x) + 0.01f * static_cast<float>(y);
      }
    std::vector<float> frame(fw * fh, c.before);
    fx::mapLookOutput(out.data(), c.ow, c.oh, rect, frame.data(), fw, fh, c.combineMax);
    for (int32_t r = 0; r < fh; ++r) {
      for (int32_t x = 0; x < fw; ++x) {
        const float got = frame[static_cast<size_t>(r * fw + x)];
        if (x < 4 || x >= 8 || r < 2 || r >= 6) {
          ASSERT_EQ(got, c.before) << "outside at " << x << "," << r;
          continue;
        }
        const int32_t lx = x - 4, ly = r - 2;  // the frame pixel within the rectangle
        float want;
        if (c.ow == 4) {
          want = out[static_cast<size_t>(ly * 4 + lx)];
        } else if (c.ow == 8) {  // the mean of the two by two it covers
          want = 0.1f * (2.0f * lx + 0.5f) + 0.01f * (2.0f * ly + 0.5f);
        } else {  // bilinear: centres of the 2 x 2 output at frame pixels 0.5 and 2.5 of 4, clamped outside
          const float fx = std::min(std::max((lx + 0.5f) / 2.0f - 0.5f, 0.0f), 1.0f);
          const float fy = std::min(std::max((ly + 0.5f) / 2.0f - 0.5f, 0.0f), 1.0f);
          want = 0.1f * fx + 0.01f * fy;
        }
        ASSERT_NEAR(got, want, 1e-5f) << "at " << x << "," << r;
      }
    }
  }
}

// The frame mask of one analysed frame (64 x 32, outputs of the same size, each of
// one value, read in the middle of each quarter of the columns, away from where
// the regions fade out at their borders): the whole frame as it is, zero where it
// did not look (a search tile is the detector's alone and adds nothing), and
// inside tracked regions the tracks' people alone (the larger where two overlap),
// whatever the whole frame said there; a look's faint values are not carried
// (what lies outside stands, held below a person inside a tracked region).
TEST(ComposeLooks, UntrackedLooksAndTrackedRegions) {
  constexpr int32_t fw = 64, fh = 32;
  const RegionRect left{0.0f, 0.0f, 0.5f, 1.0f};      // columns 0..31
  const RegionRect middle{0.25f, 0.0f, 0.75f, 1.0f};  // columns 16..47
  const RegionRect right{0.75f, 0.0f, 1.0f, 1.0f};    // columns 48..63
  struct TrackOut {
    float value;
    RegionRect rect;
  };
  struct Case {
    const char* name;
    float whole, tile;  // a negative value: no such look
    std::vector<TrackOut> tracks;
    float expected[4];  // columns 0..15, 16..31, 32..47, 48..63
  };
  const Case cases[] = {
      {"the whole frame alone", 0.3f, -1.0f, {}, {0.3f, 0.3f, 0.3f, 0.3f}},
      {"a tile leaves the whole frame as it is", 0.3f, 0.9f, {}, {0.3f, 0.3f, 0.3f, 0.3f}},
      {"a tile alone: zero", -1.0f, 0.6f, {}, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"nothing looked: zero", -1.0f, -1.0f, {}, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"a track decides inside its region, below the others too", 0.9f, 0.9f, {{0.55f, middle}},
       {0.9f, 0.55f, 0.55f, 0.9f}},
      {"a track's faint values: what lies outside, held below a person", 0.6f, 0.6f, {{0.2f, middle}},
       {0.6f, 0.45f, 0.45f, 0.6f}},
      {"two tracks overlapping: the larger", 0.3f, -1.0f, {{0.6f, left}, {0.8f, middle}}, {0.6f, 0.8f, 0.8f, 0.3f}},
      {"two tracks apart", 0.3f, -1.0f, {{0.8f, left}, {0.6f, right}}, {0.8f, 0.8f, 0.3f, 0.6f}},
  };
  const auto plane = [](float v) { return std::vector<float>(static_cast<size_t>(fw * fh), v); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::RegionPlan plan;
    std::vector<std::vector<float>> outs;
    const float* outPtrs[kMaxRegionRuns] = {};
    if (c.whole >= 0.0f) {
      plan.looks[plan.count] = fx::Look{LookKind::WholeFrame, RegionRect{}, -1};
      outs.push_back(plane(c.whole));
      outPtrs[plan.count++] = outs.back().data();
    }
    if (c.tile >= 0.0f) {
      plan.looks[plan.count] = fx::Look{LookKind::Search, left, 0, true};
      outs.push_back(plane(c.tile));
      outPtrs[plan.count++] = outs.back().data();
    }
    std::vector<float> frame = plane(0.9f);  // what the mask held before
    fx::composeUntrackedLooks(plan, outPtrs, fw, fh, frame.data(), fw, fh);
    fx::TrackedLooks tracked;
    tracked.begin(fw, fh);
    std::vector<std::vector<float>> trackOuts;
    for (const TrackOut& t : c.tracks) {
      trackOuts.push_back(plane(t.value));
      tracked.add(trackOuts.back().data(), fw, fh, t.rect);
    }
    tracked.pasteInto(frame.data());
    for (int32_t r = 0; r < fh; ++r) {
      for (int32_t x = 6; x < fw; x += (x % 16 == 9) ? 13 : 1) {
        ASSERT_NEAR(frame[static_cast<size_t>(r * fw + x)], c.expected[x / 16], 1e-6f) << "at " << x << "," << r;
      }
    }
  }
}

// No edge but a person's: a track's region look whose output is a
// faint value, alone or around a person, composed into the frame mask over a whole
// frame that saw nothing or a little, leaves no step at the region's border above
// a small bound (without the fades it is the faint value), and the person's values
// (>= 0.5) are the output's as mapped.
TEST(ComposeLooks, NoStepAtARegionsBorder) {
  const RegionRect rect{0.3f, 0.2f, 0.6f, 0.7f};
  struct Case {
    const char* name;
    LookKind kind;
    float faint, whole;  // whole < 0: no whole-frame look
    bool person;
  };
  const Case cases[] = {
      {"a track's faint uniform output", LookKind::Track, 0.3f, -1.0f, false},
      {"a track's faint output over a faint whole frame", LookKind::Track, 0.3f, 0.1f, false},
      {"a track's person on a faint background", LookKind::Track, 0.3f, -1.0f, true},
      {"a track's person on a background fainter than the whole frame", LookKind::Track, 0.05f, 0.2f, true},
  };
  // The person: an upright ellipse in the middle of the look's picture, with the
  // network's soft edge (a ramp over four output pixels).
  const auto look = [](float faint, bool person) {
    std::vector<float> out(static_cast<size_t>(kFW) * kFH, faint);
    if (!person) return out;
    for (int32_t y = 0; y < kFH; ++y) {
      for (int32_t x = 0; x < kFW; ++x) {
        const float dx = (x + 0.5f - kFW / 2.0f) / 30.0f, dy = (y + 0.5f - kFH / 2.0f) / 50.0f;
        const float edge = (1.0f - std::sqrt(dx * dx + dy * dy)) * 12.0f;  // output pixels inside the ellipse
        const float v = std::min(1.0f, std::max(0.0f, 0.5f + edge / 4.0f));
        out[static_cast<size_t>(y * kFW + x)] = std::max(faint, v);
      }
    }
    return out;
  };
  const int32_t x0 = static_cast<int32_t>(0.3f * kFW + 0.5f), x1 = static_cast<int32_t>(0.6f * kFW + 0.5f);
  const int32_t r0 = static_cast<int32_t>(0.3f * kFH + 0.5f), r1 = static_cast<int32_t>(0.8f * kFH + 0.5f);
  fx::TrackedLooks tracked;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> out = look(c.faint, c.person);
    const std::vector<float> whole(out.size(), std::max(c.whole, 0.0f));
    RegionPlan plan;
    const float* outPtrs[kMaxRegionRuns] = {};
    if (c.whole >= 0.0f) {
      plan.looks[plan.count] = fx::Look{LookKind::WholeFrame, RegionRect{}, -1};
      outPtrs[plan.count++] = whole.data();
    }
    std::vector<float> frame(out.size(), 0.9f);
    fx::composeUntrackedLooks(plan, outPtrs, kFW, kFH, frame.data(), kFW, kFH);
    tracked.begin(kFW, kFH);
    tracked.add(out.data(), kFW, kFH, rect);
    tracked.pasteInto(frame.data());
    // Steps between neighbours along the region's border, across and along it.
    float step = 0.0f;
    const auto at = [&](int32_t x, int32_t r) { return frame[static_cast<size_t>(r * kFW + x)]; };
    for (int32_t r = r0 - 2; r <= r1 + 1; ++r) {
      for (int32_t x = x0 - 2; x <= x1 + 1; ++x) {
        const bool nearBorder = std::abs(x - x0) <= 1 || std::abs(x - x1) <= 1 || std::abs(r - r0) <= 1 ||
                                std::abs(r - r1) <= 1;
        if (!nearBorder) continue;
        step = std::max(step, std::fabs(at(x + 1, r) - at(x, r)));
        step = std::max(step, std::fabs(at(x, r + 1) - at(x, r)));
      }
    }
    EXPECT_LE(step, 0.02f);
    std::vector<float> mapped(out.size(), 0.0f);
    fx::mapLookOutput(out.data(), kFW, kFH, rect, mapped.data(), kFW, kFH, false);
    int32_t personPixels = 0;
    for (size_t i = 0; i < mapped.size(); ++i) {
      if (mapped[i] < 0.5f) continue;
      ++personPixels;
      ASSERT_EQ(frame[i], mapped[i]) << "at " << i % kFW << "," << i / kFW;
    }
    EXPECT_EQ(personPixels > 0, c.person);
  }
}

// A track's region from one frame to the next: the last one kept while the box
// stays well inside it, near its middle, and its size still fits; else a new one.
// The whole frame's people stand where someone confirmed them: every one
// confirmed, the mask is the look's bit for bit; nobody (or faint values alone),
// zero; some, the others' pixels go and the faint values stay only near the kept.
TEST(ComposeLooks, KeepConfirmedAreas) {
  constexpr int32_t fw = 64, fh = 32;
  const RegionRect a{8.0f / fw, 0.25f, 16.0f / fw, 0.75f}, b{40.0f / fw, 0.25f, 48.0f / fw, 0.75f};
  const auto paint = [](std::vector<float>* m, const RegionRect& r, float v) {
    for (int32_t y = 0; y < fh; ++y) {
      for (int32_t x = 0; x < fw; ++x) {
        const float u = (x + 0.5f) / fw, t = 1.0f - (y + 0.5f) / fh;
        if (u >= r.x0 && u < r.x1 && t >= r.y0 && t < r.y1) (*m)[static_cast<size_t>(y * fw + x)] = v;
      }
    }
  };
  const RegionRect onA{0.1f, 0.4f, 0.2f, 0.6f}, elsewhere{0.85f, 0.0f, 0.95f, 0.2f};
  enum class Want { Same, Zero, AOnly };
  const struct {
    const char* name;
    bool people;
    std::vector<RegionRect> confirmed;
    Want want;
  } cases[] = {
      {"both confirmed", true, {onA, RegionRect{0.6f, 0.3f, 0.7f, 0.4f}}, Want::Same},
      {"one rectangle over both", true, {RegionRect{0.1f, 0.4f, 0.7f, 0.5f}}, Want::Same},
      {"nothing confirms", true, {}, Want::Zero},
      {"a confirmation where nobody is", true, {elsewhere}, Want::Zero},
      {"faint values alone, confirmed", false, {onA}, Want::Zero},
      {"one of two confirmed", true, {onA, elsewhere}, Want::AOnly},
  };
  nn::PageVector<int32_t> labels, stack;
  fx::LookScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> look(static_cast<size_t>(fw * fh), 0.2f);
    if (c.people) {
      paint(&look, a, 0.9f);
      paint(&look, b, 0.7f);
    }
    std::vector<float> frame = look;
    fx::keepConfirmedAreas(frame.data(), fw, fh, c.confirmed.data(), static_cast<int32_t>(c.confirmed.size()),
                           &labels, &stack, &scratch);
    if (c.want == Want::Same) {
      EXPECT_EQ(std::memcmp(frame.data(), look.data(), frame.size() * sizeof(float)), 0);
      continue;
    }
    for (int32_t y = 0; y < fh; ++y) {
      for (int32_t x = 0; x < fw; ++x) {
        const size_t i = static_cast<size_t>(y * fw + x);
        float want = 0.0f;
        if (c.want == Want::AOnly) {
          const bool inA = x >= 8 && x < 16 && y >= 8 && y < 24;
          const int32_t dx = std::max({8 - x, x - 15, 0}), dy = std::max({8 - y, y - 23, 0});
          if (inA) want = 0.9f;
          else if (std::max(dx, dy) <= static_cast<int32_t>(fx::kNearPerson) && std::min(dx, dy) == 0) want = 0.2f;
          else if (x >= 24) want = 0.0f;  // far from A: B's pixels and the faint values around it
          else continue;                  // where the fade runs
        }
        ASSERT_EQ(frame[i], want) << "at " << x << "," << y;
      }
    }
  }
}

TEST(SteadyRegion, KeepsTheLastRegionOnlyWhileItFits) {
  // A third of the frame, centre stage: its region (half the frame's height) is
  // the margin around it, not the smallest region.
  const RegionRect box{0.48f, 0.2f, 0.52f, 0.5333f};
  const RegionRect last = fx::regionAround(box, kWide, kWide);
  const float halfMargin = 0.5f * 0.25f * box.height();  // in frame heights
  const auto moved = [&](float dx, float dy, float grow, float widen) {
    const float cx = 0.5f * (box.x0 + box.x1) + dx, cy = 0.5f * (box.y0 + box.y1) + dy;
    const float hw = 0.5f * box.width() * grow * widen, hh = 0.5f * box.height() * grow;
    return RegionRect{cx - hw, cy - hh, cx + hw, cy + hh};
  };
  struct Case {
    const char* name;
    RegionRect now;
    bool keeps;
  };
  const Case cases[] = {
      {"standing still", box, true},
      {"a pixel of noise", moved(0.002f, -0.003f, 1.0f, 1.0f), true},
      {"stepped aside, within half the margin", moved(0.8f * halfMargin / kWide, 0.0f, 1.0f, 1.0f), true},
      {"stepped aside past half the margin", moved(1.3f * halfMargin / kWide, 0.0f, 1.0f, 1.0f), false},
      {"walked up the frame", moved(0.0f, 1.3f * halfMargin, 1.0f, 1.0f), false},
      {"arms spread to the region's sides", moved(0.0f, 0.0f, 1.0f, 12.0f), false},
      {"came closer: a third taller", moved(0.0f, 0.0f, 1.34f, 1.0f), false},
      {"went further: a third smaller", moved(0.0f, 0.0f, 0.7f, 1.0f), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegionRect r = fx::steadyRegion(last, c.now, kWide, kWide);
    const bool kept = r.x0 == last.x0 && r.y0 == last.y0 && r.x1 == last.x1 && r.y1 == last.y1;
    EXPECT_EQ(kept, c.keeps) << str(r);
    if (!kept) {
      const RegionRect fresh = fx::regionAround(c.now, kWide, kWide);
      EXPECT_EQ(std::memcmp(&r, &fresh, sizeof r), 0) << str(r) << " for " << str(fresh);
    }
  }
  // A region that is the whole frame, or would become it, is never kept.
  EXPECT_TRUE(fx::steadyRegion(RegionRect{}, box, kWide, kWide).x1 < 1.0f);
  EXPECT_TRUE(fx::steadyRegion(last, RegionRect{0.2f, 0.0f, 0.8f, 0.95f}, kWide, kWide).isWholeFrame());
}

TEST(MapLookOutput, OverlappingRegionsCombineByMax) {
  constexpr int32_t fw = 8, fh = 4;
  std::vector<float> frame(fw * fh, 0.0f);
  const std::vector<float> low(4 * 4, 0.3f), high(4 * 4, 0.8f);
  // Columns 0..3 and 2..5, all rows; the overlap is columns 2 and 3.
  fx::mapLookOutput(high.data(), 4, 4, RegionRect{0.0f, 0.0f, 0.5f, 1.0f}, frame.data(), fw, fh, true);
  fx::mapLookOutput(low.data(), 4, 4, RegionRect{0.25f, 0.0f, 0.75f, 1.0f}, frame.data(), fw, fh, true);
  const float want[fw] = {0.8f, 0.8f, 0.8f, 0.8f, 0.3f, 0.3f, 0.0f, 0.0f};
  for (int32_t r = 0; r < fh; ++r)
    for (int32_t x = 0; x < fw; ++x) EXPECT_FLOAT_EQ(frame[static_cast<size_t>(r * fw + x)], want[x]) << x << "," << r;
}

// ------------------------------------------------------------ following people

// People standing in the frame, and a stand-in for the network: it sees a person
// (probability 1 inside the person's rectangle) only when the person is at least
// `seenAbove` of the height of what it looks at, as the real network loses people
// who are small in its input.
struct Scene {
  std::vector<RegionRect> people;
  float seenAbove = 0.45f;  // the real network finds half its picture's height, not a third
  static constexpr int32_t kOW = 256, kOH = 144;

  // People between `faintAbove` and `seenAbove` of the look's height are answered
  // faintly (kFaint, below a half); `ghosts` are answered with `ghostValue` at any
  // size (a coat on a chair, faintly; a cloth on the grass, as a person) and the
  // detector never finds them.
  float faintAbove = 1.0f;
  float ghostValue = kFaint;
  // The detector finds the people whose centre lies in a look and who are at least
  // `detectAbove` of its height: a sixth in a quarter-frame tile, not in the whole
  // frame.
  float detectAbove = 0.25f;
  float detectScore = 1.0f;
  // People whose centre lies outside the middle `seenWithin` of the look's width
  // are not seen at all: the network loses people near the side of its picture.
  float seenWithin = 1.0f;
  // People who fill less than `wholeAbove` of the look's height are answered by
  // their upper kUpper only (the network misses a small person's legs).
  float wholeAbove = 0.0f;
  static constexpr float kUpper = 0.75f;
  std::vector<RegionRect> ghosts;
  static constexpr float kFaint = 0.4f;

  void look(const RegionRect& rect, std::vector<float>* out) const {
    out->assign(static_cast<size_t>(kOW) * kOH, 0.0f);
    const auto paint = [&](const RegionRect& p, float value) {
      for (int32_t y = 0; y < kOH; ++y) {
        const float v = rect.y1 - (static_cast<float>(y) + 0.5f) / kOH * rect.height();
        for (int32_t x = 0; x < kOW; ++x) {
          const float u = rect.x0 + (static_cast<float>(x) + 0.5f) / kOW * rect.width();
          if (u >= p.x0 && u < p.x1 && v >= p.y0 && v < p.y1) (*out)[static_cast<size_t>(y * kOW + x)] = value;
        }
      }
    };
    for (const RegionRect& p : ghosts) paint(p, ghostValue);
    for (const RegionRect& p : people) {
      const float off = std::fabs(0.5f * (p.x0 + p.x1) - 0.5f * (rect.x0 + rect.x1));
      if (off > 0.5f * seenWithin * rect.width()) continue;
      if (p.height() >= seenAbove * rect.height()) {
        RegionRect seen = p;
        if (p.height() < wholeAbove * rect.height()) seen.y0 = p.y1 - kUpper * p.height();
        paint(seen, 1.0f);
      } else if (p.height() >= faintAbove * rect.height()) {
        paint(p, kFaint);
      }
    }
  }
  void detect(const RegionRect& rect, fx::FoundPeople* found) const {
    for (const RegionRect& p : people) {
      if (!fx::holdsCentre(rect, p) || p.height() < detectAbove * rect.height()) continue;
      fx::FoundPerson f;
      f.score = detectScore;
      f.box = p;
      const float cx = 0.5f * (p.x0 + p.x1), cy = 0.5f * (p.y0 + p.y1), half = 0.625f * p.height();
      f.region = RegionRect{cx - half * 9.0f / 16.0f, cy - half, cx + half * 9.0f / 16.0f, cy + half};
      found->add(f);
    }
  }
};

// One analysed frame: plan, the stand-in's outputs, assembly, update. Checks the
// bound on runs on every frame.
struct Follow {
  RegionTracker tracker;
  std::vector<float> outputs[kMaxRegionRuns];
  std::vector<float> mask = std::vector<float>(static_cast<size_t>(kFW) * kFH);
  RegionPlan last;
  Follow() { tracker.reset(kWide, kWide); }

  void frame(const Scene& scene) { frameWith(scene, tracker.plan()); }
  // A frame drawn with `plan`, which the tracker made earlier.
  void frameWith(const Scene& scene, const RegionPlan& plan) {
    last = plan;
    ASSERT_GE(last.count, 1);
    ASSERT_LE(last.count, kMaxRegionRuns);
    const float* outs[kMaxRegionRuns] = {};
    fx::FoundPeople found;
    int32_t detectorRuns = 0;
    for (int32_t i = 0; i < last.count; ++i) {
      if (last.looks[i].kind != LookKind::Search) {
        scene.look(last.looks[i].rect, &outputs[i]);
        outs[i] = outputs[i].data();
      }
      if (last.looks[i].detect) {
        scene.detect(last.looks[i].rect, &found);
        ++detectorRuns;
      }
    }
    if (last.detectFrame) {
      scene.detect(RegionRect{}, &found);
      ++detectorRuns;
    }
    ASSERT_LE(detectorRuns, 1) << "the detector runs once per analysed frame at most";
    tracker.assemble(last, outs, Scene::kOW, Scene::kOH, found, mask.data(), kFW, kFH);
    tracker.update(mask.data(), kFW, kFH);
  }
  // The share of the person's pixels in the mask, and of the mask's pixels that
  // belong to nobody.
  double iou(const Scene& scene) const {
    int64_t both = 0, either = 0;
    for (int32_t r = 0; r < kFH; ++r) {
      for (int32_t x = 0; x < kFW; ++x) {
        const float u = (x + 0.5f) / kFW, v = 1.0f - (r + 0.5f) / kFH;
        bool truth = false;
        for (const RegionRect& p : scene.people) truth = truth || (u >= p.x0 && u < p.x1 && v >= p.y0 && v < p.y1);
        const bool got = mask[static_cast<size_t>(r * kFW + x)] >= 0.5f;
        both += truth && got;
        either += truth || got;
      }
    }
    return either ? static_cast<double>(both) / static_cast<double>(either) : 1.0;
  }
  bool tracked(const RegionRect& person) const {
    for (int32_t t = 0; t < tracker.trackCount(); ++t) {
      if (!tracker.track(t).region.isWholeFrame() && inside(person, tracker.track(t).region)) return true;
    }
    return false;
  }
  bool maskEmpty() const {
    for (float v : mask) {
      if (v >= 0.5f) return false;
    }
    return true;
  }
};

RegionRect person(float cx, float floorY, float height) {
  const float w = height * 0.35f * 9.0f / 16.0f;  // a standing person, in a 16:9 frame's uv
  return RegionRect{cx - w / 2, floorY, cx + w / 2, floorY + height};
}

TEST(RegionTracker, CloseUpIsTheWholeFrameAloneAndMapsBackBitForBit) {
  Scene scene;
  scene.people = {person(0.5f, 0.0f, 0.95f)};
  scene.people[0].x0 = 0.2f;
  scene.people[0].x1 = 0.8f;
  Follow run;
  for (int f = 0; f < 3 * RegionTracker::kWholeEvery; ++f) {
    SCOPED_TRACE(f);
    run.frame(scene);
    ASSERT_EQ(run.last.count, 1);
    ASSERT_EQ(run.last.looks[0].kind, LookKind::WholeFrame);
    ASSERT_EQ(std::memcmp(run.mask.data(), run.outputs[0].data(), run.mask.size() * sizeof(float)), 0);
  }
}

// A performer walks onto an empty stage: the detector on the whole frame misses
// the small ones, on a search tile it finds them, and a region of their own
// follows the frame after: within a round of the tiles (two in every
// kWholeEveryAlone analysed frames are tiles) and one frame of the entrance,
// wherever they stand, and printed whole two frames later.
TEST(RegionTracker, NewcomerOnAnEmptyStageIsFoundWithinBound) {
  struct Case {
    const char* name;
    RegionRect who;
  };
  const Case cases[] = {
      {"a sixth, centre stage", person(0.5f, 0.1f, 1.0f / 6)},
      {"a sixth, far left", person(0.03f, 0.1f, 1.0f / 6)},
      {"a sixth, far right at the floor", person(0.97f, 0.0f, 1.0f / 6)},
      {"a sixth, high up (a balcony)", person(0.7f, 0.8f, 1.0f / 6)},
      {"a quarter, between tiles", person(0.375f, 0.3f, 0.25f)},
      {"a third, centre stage", person(0.5f, 0.1f, 1.0f / 3)},
      {"a half", person(0.4f, 0.05f, 0.5f)},
  };
  constexpr int32_t every = RegionTracker::kWholeEveryAlone;
  const int32_t bound = (RegionTracker::kSearchTiles * every + every - 2) / (every - 1) + 1;
  for (int32_t warm = 0; warm < RegionTracker::kSearchTiles; warm += 4) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", empty for " + std::to_string(warm + 1) + " frames");
      Scene scene;
      Follow run;
      for (int f = 0; f <= warm; ++f) run.frame(scene);
      scene.people = {c.who};
      int found = -1;
      for (int f = 1; f <= bound && found < 0; ++f) {
        run.frame(scene);
        // Found, and looked at in a region of its own in this frame.
        bool ownLook = false;
        for (int32_t i = 0; i < run.last.count; ++i) ownLook = ownLook || run.last.looks[i].kind == LookKind::Track;
        if (ownLook && run.tracked(c.who)) found = f;
      }
      ASSERT_GT(found, 0) << "not followed within " << bound << " analysed frames";
      // A tile may have seen only the part of the person inside it: the region,
      // centred on what was seen, takes in the whole person a frame or two later.
      for (int f = 0; f < 2; ++f) run.frame(scene);
      EXPECT_TRUE(run.tracked(c.who));
      EXPECT_GT(run.iou(scene), 0.85);  // a thin person of 8 mask pixels: a column is 12 %
    }
  }
}

// No confirmed person, no ink: what the network takes for a person prints only
// where the detector found one (or a track follows them). A performer the detector
// never finds is not printed; a cloth the network answers as strongly as a
// person, beside a performer or alone, is never printed and starts no track.
TEST(RegionTracker, OnlyPeopleTheDetectorFoundArePrinted) {
  const RegionRect who = person(0.5f, 0.2f, 1.0f / 3), far = person(0.2f, 0.1f, 1.0f / 6);
  const RegionRect cloth{0.7f, 0.0f, 0.85f, 0.12f};
  const struct {
    const char* name;
    std::vector<RegionRect> people;
    float detectAbove;
    float cloth;  // the network's answer on the cloth; 0: no cloth
    bool printed;
  } cases[] = {
      {"a performer the whole frame's detector finds", {who}, 0.25f, 0.0f, true},
      {"a far performer a tile's detector finds", {far}, 0.25f, 0.0f, true},
      {"a performer the detector never finds", {who}, 2.0f, 0.0f, false},
      {"a cloth the network takes for a person, alone", {}, 0.25f, 1.0f, false},
      {"a cloth beside a performer", {who}, 0.25f, 1.0f, true},
      {"a faint coat beside a far performer", {far}, 0.25f, Scene::kFaint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.people = c.people;
    scene.detectAbove = c.detectAbove;
    if (c.cloth > 0.0f) {
      scene.ghosts = {cloth};
      scene.ghostValue = c.cloth;
    }
    Follow run;
    int printedFrames = 0;
    for (int f = 0; f < 3 * RegionTracker::kSearchTiles; ++f) {
      run.frame(scene);
      for (int32_t r = 0; r < kFH; ++r) {
        for (int32_t x = 0; x < kFW; ++x) {
          const float u = (x + 0.5f) / kFW, v = 1.0f - (r + 0.5f) / kFH;
          if (u >= cloth.x0 && u < cloth.x1 && v >= cloth.y0 && v < cloth.y1) {
            ASSERT_LT(run.mask[static_cast<size_t>(r * kFW + x)], 0.5f) << "the cloth, frame " << f;
          }
        }
      }
      if (!c.people.empty() && run.iou(scene) > 0.85) ++printedFrames;
      if (!c.printed) {
        ASSERT_TRUE(run.maskEmpty()) << "frame " << f;
      }
    }
    if (c.printed) {
      EXPECT_GE(printedFrames, 2 * RegionTracker::kSearchTiles);
    } else {
      EXPECT_EQ(run.tracker.trackCount(), 0);
    }
  }
}

// A detection from kConfirmScore confirms the whole frame's people in the frame it
// is made; a weaker one starts a candidate track, which prints nothing until
// kCandidateLooks of its own looks in a row found them (then from the frame after,
// through their own region), and goes quietly at the first that does not.
TEST(RegionTracker, AWeakDetectionPrintsOnlyOnceItsOwnLooksFoundThem) {
  constexpr int32_t looks = RegionTracker::kCandidateLooks;
  for (float score : {1.0f, 0.65f}) {
    SCOPED_TRACE(score);
    const bool weak = score < fx::kConfirmScore;
    Scene scene;
    scene.seenAbove = 0.3f;  // the whole frame's network sees them
    scene.detectScore = score;
    scene.people = {person(0.5f, 0.1f, 0.4f)};
    Follow run;
    for (int f = 0; f <= looks + 1; ++f) {
      run.frame(scene);
      ASSERT_EQ(run.tracker.trackCount(), 1) << "frame " << f;
      if (f > 0) {
        EXPECT_EQ(run.last.looks[0].candidate, weak && f <= looks) << "frame " << f;
      }
      if (weak && f <= looks) {
        EXPECT_TRUE(run.maskEmpty()) << "frame " << f;
      } else {
        EXPECT_GT(run.iou(scene), 0.85) << "frame " << f;
      }
    }
  }
  // Weak detections of someone their own looks do not find: each candidate goes
  // at its first look, and nothing is ever printed.
  Scene scene;
  scene.seenAbove = 2.0f;  // no look sees them
  scene.detectScore = 0.65f;
  scene.people = {person(0.5f, 0.1f, 0.4f)};
  Follow run;
  run.frame(scene);
  ASSERT_EQ(run.tracker.trackCount(), 1);
  const int32_t first = run.tracker.track(0).id;
  run.frame(scene);
  for (int32_t t = 0; t < run.tracker.trackCount(); ++t) EXPECT_NE(run.tracker.track(t).id, first);
  for (int f = 0; f < 3 * RegionTracker::kSearchTiles; ++f) {
    run.frame(scene);
    ASSERT_TRUE(run.maskEmpty()) << "frame " << f;
    for (int32_t t = 0; t < run.tracker.trackCount(); ++t) ASSERT_FALSE(run.tracker.track(t).confirmed);
  }
}

// A tracked performer who comes close: their region becomes the whole frame, the
// whole-frame look alone follows them, and nothing of the region's last output
// stays behind where they stood.
TEST(RegionTracker, PerformerComingCloseIsFollowedByTheWholeFrameAlone) {
  Scene scene;
  scene.people = {person(0.7f, 0.1f, 1.0f / 3)};
  Follow run;
  for (int f = 0; f < 6; ++f) run.frame(scene);
  ASSERT_TRUE(run.tracked(scene.people[0]));
  scene.people = {person(0.7f, 0.05f, 0.85f)};
  for (int f = 0; f < 3; ++f) run.frame(scene);
  ASSERT_EQ(run.last.count, 1);
  ASSERT_EQ(run.last.looks[0].kind, LookKind::WholeFrame);
  for (int f = 0; f < 20; ++f) {
    RegionRect& p = scene.people[0];
    p.x0 -= 0.02f;
    p.x1 -= 0.02f;
    run.frame(scene);
    EXPECT_GT(run.iou(scene), 0.95) << "frame " << f;
  }
}

// Standing still: the same region, and the same mask whether the frame's look was
// the region's own or the closer one (they take turns).
TEST(RegionTracker, PerformerStandingStillKeepsTheSameRegionAndMask) {
  for (float height : {1.0f / 6, 1.0f / 3}) {
  for (float cx : {0.03f, 0.5f, 0.8f}) {
    SCOPED_TRACE(std::to_string(height) + " at " + std::to_string(cx));
    Scene scene;
    scene.people = {person(cx, 0.1f, height)};
    Follow run;
    for (int f = 0; f < 20; ++f) run.frame(scene);
    ASSERT_EQ(run.tracker.trackCount(), 1);
    const RegionRect region = run.tracker.track(0).region;
    const std::vector<float> mask = run.mask;
    for (int f = 0; f < 2 * RegionTracker::kWholeEvery; ++f) {
      run.frame(scene);
      ASSERT_EQ(run.tracker.trackCount(), 1);
      EXPECT_EQ(std::memcmp(&run.tracker.track(0).region, &region, sizeof region), 0) << "frame " << f;
      EXPECT_EQ(run.mask, mask) << "frame " << f;
    }
  }
  }
}

// A far performer standing still is looked at closer every other analysed frame,
// through a region their box fills kCloserFill of: the closer look prints what
// the region's own look misses (here their legs), the runs stay within the bound
// and the search keeps its run. Where the two looks disagree (the performer
// moved), the older output is left out, so the print does not trail them.
TEST(RegionTracker, StandingPerformerIsLookedAtCloser) {
  for (float height : {1.0f / 3, 1.0f / 6}) {
    SCOPED_TRACE(height);
    const RegionRect who = person(0.4f, 0.1f, height);
    Scene scene;
    scene.wholeAbove = 0.8f;  // the region's own look (two thirds) sees the upper part only
    scene.people = {who};
    Follow run;
    int closer = 0, own = 0, search = 0;
    for (int f = 0; f < 40; ++f) {
      run.frame(scene);
      if (f < 20) continue;
      for (int32_t i = 0; i < run.last.count; ++i) {
        const fx::Look& l = run.last.looks[i];
        if (l.kind == LookKind::Search) ++search;
        if (l.kind == LookKind::Track) ++own;
        if (l.kind != LookKind::Closer) continue;
        ++closer;
        EXPECT_TRUE(inside(who, l.rect)) << str(l.rect);
        EXPECT_NEAR(who.height() / l.rect.height(), fx::kCloserFill, 0.05f) << str(l.rect);
      }
      EXPECT_GT(run.iou(scene), 0.88) << "frame " << f;  // a sixth: 8 mask pixels across
    }
    EXPECT_EQ(closer, 10);
    EXPECT_EQ(own, 10);
    EXPECT_GE(search, 17);  // every frame but the whole-frame ones
    EXPECT_EQ(run.tracker.trackCount(), 1);

    // A step aside by their own width: the frame's look decides, and the older
    // output, where they stood, is left out (beside it the IoU would be a half).
    scene.wholeAbove = 0.0f;
    scene.people = {person(0.4f + who.width(), 0.1f, height)};
    for (int f = 0; f < 4; ++f) {
      run.frame(scene);
      EXPECT_GT(run.iou(scene), 0.8) << "frame " << f;
    }
  }
}

TEST(RegionTracker, SecondPerformerIsFoundWhileOneIsTracked) {
  // Every tile once, with the whole-frame looks taking one run in kWholeEvery,
  // and the frame of the region's first look.
  constexpr int32_t tiles = RegionTracker::kSearchTiles, every = RegionTracker::kWholeEvery;
  const int32_t bound = tiles + (tiles + every - 2) / (every - 1) + 1;
  for (float cx : {0.1f, 0.9f}) {
    SCOPED_TRACE(cx);
    Scene scene;
    scene.people = {person(0.5f, 0.1f, 1.0f / 3)};
    Follow run;
    for (int f = 0; f < 5; ++f) run.frame(scene);
    ASSERT_TRUE(run.tracked(scene.people[0]));
    const RegionRect newcomer = person(cx, 0.05f, 1.0f / 6);
    scene.people.push_back(newcomer);
    int found = -1;
    for (int f = 1; f <= bound && found < 0; ++f) {
      run.frame(scene);
      if (run.tracked(newcomer) && run.tracked(scene.people[0])) found = f;
    }
    ASSERT_GT(found, 0) << "not tracked within " << bound << " analysed frames";
    run.frame(scene);
    EXPECT_EQ(run.tracker.trackCount(), 2);
    EXPECT_GT(run.iou(scene), 0.85);
  }
}

// Tracked performers walk off, one way or another: the region that loses its
// person is dropped in the same update, the mask shows nobody there, and the
// next plan looks at the whole frame (also while someone else stays tracked).
TEST(RegionTracker, PerformerLeavingLeavesNoPrintAndDropsTheRegion) {
  const RegionRect none{0.0f, 0.0f, 0.0f, 0.0f};
  struct Case {
    const char* name;
    RegionRect who;
    RegionRect to;     // none: gone
    RegionRect stays;  // none: nobody else on stage
  };
  const Case cases[] = {
      {"a sixth, steps out of the light", person(0.5f, 0.1f, 1.0f / 6), none, none},
      {"a third, leaves", person(0.3f, 0.1f, 1.0f / 3), none, none},
      {"a close-up, leaves", RegionRect{0.2f, 0.0f, 0.8f, 0.95f}, none, none},
      {"a sixth, jumps across the stage", person(0.1f, 0.1f, 1.0f / 6), person(0.9f, 0.1f, 1.0f / 6), none},
      {"a sixth leaves, another stays", person(0.15f, 0.1f, 1.0f / 6), none, person(0.85f, 0.1f, 1.0f / 6)},
      {"a third leaves, a sixth stays", person(0.3f, 0.1f, 1.0f / 3), none, person(0.85f, 0.1f, 1.0f / 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool company = c.stays.height() > 0.0f;
    // Standing for an even or an odd number of frames: a performer of a third
    // leaves in a frame of their region's own look or of the closer one.
    for (int stood = 30; stood < 32; ++stood) {
      SCOPED_TRACE(stood);
      Scene scene;
      scene.people = {c.who};
      if (company) scene.people.push_back(c.stays);
      Follow run;
      for (int f = 0; f < stood; ++f) run.frame(scene);
      ASSERT_EQ(run.tracker.trackCount(), company ? 2 : 1);
      int32_t id = -1;
      for (int32_t t = 0; t < run.tracker.trackCount(); ++t) {
        if (inside(c.who, run.tracker.track(t).region)) id = run.tracker.track(t).id;
      }
      ASSERT_GE(id, 0);
      scene.people.clear();
      if (c.to.height() > 0.0f) scene.people.push_back(c.to);
      if (company) scene.people.push_back(c.stays);
      // A closer look that sees nobody leaves its track to the region's own look
      // in the next frame; the print is gone at once either way.
      for (int f = 0; f < 2; ++f) {
        run.frame(scene);
        bool closer = false;
        for (int32_t i = 0; i < run.last.count; ++i) {
          closer = closer || (run.last.looks[i].kind == LookKind::Closer && run.last.looks[i].id == id);
        }
        // Nothing of the old place in the mask.
        for (int32_t r = 0; r < kFH; ++r) {
          for (int32_t x = 0; x < kFW; ++x) {
            const float u = (x + 0.5f) / kFW, v = 1.0f - (r + 0.5f) / kFH;
            if (u >= c.who.x0 && u < c.who.x1 && v >= c.who.y0 && v < c.who.y1) {
              ASSERT_LT(run.mask[static_cast<size_t>(r * kFW + x)], 0.5f) << x << "," << r << " frame " << f;
            }
          }
        }
        if (!closer) break;
        ASSERT_EQ(f, 0) << "a second closer look after one that saw nobody";
      }
      for (int32_t t = 0; t < run.tracker.trackCount(); ++t) EXPECT_NE(run.tracker.track(t).id, id);
      if (company) {
        EXPECT_TRUE(run.tracked(c.stays));
      }
      const RegionPlan& next = run.tracker.plan();
      ASSERT_GE(next.count, 1);
      EXPECT_EQ(next.looks[0].kind, LookKind::WholeFrame);
    }
  }
}

// A performer walking across the stage is looked at from a region that moves
// with them, not one kept until they near its side, where the network loses them.
TEST(RegionTracker, PerformerWalkingIsKeptNearTheMiddleOfTheirRegion) {
  for (float step : {0.01f, 0.02f, -0.03f}) {
    SCOPED_TRACE(step);
    Scene scene;
    scene.seenWithin = 0.6f;
    const float start = step > 0.0f ? 0.25f : 0.75f;
    scene.people = {person(start, 0.1f, 1.0f / 3)};
    Follow run;
    for (int f = 0; f < 40; ++f) run.frame(scene);
    ASSERT_TRUE(run.tracked(scene.people[0]));
    for (int f = 1; f * std::fabs(step) <= 0.5f; ++f) {
      scene.people = {person(start + f * step, 0.1f, 1.0f / 3)};
      run.frame(scene);
      ASSERT_GT(run.iou(scene), 0.75) << "walked " << f * step;
    }
  }
}

// Two performers: far apart, each gets a region; walking together, their
// regions merge into one around both; more than kMaxTracks far apart, regions
// merge down to the bound and nobody is dropped.
TEST(RegionTracker, TwoFarApartMergingAndTheBound) {
  const float s = 1.0f / 6;
  {
    SCOPED_TRACE("two far apart");
    Scene scene;
    scene.people = {person(0.15f, 0.1f, s), person(0.85f, 0.1f, s)};
    Follow run;
    for (int f = 0; f < 40; ++f) run.frame(scene);
    ASSERT_EQ(run.tracker.trackCount(), 2);
    EXPECT_TRUE(run.tracked(scene.people[0]));
    EXPECT_TRUE(run.tracked(scene.people[1]));
    bool apart = true;
    for (int32_t t = 0; t < 2; ++t) {
      apart = apart && !(inside(scene.people[0], run.tracker.track(t).region) &&
                         inside(scene.people[1], run.tracker.track(t).region));
    }
    EXPECT_TRUE(apart) << "each has a region of its own";
    EXPECT_GT(run.iou(scene), 0.9);

    SCOPED_TRACE("walking together");
    for (int f = 0; f < 30; ++f) {
      const float step = 0.012f;
      for (int k = 0; k < 2; ++k) {
        RegionRect& p = scene.people[static_cast<size_t>(k)];
        const float cx = 0.5f * (p.x0 + p.x1), target = k == 0 ? 0.46f : 0.54f;
        const float d = std::max(-step, std::min(step, target - cx));
        p.x0 += d;
        p.x1 += d;
      }
      run.frame(scene);
    }
    ASSERT_EQ(run.tracker.trackCount(), 1);
    EXPECT_TRUE(run.tracked(scene.people[0]));
    EXPECT_TRUE(run.tracked(scene.people[1]));
    EXPECT_GT(run.iou(scene), 0.8);  // two people of 8 mask pixels across: a column is 6 %
  }
  {
    SCOPED_TRACE("four far apart, past the bound, all found at once");
    Scene scene;
    scene.seenAbove = 0.0f;  // every look sees everyone in it: the bound alone decides
    scene.detectAbove = 0.1f;  // and the whole frame's detector finds them all
    scene.people = {person(0.1f, 0.1f, s), person(0.37f, 0.1f, s), person(0.63f, 0.1f, s), person(0.9f, 0.1f, s)};
    Follow run;
    for (int f = 0; f < 20; ++f) {
      run.frame(scene);
      ASSERT_LE(run.tracker.trackCount(), RegionTracker::kMaxTracks);
    }
    for (const RegionRect& p : scene.people) {
      bool covered = false;
      for (int32_t t = 0; t < run.tracker.trackCount(); ++t) {
        covered = covered || inside(p, run.tracker.track(t).region);
      }
      EXPECT_TRUE(covered) << "dropped: " << str(p);
    }
    EXPECT_GT(run.iou(scene), 0.9);
  }
}

// Past the bound nothing searches: four far apart whom only tiles find, two
// tracked; the others wait for a free track, and print nothing meanwhile.
TEST(RegionTracker, PastTheBoundTheOthersWaitUnprinted) {
  const float s = 1.0f / 6;
  {
    Scene scene;
    scene.seenAbove = 0.0f;
    scene.people = {person(0.1f, 0.1f, s), person(0.37f, 0.1f, s), person(0.63f, 0.1f, s), person(0.9f, 0.1f, s)};
    Follow run;
    for (int f = 0; f < 40; ++f) run.frame(scene);
    ASSERT_EQ(run.tracker.trackCount(), RegionTracker::kMaxTracks);
    int printed = 0;
    for (const RegionRect& p : scene.people) {
      Scene one;
      one.people = {p};
      bool covered = false;
      for (int32_t t = 0; t < run.tracker.trackCount(); ++t) covered = covered || inside(p, run.tracker.track(t).region);
      // Ink on the person's middle column or none.
      const int32_t x = static_cast<int32_t>(0.5f * (p.x0 + p.x1) * kFW);
      const int32_t r = static_cast<int32_t>((1.0f - 0.5f * (p.y0 + p.y1)) * kFH);
      const bool inked = run.mask[static_cast<size_t>(r * kFW + x)] >= 0.5f;
      EXPECT_EQ(inked, covered) << str(p);
      printed += inked;
    }
    EXPECT_EQ(printed, 2);
  }
}

// With a track for every run, each is looked at in every analysed frame (its own
// look or its closer one) and keeps its print; the detector looks at the whole
// frame every kWholeEvery frames without a run of its own, and finds a newcomer
// close enough for it there, who is merged into the bound.
TEST(RegionTracker, TracksFillingTheRunsKeepTheirLooksAndTheDetectorTheWholeFrame) {
  Scene scene;
  scene.people = {person(0.15f, 0.1f, 1.0f / 6), person(0.85f, 0.1f, 1.0f / 6)};
  Follow run;
  for (int f = 0; f < 30; ++f) run.frame(scene);
  ASSERT_EQ(run.tracker.trackCount(), 2);
  int detected = 0;
  for (int f = 0; f < 3 * RegionTracker::kWholeEvery; ++f) {
    run.frame(scene);
    ASSERT_EQ(run.last.count, 2);
    for (int32_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(run.last.looks[i].kind == LookKind::Track || run.last.looks[i].kind == LookKind::Closer);
    }
    EXPECT_NE(run.last.looks[0].id, run.last.looks[1].id);
    detected += run.last.detectFrame;
    EXPECT_GT(run.iou(scene), 0.9) << "frame " << f;
    EXPECT_EQ(run.tracker.trackCount(), 2);
  }
  EXPECT_EQ(detected, 3);
  scene.people.push_back(person(0.5f, 0.1f, 0.4f));
  bool covered = false;
  for (int f = 0; f < RegionTracker::kWholeEvery + 1 && !covered; ++f) {
    run.frame(scene);
    ASSERT_LE(run.tracker.trackCount(), RegionTracker::kMaxTracks);
    for (int32_t t = 0; t < run.tracker.trackCount(); ++t) covered = covered || inside(scene.people[2], run.tracker.track(t).region);
  }
  EXPECT_TRUE(covered) << "the newcomer the whole frame's detector finds";
}

// An empty room, or one with things in it the network takes for people: the
// detector looks at the whole frame one analysed frame in kWholeEveryAlone and at
// the next tile in the others, once per frame, and nothing is ever printed.
TEST(RegionTracker, EmptyStageKeepsSearchingAndPrintsNothing) {
  for (float ghost : {0.0f, Scene::kFaint, 1.0f}) {
    SCOPED_TRACE(ghost);
    Scene scene;
    if (ghost > 0.0f) {
      scene.ghosts = {person(0.3f, 0.0f, 0.6f), RegionRect{0.6f, 0.0f, 0.95f, 0.15f}};
      scene.ghostValue = ghost;
    }
    Follow run;
    run.frame(scene);
    EXPECT_EQ(run.last.count, 1) << "the first analysed frame is the whole frame alone";
    EXPECT_TRUE(run.last.looks[0].detect);
    int tiles[RegionTracker::kSearchTiles] = {};
    int whole = 0;
    constexpr int32_t frames = 3 * RegionTracker::kSearchTiles;
    for (int f = 0; f < frames; ++f) {
      run.frame(scene);
      ASSERT_EQ(run.last.count, 1);
      ASSERT_TRUE(run.last.looks[0].detect);
      if (run.last.looks[0].kind == LookKind::WholeFrame) {
        ++whole;
      } else {
        ASSERT_EQ(run.last.looks[0].kind, LookKind::Search);
        ++tiles[run.last.looks[0].id];
      }
      EXPECT_TRUE(run.maskEmpty());
      EXPECT_EQ(run.tracker.trackCount(), 0);
    }
    EXPECT_EQ(whole, frames / RegionTracker::kWholeEveryAlone);
    for (int n : tiles) EXPECT_EQ(n, 2);
  }
}

// A worker that leaves hands its tracker's memory to the next one, without the
// outputs it held: the resumed tracker's first frame is drawn with the plan the
// memory gives, looks at every tracked performer through their own region (no
// closer look, which would show nothing beside it) and prints them at once, and
// it goes on as the tracker it resumed from.
TEST(RegionTracker, ATrackerResumedFromAnothersMemoryPrintsItsPeopleFromItsFirstFrame) {
  const struct {
    const char* name;
    std::vector<RegionRect> people;
    float wholeAbove;  // the stand-in's (closer looks for a small performer standing still)
    int frames;        // before the memory is taken
    int tracks;        // in the memory
    double firstBack;  // IoU from the first frame back on
  } cases[] = {
      // Her own look sees her upper part alone, as it did before the closer looks
      // began; they begin again once it has seen her standing still.
      {"a sixth standing still, closer looks due", {person(0.4f, 0.1f, 1.0f / 6)}, 0.8f, 21, 1, 0.65},
      {"a sixth standing still, the other frame", {person(0.4f, 0.1f, 1.0f / 6)}, 0.8f, 22, 1, 0.65},
      {"two far apart", {person(0.15f, 0.1f, 1.0f / 3), person(0.8f, 0.05f, 1.0f / 6)}, 0.0f, 30, 2, 0.85},
      // Neither track has an output to show while taking its turn off: the
      // whole-frame look due waits a frame.
      {"two far apart, a whole-frame look due",
       {person(0.15f, 0.1f, 1.0f / 3), person(0.8f, 0.05f, 1.0f / 6)},
       0.0f,
       29,
       2,
       0.85},
      {"a close-up (the whole frame alone)", {person(0.5f, 0.0f, 0.95f)}, 0.0f, 5, 1, 0.85},
      {"nobody", {}, 0.0f, 5, 0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.wholeAbove = c.wholeAbove;
    scene.people = c.people;
    Follow before;
    for (int f = 0; f < c.frames; ++f) before.frame(scene);
    const RegionTracker::Memory memory = before.tracker.leave();
    ASSERT_EQ(memory.trackCount, c.tracks);

    Follow after;
    after.tracker.resume(memory);
    EXPECT_EQ(after.tracker.trackCount(), c.tracks);
    int own = 0, whole = 0;
    for (int32_t i = 0; i < memory.plan.count; ++i) {
      EXPECT_NE(memory.plan.looks[i].kind, LookKind::Closer);
      own += memory.plan.looks[i].kind == LookKind::Track;
      whole += memory.plan.looks[i].kind == LookKind::WholeFrame;
    }
    if (c.people.empty()) {
      EXPECT_EQ(own, 0) << "nobody tracked";
      EXPECT_TRUE(memory.plan.looks[0].detect) << "the detector searches on";
    } else if (c.people[0].height() > 0.9f) {
      EXPECT_EQ(whole, 1) << "the whole frame is the region";
    } else {
      EXPECT_EQ(own, c.tracks) << "every tracked performer through their own look";
    }
    after.frameWith(scene, memory.plan);
    EXPECT_EQ(after.tracker.trackCount(), c.tracks);
    EXPECT_GE(after.iou(scene), c.firstBack) << "the first frame back";
    for (int f = 1; f <= 2 * RegionTracker::kWholeEvery; ++f) {
      after.frame(scene);
      EXPECT_GE(after.iou(scene), f < RegionTracker::kWholeEvery ? c.firstBack : 0.9) << "frame " << f << " back";
    }
    EXPECT_EQ(after.tracker.trackCount(), c.tracks);
  }
}

}  // namespace
