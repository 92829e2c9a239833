// The motion estimate between two reduced frames and the mask warp, on the real
// GL context: known shifts of a textured picture (at the frame's border too), a
// still picture that must give exactly zero motion and an unchanged mask, a mask
// moved by a known field, a moving edge the warp guided by the frames puts
// where the content is, and a cut to another picture that no mask is carried into.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "subject/render_motion_gpu.h"
#include "gl/gl_objects.h"
#include "gl/log.h"
#include "host/image_io.h"
#include "tests/subject/cut_shots.h"

namespace {

constexpr int32_t kBlock = fx::RenderMotionGpu::kBlock;

// A smooth random texture (value noise with 5-pixel cells, three fields for the
// three channels) that block matching can lock on to; rows as GL has them.
float valueNoise(float x, float y, uint32_t seed) {
  auto lattice = [seed](int32_t i, int32_t j) {
    uint32_t h = static_cast<uint32_t>(i) * 374761393u + static_cast<uint32_t>(j) * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<float>((h ^ (h >> 16)) & 0xffff) / 65535.0f;
  };
  const float fx = std::floor(x / 5.0f), fy = std::floor(y / 5.0f);
  const float ax = x / 5.0f - fx, ay = y / 5.0f - fy;
  const int32_t i = static_cast<int32_t>(fx), j = static_cast<int32_t>(fy);
  return (1 - ax) * (1 - ay) * lattice(i, j) + ax * (1 - ay) * lattice(i + 1, j) + (1 - ax) * ay * lattice(i, j + 1) +
         ax * ay * lattice(i + 1, j + 1);
}

// What a frame shows: everywhere, or only a textured square on a flat grey or on
// a still texture of its own.
enum class Scene { Texture, SquareOnGrey, SquareOnTexture };

struct Picture {
  Scene scene = Scene::Texture;
  int32_t squareX = 0, squareY = 0, squareSide = 0;  // the square in the first frame

  // Colour at (x, y) when the content has moved by (sx, sy) pixels.
  void colour(int32_t x, int32_t y, int32_t sx, int32_t sy, float rgb[3]) const {
    const float px = static_cast<float>(x - sx) + 1000.0f, py = static_cast<float>(y - sy) + 1000.0f;
    const bool textured = scene == Scene::Texture ||
                          (x - sx >= squareX && x - sx < squareX + squareSide && y - sy >= squareY &&
                           y - sy < squareY + squareSide);
    for (uint32_t c = 0; c < 3; ++c) {
      if (textured) {
        rgb[c] = 0.15f + 0.7f * valueNoise(px, py, c + 1);
      } else if (scene == Scene::SquareOnTexture) {
        rgb[c] = 0.15f + 0.7f * valueNoise(static_cast<float>(x) + 1000.0f, static_cast<float>(y) + 1000.0f, c + 11);
      } else {
        rgb[c] = 0.45f;
      }
    }
  }
};

// An RGBA8 frame with the content moved by (sx, sy), plus Gaussian noise of
// `sigma` (in 8-bit steps) from `rng` when given.
Texture makeFrame(int32_t w, int32_t h, const Picture& picture, int32_t sx, int32_t sy, std::mt19937* rng,
                  float sigma) {
  std::normal_distribution<float> noise(0.0f, sigma);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      float rgb[3];
      picture.colour(x, y, sx, sy, rgb);
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        const float v = rgb[c] * 255.0f + (rng ? noise(*rng) : 0.0f);
        p[c] = static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0f), 255.0f)));
      }
      p[3] = 255;
    }
  }
  Texture t;
  EXPECT_TRUE(t.create(w, h, GL_RGBA8, true, false, px.data()));
  return t;
}

// A soft disc mask (R8), rows as GL has them.
Texture makeMask(int32_t w, int32_t h, std::vector<uint8_t>* bytes) {
  bytes->resize(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const float d = std::hypot(x + 0.5f - 0.45f * w, y + 0.5f - 0.5f * h) - 0.3f * h;
      (*bytes)[static_cast<size_t>(y) * w + x] =
          static_cast<uint8_t>(std::lround(255.0f * std::fmin(std::fmax(0.5f - d / 6.0f, 0.0f), 1.0f)));
    }
  }
  Texture t;
  EXPECT_TRUE(t.create(w, h, GL_R8, true, false, bytes->data()));
  return t;
}

std::vector<float> readFlow(GLuint texture, int32_t w, int32_t h) {
  std::vector<float> out(static_cast<size_t>(w) * h * 2);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_FLOAT, out.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return out;
}

std::vector<uint8_t> readR8(GLuint texture, int32_t w, int32_t h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, out.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  return out;
}

// A constant field of (dx, dy) reduced-frame pixels on the block grid of w x h.
Texture makeField(int32_t w, int32_t h, float dx, float dy) {
  const int32_t gw = (w + kBlock - 1) / kBlock, gh = (h + kBlock - 1) / kBlock;
  std::vector<float> v(static_cast<size_t>(gw) * gh * 2);
  for (size_t i = 0; i < v.size(); i += 2) v[i] = dx / w, v[i + 1] = dy / h;
  Texture t;
  EXPECT_TRUE(t.create(gw, gh, GL_RG16F, true, false, v.data(), GL_RG, GL_FLOAT));
  return t;
}

class RenderMotionGpuTest : public testing::Test {
 protected:
  // A program that fails to build says why in the log: show it with the failure.
  static void printLine(const char* line) { std::fprintf(stderr, "log: %s\n", line); }

  void SetUp() override {
    fx::setLogSink(&printLine);
    ASSERT_TRUE(host_.create(64, 64, GL_RGBA8, false, false));
    ASSERT_TRUE(motion_.init());
  }
  void TearDown() override {
    motion_.release();
    host_.release();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    fx::pumpLog();
    fx::setLogSink(nullptr);
  }

  RenderTarget host_;
  fx::RenderMotionGpu motion_;
};

struct ShiftCase {
  const char* name;
  int32_t width, height;
  Picture picture;
  int32_t sx, sy;
  float sigma = 0.0f;  // camera noise, fresh in each frame
};

// Blocks whose every pixel shows, in the current frame, content that the previous
// frame also showed: there the shift can be seen, exactly without noise and to a
// pixel with it. Others are not checked, except in the square scene, where
// blocks well clear of the square (in both frames) must stay still.
TEST_F(RenderMotionGpuTest, KnownShiftsAreFoundOnEveryBlockThatCanSeeThem) {
  const ShiftCase cases[] = {
      {"right 3, up 2", 256, 144, {}, 3, 2},
      {"left 5, down 1", 256, 144, {}, -5, -1},
      {"one pixel diagonally", 256, 144, {}, 1, 1},
      {"far: 17 right, 9 down (coarsest level's reach)", 256, 144, {}, 17, -9},
      {"square frame", 256, 256, {}, -4, 6},
      {"odd size, partial blocks at the right and top", 250, 141, {}, 3, -2},
      {"square at the left border, moving up 3", 256, 144, {Scene::SquareOnGrey, 0, 40, 48}, 0, 3},
      {"square leaving through the top border", 256, 144, {Scene::SquareOnGrey, 100, 110, 48}, 2, 4},
      {"square leaving through the left border", 256, 144, {Scene::SquareOnGrey, 2, 50, 48}, -6, 1},
      {"square leaving through the right border", 256, 144, {Scene::SquareOnGrey, 206, 60, 48}, 5, -2},
      {"square leaving through the bottom border", 256, 144, {Scene::SquareOnGrey, 90, 3, 48}, -1, -5},
      {"odd size, square leaving through the right border", 250, 141, {Scene::SquareOnGrey, 199, 70, 48}, 7, 3},
      {"right 3, up 2, camera noise", 256, 144, {}, 3, 2, 2.5f},
      {"square at the left border, moving up 3, camera noise", 256, 144, {Scene::SquareOnGrey, 0, 40, 48}, 0, 3, 2.5f},
  };
  std::mt19937 rng(11);
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937* noise = c.sigma > 0 ? &rng : nullptr;
    Texture previous = makeFrame(c.width, c.height, c.picture, 0, 0, noise, c.sigma);
    Texture current = makeFrame(c.width, c.height, c.picture, c.sx, c.sy, noise, c.sigma);
    const GLuint flow = motion_.estimate(previous.id, current.id, c.width, c.height, host_.fbo);
    ASSERT_NE(flow, 0u);
    const int32_t gw = (c.width + kBlock - 1) / kBlock, gh = (c.height + kBlock - 1) / kBlock;
    const std::vector<float> f = readFlow(flow, gw, gh);
    int checked = 0, wrong = 0, far = 0;
    for (int32_t by = 0; by < gh; ++by) {
      for (int32_t bx = 0; bx < gw; ++bx) {
        const int32_t x0 = bx * kBlock, y0 = by * kBlock, x1 = x0 + kBlock - 1, y1 = y0 + kBlock - 1;
        const bool seen = x0 - c.sx >= 0 && x1 - c.sx < c.width && y0 - c.sy >= 0 && y1 - c.sy < c.height;
        float ex = static_cast<float>(c.sx), ey = static_cast<float>(c.sy);
        if (c.picture.scene == Scene::SquareOnGrey) {
          const Picture& p = c.picture;
          auto inSquare = [&](int32_t x, int32_t y) {
            return x >= p.squareX && x < p.squareX + p.squareSide && y >= p.squareY && y < p.squareY + p.squareSide;
          };
          // Content of the whole block inside the moved square (and seen before)?
          const bool onSquare = inSquare(x0 - c.sx, y0 - c.sy) && inSquare(x1 - c.sx, y1 - c.sy);
          // Clear of the square in both frames by more than the search reaches into flat grey?
          const int32_t m = 8;
          const bool clear = !(x1 + m >= p.squareX + std::min(0, c.sx) &&
                               x0 - m < p.squareX + p.squareSide + std::max(0, c.sx) &&
                               y1 + m >= p.squareY + std::min(0, c.sy) &&
                               y0 - m < p.squareY + p.squareSide + std::max(0, c.sy));
          if (!onSquare && !clear) continue;
          if (clear) ex = ey = 0.0f;
          if (onSquare && !seen) continue;
        } else if (!seen) {
          continue;
        }
        ++checked;
        const float gx = f[(static_cast<size_t>(by) * gw + bx) * 2] * c.width;
        const float gy = f[(static_cast<size_t>(by) * gw + bx) * 2 + 1] * c.height;
        const float off = std::fmax(std::fabs(gx - ex), std::fabs(gy - ey));
        if (off > 0.02f) ++wrong;
        if (off > (c.sigma > 0 ? 1.02f : 0.02f) && ++far <= 5) {
          ADD_FAILURE() << "block (" << bx << ", " << by << "): (" << gx << ", " << gy << ")";
        }
      }
    }
    EXPECT_GT(checked, gw * gh / 4);
    // Under noise a block of weak texture may keep the coarser level's vector,
    // a pixel off; without noise every block is exact.
    EXPECT_EQ(far, 0) << "of " << checked << " blocks";
    EXPECT_LE(wrong, c.sigma > 0 ? checked * 3 / 100 : 0) << "of " << checked << " blocks a pixel off";
    previous.release();
    current.release();
  }
}

// Nothing moved: whatever the noise, the field is zero everywhere and the warped
// mask keeps every bit.
TEST_F(RenderMotionGpuTest, AStillPictureGivesZeroMotionAndTheSameMask) {
  struct Case {
    const char* name;
    Scene scene;
    float sigma;
    bool freshNoise;  // each frame its own noise, or both the same
  };
  const Case cases[] = {
      {"clean texture", Scene::Texture, 0.0f, false},
      {"texture, identical noise", Scene::Texture, 3.0f, false},
      {"texture, fresh camera noise", Scene::Texture, 2.5f, true},
      {"flat grey with a square, fresh camera noise", Scene::SquareOnGrey, 2.5f, true},
  };
  constexpr int32_t w = 256, h = 144;
  std::vector<uint8_t> maskBytes;
  Texture mask = makeMask(w, h, &maskBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture picture;
    picture.scene = c.scene;
    picture.squareX = 60, picture.squareY = 30, picture.squareSide = 64;
    for (uint32_t seed = 1; seed <= (c.freshNoise ? 5u : 1u); ++seed) {
      SCOPED_TRACE("noise seed " + std::to_string(seed));
      std::mt19937 a(seed), b(c.freshNoise ? seed + 100 : seed);
      Texture previous = makeFrame(w, h, picture, 0, 0, c.sigma > 0 ? &a : nullptr, c.sigma);
      Texture current = makeFrame(w, h, picture, 0, 0, c.sigma > 0 ? &b : nullptr, c.sigma);
      const GLuint flow = motion_.estimate(previous.id, current.id, w, h, host_.fbo);
      ASSERT_NE(flow, 0u);
      const std::vector<float> f = readFlow(flow, w / kBlock, h / kBlock);
      size_t moving = 0;
      for (float v : f) moving += v != 0.0f;
      EXPECT_EQ(moving, 0u) << "non-zero components";
      const GLuint warped = motion_.warp(mask.id, w, h, flow, host_.fbo);
      ASSERT_NE(warped, 0u);
      EXPECT_EQ(readR8(warped, w, h), maskBytes);
      const GLuint guided = motion_.warp(mask.id, w, h, flow, host_.fbo, previous.id, current.id);
      ASSERT_NE(guided, 0u);
      EXPECT_EQ(readR8(guided, w, h), maskBytes) << "guided by the frames";
      previous.release();
      current.release();
    }
  }
  mask.release();
}

// Frames of any size, down to a single pixel and with levels of odd sizes: a
// still picture still gives zero motion, and a shifted one the shift where the
// block sees it.
TEST_F(RenderMotionGpuTest, FramesOfAnySizeGiveZeroMotionWhenStillAndTheShiftWhenMoved) {
  const int32_t sizes[][2] = {{1, 1}, {3, 2}, {5, 7}, {17, 9}, {38, 21}, {130, 70}, {257, 145}};
  constexpr int32_t sx = 2, sy = -1;
  for (const auto& size : sizes) {
    const int32_t w = size[0], h = size[1];
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    Texture previous = makeFrame(w, h, {}, 0, 0, nullptr, 0.0f);
    Texture current = makeFrame(w, h, {}, sx, sy, nullptr, 0.0f);
    const int32_t gw = (w + kBlock - 1) / kBlock, gh = (h + kBlock - 1) / kBlock;
    const GLuint still = motion_.estimate(previous.id, previous.id, w, h, host_.fbo);
    ASSERT_NE(still, 0u);
    size_t moving = 0;
    for (float v : readFlow(still, gw, gh)) moving += v != 0.0f;
    EXPECT_EQ(moving, 0u) << "non-zero components";
    const GLuint moved = motion_.estimate(previous.id, current.id, w, h, host_.fbo);
    ASSERT_NE(moved, 0u);
    const std::vector<float> f = readFlow(moved, gw, gh);
    // Blocks away from the border by more than the matching's margin and the shift.
    int checked = 0;
    for (int32_t by = 0; by < gh; ++by) {
      for (int32_t bx = 0; bx < gw; ++bx) {
        const int32_t x0 = bx * kBlock, y0 = by * kBlock;
        if (x0 < 8 || y0 < 8 || x0 + kBlock + 8 > w || y0 + kBlock + 8 > h) continue;
        ++checked;
        EXPECT_NEAR(f[(static_cast<size_t>(by) * gw + bx) * 2] * w, sx, 0.02f) << "block " << bx << ", " << by;
        EXPECT_NEAR(f[(static_cast<size_t>(by) * gw + bx) * 2 + 1] * h, sy, 0.02f) << "block " << bx << ", " << by;
      }
    }
    if (w >= 38) {
      EXPECT_GT(checked, 0);
    }
    previous.release();
    current.release();
  }
}

// A known constant field moves the mask by that many pixels of the frame, at the
// mask's own resolution: the field is in frame coordinates.
TEST_F(RenderMotionGpuTest, TheWarpMovesTheMaskByTheField) {
  struct Case {
    const char* name;
    int32_t maskWidth, maskHeight;
    float dx, dy;  // reduced-frame (256 x 144) pixels
  };
  const Case cases[] = {
      {"same size, 8 right, 4 down", 256, 144, 8.0f, -4.0f},
      {"same size, 3 left, 5 up", 256, 144, -3.0f, 5.0f},
      {"mask twice the frame's size", 512, 288, 8.0f, -4.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes;
    Texture mask = makeMask(c.maskWidth, c.maskHeight, &bytes);
    Texture field = makeField(256, 144, c.dx, c.dy);
    const GLuint warped = motion_.warp(mask.id, c.maskWidth, c.maskHeight, field.id, host_.fbo);
    ASSERT_NE(warped, 0u);
    const std::vector<uint8_t> out = readR8(warped, c.maskWidth, c.maskHeight);
    const int32_t sx = static_cast<int32_t>(c.dx * c.maskWidth / 256), sy = static_cast<int32_t>(c.dy * c.maskHeight / 144);
    int worst = 0, compared = 0;
    for (int32_t y = 0; y < c.maskHeight; ++y) {
      for (int32_t x = 0; x < c.maskWidth; ++x) {
        const int32_t ox = x - sx, oy = y - sy;
        if (ox < 0 || oy < 0 || ox >= c.maskWidth || oy >= c.maskHeight) continue;
        const int d = std::abs(static_cast<int>(out[static_cast<size_t>(y) * c.maskWidth + x]) -
                               static_cast<int>(bytes[static_cast<size_t>(oy) * c.maskWidth + ox]));
        worst = std::max(worst, d);
        ++compared;
      }
    }
    EXPECT_GT(compared, c.maskWidth * c.maskHeight / 2);
    EXPECT_LE(worst, 1) << "largest difference from the shifted mask, in 8-bit steps";
    mask.release();
    field.release();
  }
}

// Estimate and warp together: the mask of the previous frame, warped by the
// motion found, lines up with the moved picture.
TEST_F(RenderMotionGpuTest, AMaskFollowsTheMovedPicture) {
  constexpr int32_t w = 256, h = 144, sx = 6, sy = -2;
  Picture picture;
  Texture previous = makeFrame(w, h, picture, 0, 0, nullptr, 0.0f);
  Texture current = makeFrame(w, h, picture, sx, sy, nullptr, 0.0f);
  std::vector<uint8_t> bytes;
  Texture mask = makeMask(w, h, &bytes);
  const GLuint flow = motion_.estimate(previous.id, current.id, w, h, host_.fbo);
  ASSERT_NE(flow, 0u);
  const std::vector<uint8_t> out = readR8(motion_.warp(mask.id, w, h, flow, host_.fbo), w, h);
  int worst = 0;
  for (int32_t y = 8; y < h - 8; ++y) {
    for (int32_t x = 8; x < w - 8; ++x) {
      const int d = std::abs(static_cast<int>(out[static_cast<size_t>(y) * w + x]) -
                             static_cast<int>(bytes[static_cast<size_t>(y - sy) * w + (x - sx)]));
      worst = std::max(worst, d);
    }
  }
  EXPECT_LE(worst, 1);
  previous.release();
  current.release();
  mask.release();
}

// A textured square moving over a still texture, its mask warped by the motion
// found: blocks on the square's edges hold the square's motion or none, and the
// plain warp blends the two across the edge, so the moved mask is smeared there.
// Guided by the frames, each pixel takes the vector its neighbourhood matches
// under: the edge the square moves to lands where the square is (the texture it
// uncovers matches under no vector, and stays as the plain warp has it).
// Horizontal and vertical moves, with fresh camera noise in each frame.
TEST_F(RenderMotionGpuTest, AGuidedWarpPutsAMovingEdgeWhereTheContentIs) {
  struct Case {
    const char* name;
    int32_t sx, sy;
  };
  const Case cases[] = {{"10 right", 10, 0}, {"7 left, 3 down", -7, -3}, {"6 up", 0, 6}};
  constexpr int32_t w = 256, h = 144;
  Picture picture;
  picture.scene = Scene::SquareOnTexture;
  picture.squareX = 90, picture.squareY = 40, picture.squareSide = 60;
  auto inSquare = [&](int32_t x, int32_t y, int32_t sx, int32_t sy) {
    return x - sx >= picture.squareX && x - sx < picture.squareX + picture.squareSide && y - sy >= picture.squareY &&
           y - sy < picture.squareY + picture.squareSide;
  };
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) bytes[static_cast<size_t>(y) * w + x] = inSquare(x, y, 0, 0) ? 255 : 0;
  }
  Texture mask;
  ASSERT_TRUE(mask.create(w, h, GL_R8, true, false, bytes.data()));
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texture previous = makeFrame(w, h, picture, 0, 0, &rng, 2.5f);
    Texture current = makeFrame(w, h, picture, c.sx, c.sy, &rng, 2.5f);
    const GLuint flow = motion_.estimate(previous.id, current.id, w, h, host_.fbo);
    ASSERT_NE(flow, 0u);
    // Pixels on the wrong side of one half: where the square came to (content the
    // previous frame had, a little further back), and anywhere.
    auto wrong = [&](const std::vector<uint8_t>& out, int* arrived) {
      int n = 0;
      *arrived = 0;
      for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
          const bool now = inSquare(x, y, c.sx, c.sy), bad = (out[static_cast<size_t>(y) * w + x] >= 128) != now;
          n += bad;
          *arrived += bad && now && !inSquare(x, y, 0, 0);
        }
      }
      return n;
    };
    int plainArrived = 0, guidedArrived = 0;
    const int plain = wrong(readR8(motion_.warp(mask.id, w, h, flow, host_.fbo), w, h), &plainArrived);
    const int guided =
        wrong(readR8(motion_.warp(mask.id, w, h, flow, host_.fbo, previous.id, current.id), w, h), &guidedArrived);
    std::printf("%s: pixels wrong, plain warp %d (%d where the square came to), guided %d (%d)\n", c.name, plain,
                plainArrived, guided, guidedArrived);
    EXPECT_LT(2 * guidedArrived, plainArrived);
    EXPECT_LT(guided, plain);
    previous.release();
    current.release();
  }
  mask.release();
}

// A stream of frames, each frame's pyramid kept for the next: the motion from the
// last frame to a new one is, bit for bit, what a fresh estimate between the two
// gives, whatever became of the last frame's texture in between.
TEST_F(RenderMotionGpuTest, TheLastFramesPyramidGivesTheSameMotionAsAFreshEstimate) {
  struct Case {
    const char* name;
    int32_t width, height;
    float sigma;
    bool dropLast;  // release the last frame's texture, and fill a new one, before the next call
  };
  const Case cases[] = {
      {"moving texture", 256, 144, 0.0f, false},
      {"camera noise", 256, 144, 2.5f, false},
      {"odd size, the last frame's texture gone before the next", 250, 141, 1.5f, true},
  };
  // Where the content is in each frame: moving, still, then moving on.
  const int32_t at[][2] = {{0, 0}, {3, 2}, {3, 2}, {-1, 9}, {15, -4}};
  fx::RenderMotionGpu fresh;
  ASSERT_TRUE(fresh.init());
  std::mt19937 rng(23);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937* noise = c.sigma > 0 ? &rng : nullptr;
    const int32_t gw = (c.width + kBlock - 1) / kBlock, gh = (c.height + kBlock - 1) / kBlock;
    Texture last = makeFrame(c.width, c.height, {}, at[0][0], at[0][1], noise, c.sigma);
    Texture frame = makeFrame(c.width, c.height, {}, at[1][0], at[1][1], noise, c.sigma);
    ASSERT_NE(motion_.estimate(last.id, frame.id, c.width, c.height, host_.fbo), 0u);
    for (size_t k = 2; k < sizeof(at) / sizeof(at[0]); ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      last.release();
      last = frame;
      frame = makeFrame(c.width, c.height, {}, at[k][0], at[k][1], noise, c.sigma);
      const std::vector<float> expected =
          readFlow(fresh.estimate(last.id, frame.id, c.width, c.height, host_.fbo), gw, gh);
      Texture other;
      if (c.dropLast) {
        last.release();
        other = makeFrame(c.width, c.height, {}, -7, 5, nullptr, 0.0f);  // likely under the released name
      }
      ASSERT_TRUE(motion_.hasLast(c.width, c.height));
      const GLuint flow = motion_.estimateFromLast(frame.id, c.width, c.height, host_.fbo);
      ASSERT_NE(flow, 0u);
      EXPECT_EQ(readFlow(flow, gw, gh), expected);
      other.release();
    }
    last.release();
    frame.release();
  }
  fresh.release();
}

// With no last frame of the size asked for there is nothing to estimate from.
TEST_F(RenderMotionGpuTest, WithoutALastFrameOfTheSizeThereIsNoMotionFromIt) {
  struct Case {
    const char* name;
    int32_t lastWidth, lastHeight;  // the size of the frames estimated before, or 0 for none
    bool restarted;                 // released and initialised since
  };
  const Case cases[] = {
      {"no frame yet", 0, 0, false},
      {"frames of another width", 250, 144, false},
      {"frames of another height", 256, 141, false},
      {"released and initialised since", 256, 144, true},
  };
  constexpr int32_t w = 256, h = 144;
  Texture frame = makeFrame(w, h, {}, 0, 0, nullptr, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    motion_.release();
    ASSERT_TRUE(motion_.init());
    if (c.lastWidth > 0) {
      Texture other = makeFrame(c.lastWidth, c.lastHeight, {}, 0, 0, nullptr, 0.0f);
      ASSERT_NE(motion_.estimate(other.id, other.id, c.lastWidth, c.lastHeight, host_.fbo), 0u);
      other.release();
    }
    if (c.restarted) {
      motion_.release();
      ASSERT_TRUE(motion_.init());
    }
    EXPECT_FALSE(motion_.hasLast(w, h));
    EXPECT_EQ(motion_.estimateFromLast(frame.id, w, h, host_.fbo), 0u);
    // A fresh estimate makes this frame the last one.
    ASSERT_NE(motion_.estimate(frame.id, frame.id, w, h, host_.fbo), 0u);
    EXPECT_TRUE(motion_.hasLast(w, h));
    EXPECT_NE(motion_.estimateFromLast(frame.id, w, h, host_.fbo), 0u);
  }
  frame.release();
}

// The passes hand back what they touched: the host's framebuffer bound, its
// viewport, no program, unit 0 active and units 0 to 3 empty.
TEST_F(RenderMotionGpuTest, TheHostsStateComesBack) {
  constexpr int32_t w = 256, h = 144;
  Picture picture;
  Texture frame = makeFrame(w, h, picture, 0, 0, nullptr, 0.0f);
  std::vector<uint8_t> bytes;
  Texture mask = makeMask(w, h, &bytes);
  glBindFramebuffer(GL_FRAMEBUFFER, host_.fbo);
  glViewport(3, 4, 50, 60);
  const GLuint flow = motion_.estimate(frame.id, frame.id, w, h, host_.fbo);
  auto check = [&](const char* after) {
    SCOPED_TRACE(after);
    GLint v[4], fbo = -1, program = -1, unit = 0;
    glGetIntegerv(GL_VIEWPORT, v);
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(v[1], 4);
    EXPECT_EQ(v[2], 50);
    EXPECT_EQ(v[3], 60);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
    EXPECT_EQ(fbo, static_cast<GLint>(host_.fbo));
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(program, 0);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
    EXPECT_EQ(unit, GL_TEXTURE0);
    for (GLenum u = GL_TEXTURE0; u <= GL_TEXTURE4; ++u) {
      GLint bound = -1;
      glActiveTexture(u);
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
      EXPECT_EQ(bound, 0);
    }
    glActiveTexture(GL_TEXTURE0);
  };
  check("estimate");
  motion_.warp(mask.id, w, h, flow, host_.fbo);
  check("warp");
  motion_.warp(mask.id, w, h, flow, host_.fbo, frame.id, frame.id);
  check("warp guided by the frames");
  motion_.estimateFromLast(frame.id, w, h, host_.fbo);
  check("estimate from the last frame");
  frame.release();
  mask.release();
}

}  // namespace

namespace {

// A shot as a texture (GL rows bottom-up).
Texture photoFrame(const Image& photo, const cutshots::Shot& shot, uint32_t seed) {
  constexpr int32_t w = cutshots::kW, h = cutshots::kH;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  cutshots::drawShot(photo, shot, seed, [&](int32_t x, int32_t y, const float rgb[3]) {
    uint8_t* p = &px[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::lround(rgb[c]));
    p[3] = 255;
  });
  Texture t;
  EXPECT_TRUE(t.create(w, h, GL_RGBA8, true, false, px.data()));
  return t;
}

float readMatch(GLuint texture) {
  float v = 0.0f;
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, &v);
  glBindTexture(GL_TEXTURE_2D, 0);
  return v;
}

}  // namespace

// The mask's frame and the frame drawn, a few frames apart as the worker's latency
// leaves them: another photograph in their place is a cut, and the mask moved into
// it is all zero; the same picture panned, in another light, under a flash, or
// with a close-up performer moving fast, is no cut, and the mask comes through as
// the guided warp makes it. The shares of tiles that match are printed: they are
// what the cut's thresholds were chosen between.
TEST_F(RenderMotionGpuTest, AnotherPictureIsACutAndALightChangeOrAMoveIsNot) {
  std::vector<cutshots::CutCase> cases = cutshots::cutCases(20, "astronaut, panned 20 px");
  // Beyond what the match can follow (+-22 pixels): taken for a cut, the moved
  // mask zero until the worker's next analysis; the mask moved by a wrong field
  // would be wrong anyway. (A pan and a flash at once, whose vectors, matched on
  // luma differences, do not follow the pan under the flash, are on the threshold:
  // half the tiles match.)
  const char* astronaut = QEV_MEDIA_DIR "/astronaut.png";
  cases.push_back({"astronaut, panned 30 px", {astronaut}, {astronaut, 30, 0}, true});
  constexpr int32_t w = 256, h = 144;
  std::vector<uint8_t> maskBytes;
  Texture mask = makeMask(w, h, &maskBytes);
  const std::vector<uint8_t> zero(maskBytes.size(), 0);
  for (const cutshots::CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Image a, b;
    std::string error;
    ASSERT_TRUE(loadImage(c.from.photo, &a, &error)) << error;
    ASSERT_TRUE(loadImage(c.to.photo, &b, &error)) << error;
    Texture previous = photoFrame(a, c.from, 1), current = photoFrame(b, c.to, 2);
    const GLuint flow = motion_.estimate(previous.id, current.id, w, h, host_.fbo);
    ASSERT_NE(flow, 0u);
    const std::vector<uint8_t> out = readR8(motion_.warp(mask.id, w, h, flow, host_.fbo, previous.id, current.id), w, h);
    const float match = readMatch(motion_.matchQualityTexture());
    std::printf("%-40s match %.3f\n", c.name, match);
    EXPECT_EQ(match < fx::RenderMotionGpu::cutShare(), c.cut) << match;
    if (c.cut) {
      EXPECT_EQ(out, zero);
    } else {
      size_t inked = 0;
      for (uint8_t v : out) inked += v >= 128;
      EXPECT_GT(inked, maskBytes.size() / 10);  // the disc covers some 18 % of the frame
    }
    previous.release();
    current.release();
  }
  // A close-up performer (a textured square of two thirds of the frame's height)
  // moving fast over a still room: no cut.
  Picture closeUp;
  closeUp.scene = Scene::SquareOnTexture;
  closeUp.squareX = 60, closeUp.squareY = 24, closeUp.squareSide = 96;
  for (int32_t sx : {8, 16, 24}) {
    SCOPED_TRACE("close-up moved " + std::to_string(sx));
    std::mt19937 a(1), b(2);
    Texture previous = makeFrame(w, h, closeUp, 0, 0, &a, 2.0f), current = makeFrame(w, h, closeUp, sx, 0, &b, 2.0f);
    const GLuint flow = motion_.estimate(previous.id, current.id, w, h, host_.fbo);
    ASSERT_NE(flow, 0u);
    motion_.warp(mask.id, w, h, flow, host_.fbo, previous.id, current.id);
    const float match = readMatch(motion_.matchQualityTexture());
    std::printf("close-up performer moved %2d px              match %.3f\n", sx, match);
    EXPECT_GE(match, fx::RenderMotionGpu::cutShare());
    previous.release();
    current.release();
  }
  mask.release();
}
