// The worker's post-processing on crafted masks and frames, the face decoding
// from known network outputs, and what a cut leaves of the last shot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "subject/cut_match.h"
#include "subject/worker_analysis.h"

namespace {

struct Crafted {
  int32_t w, h;
  std::vector<float> mask;     // top-down rows
  std::vector<uint8_t> frame;  // RGBA8, bottom-up rows

  Crafted(int32_t w, int32_t h, float background = 0.0f, uint8_t grey = 128)
      : w(w), h(h), mask(static_cast<size_t>(w * h), background), frame(static_cast<size_t>(w * h) * 4, grey) {
    for (size_t i = 3; i < frame.size(); i += 4) frame[i] = 255;
  }
  // Rows and columns of the top-down mask, inclusive.
  void rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1, float v = 1.0f) {
    for (int32_t y = y0; y <= y1; ++y)
      for (int32_t x = x0; x <= x1; ++x) mask[static_cast<size_t>(y * w + x)] = v;
  }
  // Count pixels of the first rows (top-down in the mask), as a run of whole rows
  // and a partial one, starting at row y0.
  void run(int32_t y0, int32_t count, float v = 1.0f) {
    for (int32_t i = 0; i < count; ++i) mask[static_cast<size_t>(y0 * w + i)] = v;
  }
  uint8_t* pixel(int32_t xTopDown, int32_t yTopDown) {
    return &frame[static_cast<size_t>(((h - 1 - yTopDown) * w + xTopDown) * 4)];
  }
};

fx::SubjectInfo analyse(const Crafted& c, std::vector<uint8_t>* bytes = nullptr) {
  fx::FrameAnalyser analyser;
  fx::SubjectInfo info;
  std::vector<uint8_t> local;
  analyser.postProcess(c.frame.data(), c.w, c.h, c.mask.data(), &info, bytes ? bytes : &local);
  return info;
}

void expectBox(const fx::SubjectInfo& info, float x0, float y0, float x1, float y1) {
  EXPECT_FLOAT_EQ(info.box[0], x0);
  EXPECT_FLOAT_EQ(info.box[1], y0);
  EXPECT_FLOAT_EQ(info.box[2], x1);
  EXPECT_FLOAT_EQ(info.box[3], y1);
}

void expectDefaults(const fx::SubjectInfo& info) {
  expectBox(info, 0.3f, 0.1f, 0.7f, 0.9f);
  EXPECT_FLOAT_EQ(info.head[0], 0.5f);
  EXPECT_FLOAT_EQ(info.head[1], 0.8f);
  EXPECT_FLOAT_EQ(info.head[2], 0.06f);
}

TEST(SubjectAnalysis, PersonNeedsMoreThanAFourHundredthOfTheFrame) {
  struct Case {
    int32_t w, h, pixels;
    bool person;
  } cases[] = {
      {256, 144, 92, false}, {256, 144, 93, true}, {256, 256, 163, false}, {256, 256, 164, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + " " + std::to_string(k.pixels));
    Crafted c(k.w, k.h);
    c.run(40, k.pixels);  // one row: the region is a single run
    const fx::SubjectInfo info = analyse(c);
    EXPECT_EQ(info.hasPerson, k.person);
    if (!k.person) {
      expectDefaults(info);
      for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(info.personLuma[i], info.frameLuma[i]);
    }
  }
}

TEST(SubjectAnalysis, RegionsAreFourConnectedAndTheFirstOfEqualSizeWins) {
  // Two equal squares: the one whose first pixel comes first top-down wins, even
  // though it lies to the right.
  Crafted equal(256, 144);
  equal.rect(200, 10, 209, 19);
  equal.rect(10, 12, 19, 21);
  fx::SubjectInfo info = analyse(equal);
  ASSERT_TRUE(info.hasPerson);
  expectBox(info, 200.0f / 256, 1.0f - 20.0f / 144, 210.0f / 256, 1.0f - 10.0f / 144);

  // A larger region later in the scan wins.
  equal.rect(100, 100, 110, 110);
  info = analyse(equal);
  expectBox(info, 100.0f / 256, 1.0f - 111.0f / 144, 111.0f / 256, 1.0f - 100.0f / 144);

  // Two 8 x 8 squares touching only at a corner: two regions of 64, neither a person.
  Crafted diagonal(256, 144);
  diagonal.rect(50, 50, 57, 57);
  diagonal.rect(58, 58, 65, 65);
  EXPECT_FALSE(analyse(diagonal).hasPerson);
  // Sharing one edge pixel joins them.
  diagonal.rect(58, 57, 58, 57);
  info = analyse(diagonal);
  EXPECT_TRUE(info.hasPerson);
  expectBox(info, 50.0f / 256, 1.0f - 66.0f / 144, 66.0f / 256, 1.0f - 50.0f / 144);
}

TEST(SubjectAnalysis, HalfCountsAsPerson) {
  // Region growth and the person histogram both take 0.5; just below does not.
  Crafted c(256, 144);
  c.rect(20, 30, 39, 49, 0.5f);
  for (int32_t y = 30; y <= 49; ++y)
    for (int32_t x = 20; x <= 39; ++x) c.pixel(x, y)[0] = c.pixel(x, y)[1] = c.pixel(x, y)[2] = 255;
  fx::SubjectInfo info = analyse(c);
  EXPECT_TRUE(info.hasPerson);
  expectBox(info, 20.0f / 256, 1.0f - 50.0f / 144, 40.0f / 256, 1.0f - 30.0f / 144);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(info.personLuma[i], 63.5f / 64);

  c.rect(20, 30, 39, 49, std::nextafter(0.5f, 0.0f));
  info = analyse(c);
  EXPECT_FALSE(info.hasPerson);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(info.personLuma[i], info.frameLuma[i]);
}

TEST(SubjectAnalysis, LumaPercentiles) {
  struct Case {
    const char* name;
    uint8_t grey;
    float expected;
  } cases[] = {{"black", 0, 0.0078125f}, {"white", 255, 63.5f / 64}, {"mid grey 128", 128, 32.5f / 64}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (int32_t h : {144, 256}) {
      const fx::SubjectInfo info = analyse(Crafted(256, h, 0.0f, k.grey));
      for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(info.frameLuma[i], k.expected);
    }
  }

  // A frame of two halves: 10 % and 50 % fall in the dark half, 90 % in the bright.
  // The person (the bright half's left quarter, all at 0.5 or above) is bright only.
  Crafted split(256, 144, 0.0f, 0);
  for (int32_t y = 0; y < 144; ++y)
    for (int32_t x = 128; x < 256; ++x) split.pixel(x, y)[0] = split.pixel(x, y)[1] = split.pixel(x, y)[2] = 255;
  split.rect(128, 0, 159, 143);
  const fx::SubjectInfo info = analyse(split);
  EXPECT_FLOAT_EQ(info.frameLuma[0], 0.5f / 64);
  EXPECT_FLOAT_EQ(info.frameLuma[1], 0.5f / 64);  // target 18432 is reached in bin 0
  EXPECT_FLOAT_EQ(info.frameLuma[2], 63.5f / 64);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(info.personLuma[i], 63.5f / 64);

  // Luma weights: pure green is bin 45 (0.7152 * 64 = 45.77).
  Crafted green(256, 144, 0.0f, 0);
  for (size_t i = 1; i < green.frame.size(); i += 4) green.frame[i] = 255;
  EXPECT_FLOAT_EQ(analyse(green).frameLuma[1], 45.5f / 64);
}

TEST(SubjectAnalysis, TransparencyNeedsMoreThanATwoHundredthOfThePixels) {
  struct Case {
    int32_t h, transparent;
    uint8_t alpha;
    bool expected;
  } cases[] = {{144, 184, 0, false}, {144, 185, 0, true},   {144, 185, 127, true},
               {144, 185, 128, false}, {256, 327, 0, false}, {256, 328, 0, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.h) + " " + std::to_string(k.transparent) + " a" + std::to_string(k.alpha));
    Crafted c(256, k.h);
    for (int32_t i = 0; i < k.transparent; ++i) c.frame[static_cast<size_t>(i) * 4 + 3] = k.alpha;
    EXPECT_EQ(analyse(c).hasAlpha, k.expected);
  }
}

TEST(SubjectAnalysis, BoxAndHead) {
  struct Case {
    const char* name;
    int32_t w, h;
    // body rectangle and optional head rectangle, top-down rows, inclusive
    int32_t bx0, by0, bx1, by1;
    int32_t hx0, hy0, hx1, hy1;  // hx0 < 0: none
    float headX, headYRows, radiusRows;  // head y and radius in rows from the top
  } cases[] = {
      // Landscape, plain block: bh 100, band 12, r = min(9, 20) = 9, drop 9.9.
      {"landscape block", 256, 144, 100, 20, 139, 119, -1, 0, 0, 0, 120.0f / 256, 20 + 9.9f + 0.5f, 9.0f},
      // A narrow head on a body: the band (rows 20..31) sees the head only,
      // r = min(0.09 * 100, 16 / 2) = 8.
      {"head on body", 256, 144, 90, 40, 149, 119, 112, 20, 127, 39, 120.0f / 256, 20 + 8.8f + 0.5f, 8.0f},
      // From the top row: box y1 = 1; bh 50, band 7, r = 4.5.
      {"top row", 256, 144, 10, 0, 29, 49, -1, 0, 0, 0, 20.0f / 256, 4.95f + 0.5f, 4.5f},
      // Square frame: f = 0.08, bh 200, band 18, r = min(18, 10) = 10, drop 11.
      {"square", 256, 256, 50, 30, 69, 229, -1, 0, 0, 0, 60.0f / 256, 30 + 11.0f + 0.5f, 10.0f},
      // A one-row region: r = 1.5 (floor), band 2, drop min(1.65, 2).
      {"thin line", 256, 144, 0, 70, 99, 70, -1, 0, 0, 0, 50.0f / 256, 70 + 1.65f + 0.5f, 1.5f},
      // Tall thin region: band 14, r = min(10.8, 2 / 2) -> 1.5, drop 1.65.
      {"pole", 256, 144, 5, 10, 6, 129, -1, 0, 0, 0, 6.0f / 256, 10 + 1.65f + 0.5f, 1.5f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Crafted c(k.w, k.h);
    c.rect(k.bx0, k.by0, k.bx1, k.by1);
    int32_t top = k.by0, left = k.bx0, right = k.bx1;
    if (k.hx0 >= 0) {
      c.rect(k.hx0, k.hy0, k.hx1, k.hy1);
      top = std::min(top, k.hy0);
      left = std::min(left, k.hx0);
      right = std::max(right, k.hx1);
    }
    const fx::SubjectInfo info = analyse(c);
    ASSERT_TRUE(info.hasPerson);
    const float fw = static_cast<float>(k.w), fh = static_cast<float>(k.h);
    expectBox(info, left / fw, 1.0f - (k.by1 + 1) / fh, (right + 1) / fw, 1.0f - top / fh);
    EXPECT_NEAR(info.head[0], k.headX, 1e-6f);
    EXPECT_NEAR(info.head[1], 1.0f - k.headYRows / fh, 1e-6f);
    EXPECT_NEAR(info.head[2], k.radiusRows / fh, 1e-6f);
  }
}

TEST(SubjectAnalysis, BandLimitsHowFarTheHeadDrops) {
  // Square frame, a wide region: bh 200, band 0.08 * 200 + 2 = 18, r = min(18, 20) = 18,
  // so 1.1 r = 19.8 would leave the band: the drop is 18.
  Crafted c(256, 256);
  c.rect(50, 30, 89, 229);
  const fx::SubjectInfo info = analyse(c);
  EXPECT_NEAR(info.head[0], 70.0f / 256, 1e-6f);
  EXPECT_NEAR(info.head[1], 1.0f - (30 + 18 + 0.5f) / 256, 1e-6f);
  EXPECT_NEAR(info.head[2], 18.0f / 256, 1e-6f);
}

TEST(SubjectAnalysis, MaskBytesAreBottomUpAndRounded) {
  Crafted c(256, 144);
  // 0.5 * 255 = 127.5 exactly: halves go away from zero.
  const float values[] = {0.5f, -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(), 0.25f, 0.75f, 1.0f};
  const uint8_t expected[] = {128, 0, 255, 0, 64, 191, 255};
  for (int i = 0; i < 7; ++i) c.mask[static_cast<size_t>(i)] = values[i];  // top row
  std::vector<uint8_t> bytes;
  analyse(c, &bytes);
  ASSERT_EQ(bytes.size(), 256u * 144u);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bytes[143u * 256u + static_cast<size_t>(i)], expected[i]);  // last row out
  }
  EXPECT_EQ(bytes[0], 0);
}

TEST(SubjectAnalysis, TemporalBlendOnlyBetweenFramesOfOneSize) {
  fx::FrameAnalyser analyser;
  fx::SubjectInfo info;
  std::vector<uint8_t> bytes;
  auto step = [&](int32_t h, float v) {
    Crafted c(256, h, v);
    analyser.postProcess(c.frame.data(), c.w, c.h, c.mask.data(), &info, &bytes);
    return analyser.blendedMask()[0];
  };
  EXPECT_FLOAT_EQ(step(144, 0.2f), 0.2f);  // first frame: as it is
  // a = |1.6 - 1| * 0.65 + 0.35 = 0.74; 0.2 + 0.74 * 0.6
  EXPECT_NEAR(step(144, 0.8f), 0.2f + 0.74f * 0.6f, 1e-6f);
  EXPECT_FLOAT_EQ(step(256, 0.9f), 0.9f);  // size changed: not blended
  // a = 0.35 at 0.5: 0.9 + 0.35 * (0.5 - 0.9)
  EXPECT_NEAR(step(256, 0.5f), 0.9f + 0.35f * -0.4f, 1e-6f);
  EXPECT_FLOAT_EQ(step(144, 0.5f), 0.5f);  // and back
  EXPECT_FLOAT_EQ(step(144, 1.0f), 1.0f);  // a = 1 for a certain value
  EXPECT_EQ(bytes[0], 255);
}

TEST(SubjectAnalysis, AnchorTable) {
  fx::FrameAnalyser analyser;
  const float* a = analyser.anchors();
  struct Case {
    int index;
    float x, y;
  } cases[] = {{0, 1.0f / 32, 1.0f / 32},    {1, 1.0f / 32, 1.0f / 32},    {2, 3.0f / 32, 1.0f / 32},
               {32, 1.0f / 32, 3.0f / 32},   {511, 31.0f / 32, 31.0f / 32}, {512, 1.0f / 16, 1.0f / 16},
               {517, 1.0f / 16, 1.0f / 16},  {518, 3.0f / 16, 1.0f / 16},  {560, 1.0f / 16, 3.0f / 16},
               {895, 15.0f / 16, 15.0f / 16}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.index);
    EXPECT_FLOAT_EQ(a[k.index * 2], k.x);
    EXPECT_FLOAT_EQ(a[k.index * 2 + 1], k.y);
  }
}

TEST(SubjectAnalysis, FaceDecoding) {
  fx::FrameAnalyser analyser;
  std::vector<float> regressors(896 * 16, 0.0f), scores(896, -5.0f);
  const float roi[4] = {0.2f, 0.3f, 0.4f, 0.5f};
  fx::SubjectInfo info;

  // Nothing above 0.5 (a logit of 0 is exactly 0.5): no face.
  scores[10] = 0.0f;
  analyser.decodeFace(regressors.data(), scores.data(), roi, &info);
  EXPECT_FALSE(info.hasFace);
  for (float v : info.face) EXPECT_EQ(v, 0.0f);

  // Anchor 600: 8 x 8 grid, cell 88 = row 1, column 6, so (6.5 / 8, 1.5 / 8).
  // Anchor 700 has the same score but comes later; a huge logit is clamped.
  scores[600] = 3.0f;
  scores[700] = 3.0f;
  scores[20] = 1.0f;
  float* r = &regressors[600 * 16];
  r[0] = 12.8f;   // cx = 0.8125 + 0.1
  r[1] = -6.4f;   // cy = 0.1875 - 0.05
  r[2] = 32.0f;   // w = 0.25
  r[3] = 25.6f;   // h = 0.2
  analyser.decodeFace(regressors.data(), scores.data(), roi, &info);
  ASSERT_TRUE(info.hasFace);
  const float cx = 0.9125f, cy = 0.1375f, w = 0.25f, h = 0.2f;
  EXPECT_NEAR(info.face[0], 0.2f + (cx - w / 2) * 0.4f, 1e-6f);
  EXPECT_NEAR(info.face[1], 0.3f + (1 - (cy + h / 2)) * 0.5f, 1e-6f);
  EXPECT_NEAR(info.face[2], 0.2f + (cx + w / 2) * 0.4f, 1e-6f);
  EXPECT_NEAR(info.face[3], 0.3f + (1 - (cy - h / 2)) * 0.5f, 1e-6f);

  scores[5] = 1e30f;  // clamped to 100: still the best, and no overflow
  regressors[5 * 16 + 2] = 12.8f;
  regressors[5 * 16 + 3] = 12.8f;
  analyser.decodeFace(regressors.data(), scores.data(), roi, &info);
  ASSERT_TRUE(info.hasFace);
  // Anchor 5: 16 x 16 grid, cell 2 -> (5 / 32, 1 / 32), w = h = 0.1.
  EXPECT_NEAR(info.face[0], 0.2f + (5.0f / 32 - 0.05f) * 0.4f, 1e-6f);
  EXPECT_NEAR(info.face[3], 0.3f + (1 - (1.0f / 32 - 0.05f)) * 0.5f, 1e-6f);
}

TEST(SubjectAnalysis, FaceInputIsTopDownAndScaledToPlusMinusOne) {
  std::vector<uint8_t> crop(128 * 128 * 4, 0);
  // Bottom row of the crop (first in memory) white; top row 255, 0, 127.
  for (int c = 0; c < 128; ++c) {
    crop[static_cast<size_t>(c) * 4 + 0] = crop[static_cast<size_t>(c) * 4 + 1] =
        crop[static_cast<size_t>(c) * 4 + 2] = 255;
    uint8_t* top = &crop[(127u * 128u + static_cast<size_t>(c)) * 4];
    top[0] = 255;
    top[1] = 0;
    top[2] = 127;
  }
  std::vector<float> input(128 * 128 * 3, 42.0f);
  fx::FrameAnalyser::fillFaceInput(crop.data(), input.data());
  EXPECT_NEAR(input[0], 1.0f, 1e-6f);
  EXPECT_NEAR(input[1], -1.0f, 1e-6f);
  EXPECT_NEAR(input[2], 127 * 0.007843138f - 1.0f, 1e-7f);
  const size_t last = 127u * 128u * 3u;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(input[last + static_cast<size_t>(k)], 1.0f, 1e-6f);
  EXPECT_NEAR(input[64u * 128u * 3u], -1.0f, 1e-6f) << "a middle row is black";
}

TEST(SubjectAnalysis, NextFaceRegion) {
  struct Case {
    const char* name;
    bool hasFace;
    float face[4];
    float head[3];
    float aspect;
    float roi[4];
  } cases[] = {
      // From the head: S = 4.2 * 0.05 = 0.21, a = 16 / 9.
      {"head", false, {0, 0, 0, 0}, {0.5f, 0.7f, 0.05f}, 16.0f / 9,
       {0.5f - 0.21f / (32.0f / 9), 0.7f - 0.105f, 0.21f * 9 / 16, 0.21f}},
      // Tiny head: S floors at 0.06; aspect below 0.1 counts as 0.1.
      {"tiny head, thin view", false, {0, 0, 0, 0}, {0.4f, 0.6f, 0.001f}, 0.05f,
       {0.4f - 0.06f / 0.2f, 0.6f - 0.03f, 0.6f, 0.06f}},
      // From the face: half height 0.1, S = 0.42, square view.
      {"face", true, {0.4f, 0.5f, 0.6f, 0.7f}, {0.5f, 0.8f, 0.06f}, 1.0f, {0.5f - 0.21f, 0.6f - 0.21f, 0.42f, 0.42f}},
      // Face under 0.01 half height: S = 0.06.
      {"tiny face", true, {0.4f, 0.5f, 0.41f, 0.51f}, {0.5f, 0.8f, 0.06f}, 1.0f,
       {0.405f - 0.03f, 0.505f - 0.03f, 0.06f, 0.06f}},
      // Huge head: S caps at 1.
      {"huge head", false, {0, 0, 0, 0}, {0.5f, 0.5f, 0.5f}, 2.0f, {0.25f, 0.0f, 0.5f, 1.0f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fx::SubjectInfo info;
    info.hasPerson = true;
    info.hasFace = k.hasFace;
    std::copy(k.face, k.face + 4, info.face);
    std::copy(k.head, k.head + 3, info.head);
    float roi[4];
    fx::nextFaceRegion(info, k.aspect, roi);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(roi[i], k.roi[i], 1e-6f) << i;
  }
}

}  // namespace

namespace {

// A shot for the analyser: a grey textured room (value noise of 3-pixel cells,
// one room per seed, brightness scaled by `gain`) and a red performer of 20 x 56
// pixels standing at `x` (the frame's left edge to theirs), 256 x 144.
struct Stage {
  uint32_t room = 1;
  float gain = 1.0f;
  int32_t x = 40;
};

uint8_t roomAt(uint32_t room, int32_t x, int32_t y) {
  auto lattice = [room](int32_t i, int32_t j) {
    uint32_t h = static_cast<uint32_t>(i) * 374761393u + static_cast<uint32_t>(j) * 668265263u + room * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<float>((h ^ (h >> 16)) & 0xff);
  };
  const int32_t i = x / 3, j = y / 3;
  const float ax = static_cast<float>(x % 3) / 3.0f, ay = static_cast<float>(y % 3) / 3.0f;
  const float v = (1 - ax) * (1 - ay) * lattice(i, j) + ax * (1 - ay) * lattice(i + 1, j) +
                  (1 - ax) * ay * lattice(i, j + 1) + ax * ay * lattice(i + 1, j + 1);
  return static_cast<uint8_t>(40.0f + 0.6f * v);
}

// The packet the render side would capture for `plan`: the frame, then each
// region's look at the frame (black past its edges). Rows bottom-up, uv y up.
fx::FramePacket capture(const Stage& stage, const fx::RegionPlan& plan) {
  constexpr int32_t w = 256, h = 144;
  fx::FramePacket packet;
  packet.plan = plan;
  packet.pixels.assign(packet.layout().bytes(), 0);
  auto colour = [&](float u, float v, uint8_t* px) {
    px[3] = 255;
    if (u < 0.0f || u >= 1.0f || v < 0.0f || v >= 1.0f) return;
    const int32_t x = static_cast<int32_t>(u * w), yUp = static_cast<int32_t>(v * h), y = h - 1 - yUp;
    const bool performer = x >= stage.x && x < stage.x + 20 && y >= 60 && y < 116;
    const uint8_t g = roomAt(stage.room, x, y);
    const float r = performer ? 230.0f : g, gb = performer ? 40.0f : g;
    px[0] = static_cast<uint8_t>(std::min(255.0f, r * stage.gain));
    px[1] = px[2] = static_cast<uint8_t>(std::min(255.0f, gb * stage.gain));
  };
  int32_t block = 1;
  for (int32_t i = 0; i < plan.count; ++i) {
    const fx::Look& look = plan.looks[i];
    const bool whole = look.kind == fx::LookKind::WholeFrame;
    const fx::RegionRect r = whole ? fx::RegionRect{} : look.rect;
    uint8_t* out = packet.pixels.data() + packet.layout().blockOffset(whole ? 0 : block++);
    for (int32_t row = 0; row < h; ++row) {
      for (int32_t c = 0; c < w; ++c) {
        colour(r.x0 + (c + 0.5f) / w * r.width(), r.y0 + (row + 0.5f) / h * r.height(),
               out + (static_cast<size_t>(row) * w + c) * 4);
      }
    }
  }
  if (plan.count == 0 || plan.looks[0].kind != fx::LookKind::WholeFrame) {
    // Block 0 is the whole frame whatever the plan.
    for (int32_t row = 0; row < h; ++row)
      for (int32_t c = 0; c < w; ++c)
        colour((c + 0.5f) / w, (row + 0.5f) / h, packet.pixels.data() + (static_cast<size_t>(row) * w + c) * 4);
  }
  return packet;
}

// The performer is where the frame is red.
void redIsPerformer(const uint8_t* frame, int32_t w, int32_t h, float* mask) {
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* src = frame + static_cast<size_t>(h - 1 - r) * static_cast<size_t>(w) * 4;
    for (int32_t c = 0; c < w; ++c, src += 4) mask[r * w + c] = src[0] > src[1] + 60 ? 1.0f : 0.0f;
  }
}

}  // namespace

// A performer followed through a dozen analysed frames of one shot; then the next
// frame. Another room (a cut) drops every track and the blend, and the frame after
// is looked at whole and finds the new shot's performer; the same room in another
// light, or the performer moved fast, is no cut and the tracks stay.
TEST(SubjectAnalysis, ACutDropsTheTracksAndTheNextFrameIsLookedAtWhole) {
  struct Case {
    const char* name;
    Stage next;
    bool cut;
  };
  const Case cases[] = {
      {"another room, the performer elsewhere", {2, 1.0f, 180}, true},
      {"another room, the performer at the same place", {3, 1.0f, 40}, true},
      {"the light down to half", {1, 0.5f, 40}, false},
      {"the light up by half", {1, 1.5f, 40}, false},
      {"the performer 16 pixels on", {1, 1.0f, 56}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::FrameAnalyser analyser;
    fx::SubjectInfo info;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(analyser.analyse(capture(Stage{}, analyser.plannedLooks()), redIsPerformer, &info, &bytes));
    }
    ASSERT_GT(analyser.tracker().trackCount(), 0);
    ASSERT_TRUE(info.hasPerson);
    ASSERT_EQ(analyser.cuts(), 0u);

    ASSERT_TRUE(analyser.analyse(capture(c.next, analyser.plannedLooks()), redIsPerformer, &info, &bytes));
    EXPECT_EQ(analyser.cuts(), c.cut ? 1u : 0u);
    if (c.cut) {
      EXPECT_EQ(analyser.tracker().trackCount(), 0);
      ASSERT_EQ(analyser.plannedLooks().count, 1);
      EXPECT_EQ(analyser.plannedLooks().looks[0].kind, fx::LookKind::WholeFrame);
    } else {
      EXPECT_GT(analyser.tracker().trackCount(), 0);
    }
    ASSERT_TRUE(analyser.analyse(capture(c.next, analyser.plannedLooks()), redIsPerformer, &info, &bytes));
    EXPECT_EQ(analyser.cuts(), c.cut ? 1u : 0u) << "the shot goes on: no second cut";
    ASSERT_TRUE(info.hasPerson);
    EXPECT_NEAR(info.box[0], c.next.x / 256.0f, 3.0f / 256) << "found where the shot has them";
    EXPECT_NEAR(info.box[2], (c.next.x + 20) / 256.0f, 3.0f / 256);
    // Nothing of the performer's last place stays where the new shot has nobody.
    int inked = 0;
    for (int32_t y = 0; y < 144; ++y) {
      for (int32_t x = Stage{}.x; x < Stage{}.x + 20; ++x) {
        if (x < c.next.x || x >= c.next.x + 20) inked += bytes[static_cast<size_t>(y) * 256 + x] >= 128;
      }
    }
    EXPECT_EQ(inked, 0);
  }
}
