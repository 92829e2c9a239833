// The embedded networks against the outputs of the models' own runtime
// (tests/data/reference/README.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "nn/kernels.h"
#include "nn/runner.h"

namespace {

// Reads a whole file of raw floats in the host's byte order. Opening at the end makes tellg() the
// file size in bytes, which gives the element count; the seek back to 0 must come before the read.
// A file that cannot be opened records a failure and yields an empty vector, so the ASSERTs on the
// sizes in the calling tests stop them before they copy or compare anything.
std::vector<float> readF32(const std::string& name) {
  const std::string path = std::string(QEV_NN_REFERENCE_DIR) + "/" + name;
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(f.good()) << "cannot open " << path;
  if (!f.good()) return {};
  std::vector<float> v(size_t(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  return v;
}

// FNV-1a over the bytes of an output. The engine's results are defined to the bit by their
// order of operations (the exponential included), the same on every platform and compiler:
// these pin them, so a build for another platform that computes anything differently fails.
uint64_t bitHash(const float* data, size_t count) {
  // The result depends on the exact bytes, not on float equality: 0.0f and -0.0f compare equal but
  // hash differently, so even a changed sign of zero is caught.
  uint64_t h = 0xcbf29ce484222325ull;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(data);
  for (size_t k = 0; k < count * sizeof(float); ++k) h = (h ^ b[k]) * 0x100000001b3ull;
  return h;
}

// The input and expected paths are relative to the reference directory that readF32 prepends. The
// bits field is bitHash over the complete output of the network.
struct SegCase {
  const char* name;
  const nn::NetDesc* net;
  const char* input;
  const char* expected;
  uint64_t bits;
};

class SegmentationReference : public ::testing::TestWithParam<SegCase> {};

// Two kinds of check run on one output: loose tolerances against the other runtime's values, and
// an exact hash against the engine's own earlier result. A change in the order of arithmetic can
// stay well within the first and still fail the second.
TEST_P(SegmentationReference, MatchesRuntimeOutput) {
  const SegCase& c = GetParam();
  nn::Runner r;
  r.load(*c.net);
  const std::vector<float> in = readF32(c.input);
  const std::vector<float> want = readF32(c.expected);
  const size_t inCount = nn::elementCount(r.shape(r.inputIndex));
  const size_t outCount = nn::elementCount(r.shape(r.outputIndex));
  // Both sizes must hold before going on: input() and output() are bare pointers, so the copy and
  // the loop below have no bounds of their own.
  ASSERT_EQ(in.size(), inCount);
  ASSERT_EQ(want.size(), outCount);
  std::copy(in.begin(), in.end(), r.input());
  r.run();
  const float* got = r.output();
  double maxDiff = 0.0;
  size_t crossed = 0, worst = 0;
  for (size_t k = 0; k < outCount; ++k) {
    // This has to come before the comparison: with a NaN, d > maxDiff is false, so the bad value
    // would leave maxDiff untouched.
    ASSERT_TRUE(std::isfinite(got[k])) << "output " << k;
    const double d = std::fabs(double(got[k]) - double(want[k]));
    if (d > maxDiff) maxDiff = d, worst = k;
    // Counts the pixels that a mask cut at 0.5 would classify differently, however small the
    // difference in value is.
    if ((got[k] > 0.5f) != (want[k] > 0.5f)) ++crossed;
  }
  const double crossedFraction = double(crossed) / double(outCount);
  std::printf("[ %s ] max |diff| %.3g at %zu, %zu of %zu pixels across 0.5 (%.4f %%)\n", c.name, maxDiff,
              worst, crossed, outCount, 100.0 * crossedFraction);
  RecordProperty("max_abs_diff", std::to_string(maxDiff));
  RecordProperty("pixels_across_half", std::to_string(crossed));
  EXPECT_LE(maxDiff, 1e-3);
  // For the square network's 65536 outputs this allows at most 65 such pixels.
  EXPECT_LE(crossedFraction, 0.001);
  EXPECT_EQ(bitHash(got, outCount), c.bits) << std::hex << "the output bits changed";
}

// The last argument names the instances after SegCase::name. GoogleTest needs these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Networks, SegmentationReference,
    ::testing::Values(SegCase{"square", &nn::kSegNetSquare, "inputs/astronaut_256x256.f32",
                              "outputs/square_astronaut_256x256.f32", 0x06e21f71087cbaffull},
                      SegCase{"landscape", &nn::kSegNetLandscape, "inputs/astronaut_256x144.f32",
                              "outputs/landscape_astronaut_256x144.f32", 0x779b057a342e509cull}),
    [](const ::testing::TestParamInfo<SegCase>& i) { return std::string(i.param.name); });

// The first output holds 16 regressors for each of 896 anchors and the second holds one score
// logit per anchor, so both are checked separately, with a tolerance and a hash each.
TEST(FaceReference, MatchesRuntimeOutput) {
  nn::Runner r;
  r.load(nn::kFaceNet);
  const std::vector<float> in = readF32("inputs/astronaut_128_fd.f32");
  const std::vector<float> boxes = readF32("outputs/face_astronaut_128_regressors.f32");
  const std::vector<float> scores = readF32("outputs/face_astronaut_128_scores.f32");
  ASSERT_EQ(in.size(), nn::elementCount(r.shape(r.inputIndex)));
  // The reference files are pinned to literal sizes first and the network's shapes are then
  // compared with the files. The loops and the search over 896 scores below rely on both.
  ASSERT_EQ(boxes.size(), 896u * 16u);
  ASSERT_EQ(scores.size(), 896u);
  ASSERT_EQ(nn::elementCount(r.shape(r.outputIndex)), boxes.size());
  ASSERT_EQ(nn::elementCount(r.shape(r.secondOutputIndex)), scores.size());
  std::copy(in.begin(), in.end(), r.input());
  r.run();
  const float* gotBoxes = r.output();
  const float* gotScores = r.output2();

  double maxBox = 0.0, maxScore = 0.0;
  for (size_t k = 0; k < boxes.size(); ++k)
    maxBox = std::max(maxBox, std::fabs(double(gotBoxes[k]) - double(boxes[k])));
  for (size_t k = 0; k < scores.size(); ++k)
    maxScore = std::max(maxScore, std::fabs(double(gotScores[k]) - double(scores[k])));
  // max_element returns the first of equal maxima, so a tie goes to the lowest anchor on both
  // sides. Comparing the indices checks that the strongest detection is the same one, which the
  // tolerance alone would not guarantee when two logits are close.
  const size_t bestGot = size_t(std::max_element(gotScores, gotScores + 896) - gotScores);
  const size_t bestWant = size_t(std::max_element(scores.begin(), scores.end()) - scores.begin());
  std::printf("[ face ] max |diff| regressors %.3g, logits %.3g; best anchor %zu (logit %.4f), reference %zu (%.4f)\n",
              maxBox, maxScore, bestGot, gotScores[bestGot], bestWant, scores[bestWant]);
  RecordProperty("max_abs_diff_regressors", std::to_string(maxBox));
  RecordProperty("max_abs_diff_logits", std::to_string(maxScore));
  EXPECT_EQ(bestGot, bestWant);
  EXPECT_LE(maxBox, 1e-2);
  EXPECT_LE(maxScore, 1e-2);
  EXPECT_EQ(bitHash(gotBoxes, boxes.size()), 0x0db2f7f5980e05aaull) << "the regressor bits changed";
  EXPECT_EQ(bitHash(gotScores, scores.size()), 0x90eef9cbce812854ull) << "the logit bits changed";
}

// The pose networks, output by output. Tolerances: the runtime's own two kernel sets differ by
// 7.6e-4 (landmarks), 6e-8 (presence), 1.2e-3 (regressors) and 4.3e-4 (score logits); the
// bounds allow about twice that.
struct PoseOutput {
  // The name is more than a label: it looks up the tensor in the runner, and the values
  // "segmentation" and "scores" select extra handling in the test.
  const char* name;
  const char* expected;
  double maxDiff;  // on the raw values; for segmentation after the sigmoid (see below)
};

// outputs and bits are parallel lists read with the same index, so they need equal lengths, and
// their order has to be that of the runner's own output list.
struct PoseCase {
  const char* name;
  const nn::NetDesc* net;
  const char* input;
  std::vector<PoseOutput> outputs;
  std::vector<uint64_t> bits;  // per output
};

// Computed in double, where large logits simply saturate: at x = -1700 the exponential overflows
// to infinity and the result is 0, not NaN. Large logit differences far from 0 therefore hardly
// count.
float sigmoid(float x) { return float(1.0 / (1.0 + std::exp(-double(x)))); }

// Segmentation logits reach ±1700 and near the person's outline are small differences of large
// sums: there one ulp of noise on the input moves a logit by up to 0.02 (0.029 between the
// runtime's two kernel sets). So the probability may differ by more than the bound at a few
// pixels (at most 0.01 %, and never by more than 2.5 times the bound), and at most 0.01 % of the
// pixels may land on the other side of 0.
void expectSegmentationClose(const PoseCase& c, const PoseOutput& o, const float* got, const std::vector<float>& want) {
  size_t flipped = 0, beyond = 0;
  double maxLogit = 0.0, maxProb = 0.0;
  for (size_t k = 0; k < want.size(); ++k) {
    // A fatal assertion only leaves this helper, which is why it has to return void; the calling
    // test then carries on with its next output.
    ASSERT_TRUE(std::isfinite(got[k])) << o.name << " " << k;
    const double dp = std::fabs(double(sigmoid(got[k])) - double(sigmoid(want[k])));
    maxProb = std::max(maxProb, dp);
    maxLogit = std::max(maxLogit, std::fabs(double(got[k]) - double(want[k])));
    if (dp > o.maxDiff) ++beyond;
    // The sigmoid of 0 is 0.5, so a changed sign of the logit is a pixel that changes sides at
    // probability 0.5.
    if ((got[k] > 0.0f) != (want[k] > 0.0f)) ++flipped;
  }
  std::printf("[ %s ] segmentation: max |diff| logits %.3g, after the sigmoid %.3g (%zu pixels above %.0e); "
              "%zu of %zu pixels across 0\n", c.name, maxLogit, maxProb, beyond, o.maxDiff, flipped, want.size());
  ::testing::Test::RecordProperty("segmentation_max_prob_diff", std::to_string(maxProb));
  ::testing::Test::RecordProperty("segmentation_sign_flips", std::to_string(flipped));
  // With 256 x 256 = 65536 pixels the limit is 6.55, so 6 flipped pixels pass and 7 fail. The same
  // holds for the pixels beyond the bound.
  EXPECT_LE(double(flipped), 1e-4 * double(want.size()));
  EXPECT_LE(double(beyond), 1e-4 * double(want.size()));
  // With the bound of 1e-3 used for the pose networks, no pixel's probability may be off by more
  // than 2.5e-3.
  EXPECT_LE(maxProb, 2.5 * o.maxDiff);
}

class PoseReference : public ::testing::TestWithParam<PoseCase> {};

TEST_P(PoseReference, MatchesRuntimeOutputs) {
  const PoseCase& c = GetParam();
  nn::Runner r;
  r.load(*c.net);
  const std::vector<float> in = readF32(c.input);
  ASSERT_EQ(in.size(), nn::elementCount(r.shape(r.inputIndex)));
  std::copy(in.begin(), in.end(), r.input());
  r.run();
  // Fatal because the loop indexes both lists with k, and c.bits along with them.
  ASSERT_EQ(r.outputs.size(), c.outputs.size());
  for (size_t k = 0; k < c.outputs.size(); ++k) {
    const PoseOutput& o = c.outputs[k];
    // Checks the position in the list, while the lookup by name below checks that the same name
    // leads to a tensor.
    EXPECT_EQ(r.outputs[k].name, o.name);
    const float* got = r.output(o.name);
    ASSERT_NE(got, nullptr) << o.name;
    const std::vector<float> want = readF32(o.expected);
    ASSERT_EQ(want.size(), nn::elementCount(r.shape(r.outputTensor(o.name)))) << o.name;
    // Not fatal, so that after a change of the bits the tolerance checks below still run and show
    // how far the values moved. The message prints the new hash.
    EXPECT_EQ(bitHash(got, want.size()), c.bits[k]) << std::hex << o.name << " bits changed: 0x" << bitHash(got, want.size());
    if (std::string(o.name) == "segmentation") {
      expectSegmentationClose(c, o, got, want);
      // The plain comparison below must not see this output, since its maxDiff is a bound on
      // probabilities and not on raw logits.
      continue;
    }
    double maxDiff = 0.0;
    for (size_t e = 0; e < want.size(); ++e) {
      ASSERT_TRUE(std::isfinite(got[e])) << o.name << " " << e;
      maxDiff = std::max(maxDiff, std::fabs(double(got[e]) - double(want[e])));
    }
    std::printf("[ %s ] %s: max |diff| %.3g\n", c.name, o.name, maxDiff);
    RecordProperty(std::string(o.name) + "_max_abs_diff", std::to_string(maxDiff));
    EXPECT_LE(maxDiff, o.maxDiff) << o.name;
    // Only the detector has an output of this name. Its highest logit has to sit at the same
    // anchor as in the reference.
    if (std::string(o.name) == "scores") {
      const size_t bestGot = size_t(std::max_element(got, got + want.size()) - got);
      const size_t bestWant = size_t(std::max_element(want.begin(), want.end()) - want.begin());
      std::printf("[ %s ] best anchor %zu (logit %.4f), reference %zu (%.4f)\n", c.name, bestGot, got[bestGot],
                  bestWant, want[bestWant]);
      EXPECT_EQ(bestGot, bestWant);
    }
  }
}

// Each hash stands at the position of its output in the list before it; adding or moving an output
// means moving its hash too.
INSTANTIATE_TEST_SUITE_P(
    Networks, PoseReference,
    ::testing::Values(
        PoseCase{"pose_detector", &nn::kPoseDetector, "inputs/astronaut_224_pd.f32",
                 {{"regressors", "outputs/posedet_astronaut_224_regressors.f32", 3e-3},
                  {"scores", "outputs/posedet_astronaut_224_scores.f32", 1e-3}},
                 {0x53b68f584a84a35aull, 0xbb1de0337729de4full}},
        PoseCase{"pose_lite", &nn::kPoseLite, "inputs/astronaut_256x256.f32",
                 {{"landmarks", "outputs/poselite_astronaut_256x256_landmarks.f32", 2e-3},
                  {"presence", "outputs/poselite_astronaut_256x256_presence.f32", 1e-4},
                  {"segmentation", "outputs/poselite_astronaut_256x256_segmentation.f32", 1e-3}},
                 {0x0ea7c4bc6d3afd14ull, 0x12932e81968b61fbull, 0xcb60b4cf8c4be01dull}},
        PoseCase{"pose_full", &nn::kPoseFull, "inputs/astronaut_256x256.f32",
                 {{"landmarks", "outputs/posefull_astronaut_256x256_landmarks.f32", 2e-3},
                  {"presence", "outputs/posefull_astronaut_256x256_presence.f32", 1e-4},
                  {"segmentation", "outputs/posefull_astronaut_256x256_segmentation.f32", 1e-3}},
                 {0x501268c7f62ca011ull, 0xaeafe4ebfa12d631ull, 0xab85a5f290842c95ull}}),
    [](const ::testing::TestParamInfo<PoseCase>& i) { return std::string(i.param.name); });

}  // namespace
