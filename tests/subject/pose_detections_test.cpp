// The pose detector's decoding: anchors, boxes and keypoints from crafted outputs
// with known people in them, the suppression of overlapping answers, the body
// region, and the detector's own outputs for the sample picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "subject/pose_detections.h"

namespace {

constexpr float kPi = 3.14159265f;

// Raw detector outputs with every anchor far below the threshold, to which known
// people are added at chosen anchors.
struct CraftedOutputs {
  std::vector<float> regressors = std::vector<float>(size_t(fx::kPoseAnchors) * fx::kPoseRegressors, 0.0f);
  std::vector<float> scores = std::vector<float>(size_t(fx::kPoseAnchors), -50.0f);

  // A person at `anchor`: face box centre, size, and hip / scale point, all in the
  // picture's 0..1, with the given logit.
  void add(const fx::PoseDecoder& d, int anchor, float logit, float cx, float cy, float size, float hipX,
           float hipY, float tipX, float tipY) {
    float* r = &regressors[size_t(anchor) * fx::kPoseRegressors];
    const float s = float(fx::kPoseDetectorSide), ax = d.anchorX(anchor), ay = d.anchorY(anchor);
    r[0] = (cx - ax) * s;
    r[1] = (cy - ay) * s;
    r[2] = r[3] = size * s;
    r[4] = (hipX - ax) * s;
    r[5] = (hipY - ay) * s;
    r[6] = (tipX - ax) * s;
    r[7] = (tipY - ay) * s;
    for (int k = 8; k < 12; ++k) r[k] = 0.0f;
    scores[size_t(anchor)] = logit;
  }
  int decode(fx::PoseDecoder& d, fx::PoseDetection* out, int capacity) {
    return d.decode(regressors.data(), scores.data(), out, capacity);
  }
};

TEST(PoseDetections, AnchorsRunGridByGridRowByRowWithTheirCellsAnchorsTogether) {
  const fx::PoseDecoder d;
  struct Case {
    int anchor;
    float x, y;
  } cases[] = {
      {0, 0.5f / 28, 0.5f / 28},     {1, 0.5f / 28, 0.5f / 28},       {2, 1.5f / 28, 0.5f / 28},
      {56, 0.5f / 28, 1.5f / 28},    {1567, 27.5f / 28, 27.5f / 28},  {1568, 0.5f / 14, 0.5f / 14},
      {1959, 13.5f / 14, 13.5f / 14}, {1960, 0.5f / 7, 0.5f / 7},     {1965, 0.5f / 7, 0.5f / 7},
      {1966, 1.5f / 7, 0.5f / 7},    {2253, 6.5f / 7, 6.5f / 7},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(d.anchorX(c.anchor), c.x) << "anchor " << c.anchor;
    EXPECT_FLOAT_EQ(d.anchorY(c.anchor), c.y) << "anchor " << c.anchor;
  }
}

TEST(PoseDetections, KnownPeopleComeBackWithTheirBoxesKeypointsAndRegions) {
  fx::PoseDecoder d;
  CraftedOutputs o;
  // A standing person on the finest grid, one lying down (scale point to the right)
  // on the coarsest, one on the middle grid: all apart, best first.
  o.add(d, 300, 4.0f, 0.20f, 0.20f, 0.10f, 0.20f, 0.50f, 0.20f, 0.10f);
  o.add(d, 2000, 2.0f, 0.80f, 0.70f, 0.08f, 0.70f, 0.80f, 0.95f, 0.80f);
  o.add(d, 1700, 1.0f, 0.55f, 0.35f, 0.05f, 0.55f, 0.50f, 0.55f, 0.40f);
  fx::PoseDetection out[4];
  ASSERT_EQ(o.decode(d, out, 4), 3);
  EXPECT_NEAR(out[0].score, 1.0f / (1.0f + std::exp(-4.0f)), 1e-6f);
  EXPECT_GT(out[0].score, out[1].score);
  EXPECT_GT(out[1].score, out[2].score);
  const float eps = 1e-5f;
  EXPECT_NEAR(out[0].box[0], 0.15f, eps);
  EXPECT_NEAR(out[0].box[3], 0.25f, eps);
  EXPECT_NEAR(out[0].keypoints[0][1], 0.50f, eps);
  EXPECT_NEAR(out[0].region.cx, 0.20f, eps);
  EXPECT_NEAR(out[0].region.cy, 0.50f, eps);
  EXPECT_NEAR(out[0].region.size, 2.0f * 0.40f * 1.25f, eps);
  EXPECT_NEAR(out[0].region.rotation, 0.0f, 1e-6f);
  EXPECT_NEAR(out[1].region.size, 2.0f * 0.25f * 1.25f, eps);
  EXPECT_NEAR(std::fabs(out[1].region.rotation), kPi / 2, 1e-6f);
  EXPECT_NEAR(out[2].box[2], 0.575f, eps);
}

TEST(PoseDetections, OverlappingAnswersBecomeOneScoreWeightedPersonAndApartOnesStay) {
  fx::PoseDecoder d;
  CraftedOutputs o;
  // Two answers for one person from neighbouring anchors (IoU 0.82), and a third
  // beside them that overlaps the best one too little (IoU 0.11).
  const float strong = 2.0f, weak = 0.5f;
  o.add(d, 600, strong, 0.50f, 0.40f, 0.20f, 0.50f, 0.70f, 0.50f, 0.30f);
  o.add(d, 602, weak, 0.52f, 0.40f, 0.20f, 0.60f, 0.70f, 0.50f, 0.30f);
  o.add(d, 612, strong - 0.5f, 0.66f, 0.40f, 0.20f, 0.66f, 0.70f, 0.66f, 0.30f);
  fx::PoseDetection out[4];
  ASSERT_EQ(o.decode(d, out, 4), 2);
  const float w1 = 1.0f / (1.0f + std::exp(-strong)), w2 = 1.0f / (1.0f + std::exp(-weak));
  EXPECT_NEAR(out[0].score, w1, 1e-6f) << "the merged person keeps its best score";
  EXPECT_NEAR(out[0].keypoints[0][0], (w1 * 0.50f + w2 * 0.60f) / (w1 + w2), 1e-5f);
  EXPECT_NEAR(out[0].box[0], (w1 * 0.40f + w2 * 0.42f) / (w1 + w2), 1e-5f);
  EXPECT_NEAR(out[1].box[0], 0.56f, 1e-5f);
}

TEST(PoseDetections, ThresholdCapacityAndBrokenValues) {
  fx::PoseDecoder d;
  struct Case {
    const char* name;
    float logit;
    int found;
  } cases[] = {
      {"just above 0.5", 1e-3f, 1},
      {"just below 0.5", -1e-3f, 0},
      {"NaN logit", std::numeric_limits<float>::quiet_NaN(), 0},
      {"huge logit, clipped", 1e30f, 1},
  };
  for (const Case& c : cases) {
    CraftedOutputs o;
    o.add(d, 900, c.logit, 0.5f, 0.5f, 0.1f, 0.5f, 0.8f, 0.5f, 0.4f);
    fx::PoseDetection out[2];
    EXPECT_EQ(o.decode(d, out, 2), c.found) << c.name;
  }
  // More people than room: the best ones are kept.
  CraftedOutputs o;
  for (int i = 0; i < 5; ++i) o.add(d, 1960 + 6 * 8 * i, 1.0f + float(i), 0.1f + 0.2f * float(i), 0.5f, 0.05f, 0.5f, 0.8f, 0.5f, 0.4f);
  fx::PoseDetection out[2];
  ASSERT_EQ(o.decode(d, out, 2), 2);
  EXPECT_NEAR(out[0].score, 1.0f / (1.0f + std::exp(-5.0f)), 1e-6f);
  EXPECT_NEAR(out[1].score, 1.0f / (1.0f + std::exp(-4.0f)), 1e-6f);
}

std::vector<float> readFloats(const std::string& name) {
  std::vector<float> v;
  const std::string path = std::string(QEV_REFERENCE_DIR) + "/outputs/" + name;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  float x;
  while (std::fread(&x, sizeof x, 1, f) == 1) v.push_back(x);
  std::fclose(f);
  return v;
}

// The detector's own outputs for the astronaut close-up (MediaPipe's runtime): one
// person, her face box around her face, her hips below the picture.
TEST(PoseDetections, TheDetectorsOwnOutputsForTheSampleGiveOnePerson) {
  const std::vector<float> regressors = readFloats("posedet_astronaut_224_regressors.f32");
  const std::vector<float> scores = readFloats("posedet_astronaut_224_scores.f32");
  ASSERT_EQ(regressors.size(), size_t(fx::kPoseAnchors) * fx::kPoseRegressors);
  ASSERT_EQ(scores.size(), size_t(fx::kPoseAnchors));
  fx::PoseDecoder d;
  fx::PoseDetection out[4];
  ASSERT_EQ(d.decode(regressors.data(), scores.data(), out, 4), 1);
  EXPECT_NEAR(out[0].score, 1.0f / (1.0f + std::exp(-scores[583])), 1e-6f);
  const float cx = (out[0].box[0] + out[0].box[2]) / 2, cy = (out[0].box[1] + out[0].box[3]) / 2;
  EXPECT_NEAR(cx, 0.41f, 0.01f);
  EXPECT_NEAR(cy, 0.36f, 0.01f);
  EXPECT_NEAR(out[0].box[2] - out[0].box[0], 0.20f, 0.01f);
  EXPECT_GT(out[0].region.cy, 1.0f) << "hips below the close-up";
  EXPECT_GT(out[0].region.size, 2.0f) << "the whole body is larger than the picture";
  EXPECT_LT(std::fabs(out[0].region.rotation), 0.3f) << "upright";
}

// Followed from its last analysis, a person's region comes from the full-body
// network's landmarks 33 (hips) and 34 (scale point), in pixels of its 256 x 256
// picture: for the sample, upright and about the picture's size.
TEST(PoseDetections, TheBodyRegionFromTheFullBodyNetworksOwnLandmarks) {
  const std::vector<float> landmarks = readFloats("poselite_astronaut_256x256_landmarks.f32");
  ASSERT_EQ(landmarks.size(), size_t(39 * 5));
  float hip[2], tip[2];
  for (int v = 0; v < 2; ++v) {
    hip[v] = landmarks[33 * 5 + v] / 256.0f;
    tip[v] = landmarks[34 * 5 + v] / 256.0f;
  }
  const fx::BodyRegion r = fx::bodyRegionOf(hip, tip, 1.25f);
  EXPECT_NEAR(r.cx, 0.400f, 0.001f);
  EXPECT_NEAR(r.cy, 0.553f, 0.001f);
  EXPECT_NEAR(r.size, 1.070f, 0.001f);
  EXPECT_NEAR(r.rotation, 0.0202f, 0.0005f);
}

TEST(PoseDetections, PortableAtan2AgreesWithTheCLibraryAllRound) {
  for (int i = 0; i < 3600; ++i) {
    const float a = -kPi + 2 * kPi * float(i) / 3600.0f;
    for (float r : {1e-3f, 1.0f, 300.0f}) {
      const float y = r * std::sin(a), x = r * std::cos(a);
      EXPECT_NEAR(fx::portableAtan2(y, x), std::atan2(y, x), 1e-6f) << x << ", " << y;
    }
  }
  EXPECT_EQ(fx::portableAtan2(0.0f, 0.0f), 0.0f);
  EXPECT_NEAR(fx::portableAtan2(0.0f, -1.0f), kPi, 1e-6f);
  EXPECT_NEAR(fx::portableAtan2(-1.0f, 0.0f), -kPi / 2, 1e-6f);
}

}  // namespace
