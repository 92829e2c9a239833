// The worker's motion estimate between analysed frames, the mask moved by it, the
// temporal blend that uses them, and the match that tells a cut. No GL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/image_io.h"
#include "tests/subject/cut_shots.h"
#include "subject/cut_match.h"
#include "subject/luma.h"
#include "subject/worker_flow_cpu.h"
#include "subject/worker_flow_cpu_cost.h"
#include "subject/worker_analysis.h"

namespace {

constexpr int32_t W = 256, H = 144;

// A textured picture larger than the frame (top-down), so that a shifted frame
// has real content coming in at its border.
struct Scene {
  static constexpr int32_t kPad = 40;
  int32_t w = W + 2 * kPad, h = H + 2 * kPad;
  std::vector<uint8_t> px;
  explicit Scene(uint32_t seed) : px(static_cast<size_t>(w * h)) {
    // Value noise of cells 16, 8, 4 and 2 pixels wide, each bilinear between
    // random corners: texture at every level of the pyramid.
    std::mt19937 rng(seed);
    std::vector<float> sum(px.size(), 0.0f);
    for (int32_t cell = 16; cell >= 2; cell /= 2) {
      const int32_t cw = w / cell + 2, ch = h / cell + 2;
      std::vector<float> corner(static_cast<size_t>(cw * ch));
      for (float& v : corner) v = static_cast<float>(rng() % 1000) / 1000.0f;
      for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
          const int32_t cx = x / cell, cy = y / cell;
          const float tx = static_cast<float>(x % cell) / cell, ty = static_cast<float>(y % cell) / cell;
          const float* c0 = &corner[static_cast<size_t>(cy * cw + cx)];
          const float* c1 = c0 + cw;
          const float top = c0[0] + tx * (c0[1] - c0[0]), bottom = c1[0] + tx * (c1[1] - c1[0]);
          sum[static_cast<size_t>(y * w + x)] += top + ty * (bottom - top);
        }
      }
    }
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(sum[i] * 60.0f + 8.0f);
  }
  // The frame whose content at p is the scene's at p - shift (top-down p), rows
  // bottom-up, with camera noise of up to +-noise steps.
  std::vector<uint8_t> frame(int32_t dx, int32_t dy, int32_t noise = 0, uint32_t noiseSeed = 1) const {
    std::vector<uint8_t> out(static_cast<size_t>(W * H));
    std::mt19937 rng(noiseSeed);
    for (int32_t y = 0; y < H; ++y) {
      for (int32_t x = 0; x < W; ++x) {
        int32_t v = px[static_cast<size_t>((y - dy + kPad) * w + (x - dx + kPad))];
        if (noise > 0) v += static_cast<int32_t>(rng() % (2 * noise + 1)) - noise;
        out[static_cast<size_t>((H - 1 - y) * W + x)] = static_cast<uint8_t>(std::min(255, std::max(0, v)));
      }
    }
    return out;
  }
};

std::string fieldOf(const fx::WorkerFlowCpu& flow) {
  std::string s;
  for (int32_t by = 0; by < flow.gridHeight(); ++by) {
    for (int32_t bx = 0; bx < flow.gridWidth(); ++bx)
      s += "(" + std::to_string(flow.flowX(bx, by)) + "," + std::to_string(flow.flowY(bx, by)) + ")";
    s += "\n";
  }
  return s;
}

TEST(WorkerFlowCpu, KnownShiftsGiveTheirVectorEverywhereTheBorderIncluded) {
  const Scene scene(7);
  const struct {
    int32_t dx, dy;
  } shifts[] = {{1, 0}, {0, -1}, {3, 2}, {-6, 4}, {12, -9}, {-16, 0}, {14, 15}};
  for (const auto& d : shifts) {
    SCOPED_TRACE(std::to_string(d.dx) + "," + std::to_string(d.dy));
    fx::WorkerFlowCpu flow;
    const std::vector<uint8_t> a = scene.frame(0, 0), b = scene.frame(d.dx, d.dy);
    flow.setFrame(a.data(), W, H);
    EXPECT_FALSE(flow.hasPair());
    flow.setFrame(b.data(), W, H);
    ASSERT_TRUE(flow.hasPair());
    EXPECT_TRUE(flow.estimate());
    ASSERT_EQ(flow.gridWidth(), 16);
    ASSERT_EQ(flow.gridHeight(), 9);
    // Exact where the content of the block and its neighbours (the median's 3 x 3)
    // is still inside the frame; next to content that leaves at the border, within
    // 2 pixels.
    int wrong = 0;
    for (int32_t by = 0; by < flow.gridHeight(); ++by) {
      for (int32_t bx = 0; bx < flow.gridWidth(); ++bx) {
        const int32_t x0 = std::max(0, bx - 1) * 16 + d.dx, y0 = std::max(0, by - 1) * 16 + d.dy;
        const int32_t x1 = std::min(W, (bx + 2) * 16) + d.dx, y1 = std::min(H, (by + 2) * 16) + d.dy;
        const bool seenBefore = x0 >= 0 && y0 >= 0 && x1 <= W && y1 <= H;
        const int32_t error = std::max(std::abs(flow.flowX(bx, by) - d.dx), std::abs(flow.flowY(bx, by) - d.dy));
        wrong += error > (seenBefore ? 0 : 2);
      }
    }
    EXPECT_EQ(wrong, 0) << fieldOf(flow);
  }
}

TEST(WorkerFlowCpu, AStillPictureUnderCameraNoiseGivesZeroMotion) {
  const Scene textured(3);
  struct Case {
    const char* name;
    std::vector<uint8_t> a, b;
  } cases[] = {
      {"identical", textured.frame(0, 0), textured.frame(0, 0)},
      {"textured, noise +-3", textured.frame(0, 0, 3, 1), textured.frame(0, 0, 3, 2)},
      {"flat, noise +-3", std::vector<uint8_t>(W * H, 90), std::vector<uint8_t>(W * H, 90)},
  };
  std::mt19937 rng(5);
  for (uint8_t& v : cases[2].a) v = static_cast<uint8_t>(v + rng() % 7 - 3);
  for (uint8_t& v : cases[2].b) v = static_cast<uint8_t>(v + rng() % 7 - 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::WorkerFlowCpu flow;
    flow.setFrame(c.a.data(), W, H);
    flow.setFrame(c.b.data(), W, H);
    EXPECT_FALSE(flow.estimate()) << fieldOf(flow);
  }
}

TEST(WorkerFlowCpu, WarpCarriesTheMaskAndAZeroFieldKeepsItsBits) {
  const Scene scene(11);
  // A mask with values no interpolation reproduces by chance.
  std::vector<float> mask(static_cast<size_t>(W * H));
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      mask[static_cast<size_t>(y * W + x)] = (x >= 100 && x < 140 && y >= 40 && y < 110) ? 0.9137f : 0.0711f;
  std::vector<float> out(mask.size());

  fx::WorkerFlowCpu still;
  const std::vector<uint8_t> a = scene.frame(0, 0, 2, 1), a2 = scene.frame(0, 0, 2, 2);
  still.setFrame(a.data(), W, H);
  still.setFrame(a2.data(), W, H);
  EXPECT_FALSE(still.estimate());
  still.warp(mask.data(), out.data());
  EXPECT_EQ(out, mask);

  fx::WorkerFlowCpu moving;
  const std::vector<uint8_t> b = scene.frame(7, -5);  // content 7 right, 5 up (top-down rows)
  moving.setFrame(a.data(), W, H);
  moving.setFrame(b.data(), W, H);
  ASSERT_TRUE(moving.estimate());
  moving.warp(mask.data(), out.data());
  for (int32_t y = 0; y < H; ++y) {
    for (int32_t x = 0; x < W; ++x) {
      const bool inside = x >= 107 && x < 147 && y >= 35 && y < 105;
      const bool cameIn = x < 7 || y >= H - 5;  // nothing of the last frame lands there
      const float expected = cameIn ? fx::WorkerFlowCpu::kNothing : inside ? 0.9137f : 0.0711f;
      ASSERT_EQ(out[static_cast<size_t>(y * W + x)], expected) << x << "," << y;
    }
  }
}

// A textured performer walking right over a textured stage that stands still, the
// network unsure of the place they have just left: the blend carries the last mask
// along with the performer, so that place is not held as person.
TEST(WorkerFlowCpu, TheBlendDoesNotDragAMovingEdgeBehind) {
  const Scene stage(13), performer(17);
  const int32_t step = 8;
  auto inShape = [](int32_t x, int32_t y, int32_t dx) { return x >= 100 + dx && x < 140 + dx && y >= 30 && y < 120; };
  auto packet = [&](int32_t dx) {
    const std::vector<uint8_t> back = stage.frame(0, 0), front = performer.frame(dx, 0);
    std::vector<uint8_t> rgba(back.size() * 4);
    for (int32_t y = 0; y < H; ++y) {
      for (int32_t x = 0; x < W; ++x) {
        const size_t i = static_cast<size_t>((H - 1 - y) * W + x);  // rows bottom-up
        rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = inShape(x, y, dx) ? front[i] : back[i];
        rgba[i * 4 + 3] = 255;
      }
    }
    return rgba;
  };
  auto maskAt = [&](int32_t dx, float rest) {
    std::vector<float> m(static_cast<size_t>(W * H), rest);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x)
        if (inShape(x, y, dx)) m[static_cast<size_t>(y * W + x)] = 1.0f;
    return m;
  };
  // The network's masks are the same in both cases; only the picture differs.
  struct Case {
    const char* name;
    int32_t move;
  } cases[] = {{"the performer walks", step}, {"the picture stands still", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::FrameAnalyser analyser;
    fx::SubjectInfo info;
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t> first = packet(0), second = packet(c.move);
    const std::vector<float> m0 = maskAt(0, 0.0f), m1 = maskAt(step, 0.45f);
    analyser.postProcess(first.data(), W, H, m0.data(), &info, &bytes);
    analyser.postProcess(second.data(), W, H, m1.data(), &info, &bytes);
    const float* blended = analyser.blendedMask().data();
    // A place the shape covered in the first frame only, and one it covers in both.
    const float left = blended[static_cast<size_t>(75 * W + 100 + step / 2)];
    const float kept = blended[static_cast<size_t>(75 * W + 120)];
    EXPECT_FLOAT_EQ(kept, 1.0f);
    if (c.move == 0) {
      EXPECT_GT(left, 0.5f) << "with nothing moving, an uncertain pixel keeps most of its last value";
    } else {
      EXPECT_LT(left, 0.5f) << "the place the performer left is held as person";
    }
  }
}

// The matching cost the estimate runs against its scalar definition, on patches
// of every width around the two register layouts (up to 8 columns two rows to a
// register, then 16 a register with a tail), odd and even row counts, strides
// wider than the patch, and bytes past each row that must not count. Values are
// drawn from the extremes as well as at random, so a saturating step that goes
// wrong shows.
TEST(WorkerFlowCpu, TheMatchingCostRunEqualsItsScalarDefinition) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255), pick(0, 3);
  auto value = [&] {
    const int k = pick(rng);
    return static_cast<uint8_t>(k == 0 ? 0 : k == 1 ? 255 : byte(rng));
  };
  int compared = 0;
  for (int32_t n = 1; n <= 40; ++n) {
    for (int32_t rows : {1, 2, 3, 7, 8, 13}) {
      for (int32_t extra : {0, 5, 21}) {
        const int32_t stride = n + extra;
        std::vector<uint8_t> a(static_cast<size_t>(stride) * rows + fx::kPatchCostReadPast);
        std::vector<uint8_t> b(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
          a[i] = value();
          b[i] = value();
        }
        // Near-equal pixels too: differences of 0, 1 and 2 steps.
        for (size_t i = 0; i < a.size(); i += 3) b[i] = static_cast<uint8_t>(std::min(255, a[i] + pick(rng) % 3));
        const int64_t expected = fx::patchCostScalar(a.data(), b.data(), stride, n, rows);
        EXPECT_EQ(fx::patchCost(a.data(), b.data(), stride, n, rows), expected)
            << n << " columns, " << rows << " rows, stride " << stride;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 40 * 6 * 3);
}

}  // namespace

namespace {

// The luma of a shot, rows bottom-up as the worker gets it.
std::vector<uint8_t> photoLuma(const Image& photo, const cutshots::Shot& shot, uint32_t seed) {
  std::vector<uint8_t> out(static_cast<size_t>(W * H));
  cutshots::drawShot(photo, shot, seed, [&](int32_t x, int32_t y, const float rgb[3]) {
    out[static_cast<size_t>((H - 1 - y) * W + x)] =
        static_cast<uint8_t>(std::lround(std::fmin(fx::luma709(rgb[0], rgb[1], rgb[2]), 255.0f)));
  });
  return out;
}

}  // namespace

// Two analysed frames: another photograph in the place of the last is a cut; the
// same picture panned, in another light, under a flash, is not. The same table
// as the render thread's motion passes are held to, and the same thresholds; the
// shares of tiles that match are printed.
TEST(WorkerFlowCpu, AnotherPictureIsACutAndALightChangeOrAPanIsNot) {
  for (const cutshots::CutCase& c : cutshots::cutCases(16, "astronaut, panned 16 px")) {
    SCOPED_TRACE(c.name);
    Image a, b;
    std::string error;
    ASSERT_TRUE(loadImage(c.from.photo, &a, &error)) << error;
    ASSERT_TRUE(loadImage(c.to.photo, &b, &error)) << error;
    fx::WorkerFlowCpu flow;
    EXPECT_EQ(flow.matchShare(), 1.0f);  // no pair yet
    flow.setFrame(photoLuma(a, c.from, 1).data(), W, H);
    flow.setFrame(photoLuma(b, c.to, 2).data(), W, H);
    flow.estimate();
    const float match = flow.matchShare();
    std::printf("%-40s match %.3f\n", c.name, match);
    EXPECT_EQ(match < fx::kCutMatchedShare, c.cut) << match;
  }
}
