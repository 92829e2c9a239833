/*
 * Exercises nn::Runner from loading a network description to running it, on tiny hand-made
 * networks and on the six embedded ones. The usual path is a NetDesc with tensor shapes, layers
 * and half-precision weights that goes into load(), which sets up zeroed buffers and float
 * weights; a test then fills input(), calls run() and inspects the outputs or every buffer. The
 * embedded tables are also checked directly, without a runner. The kWholeNets table feeds the
 * parameterised tests, which repeat each network at each instruction-set level, against the
 * reference kernels and against stored digests. Tests of allocation read a global counter before
 * and after run().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "nn/kernels.h"
#include "nn/runner.h"
#include "tests/nn/alloc_counter.h"

namespace {

using nn::LayerDesc;
using nn::TensorDesc;

// The position of the highest set bit becomes the exponent (bias 15) and the bits below it fill
// the 10-bit mantissa. For 5, e is 2: the exponent field is 17 << 10 = 0x4400, the mantissa (5 <<
// 10) >> 2 = 0x500 masked to 0x100, together 0x4500, which is 1.25 * 4. Zero needs its own return,
// since the formula would give 1.0 for it. Exact up to a magnitude of 2048; beyond that low bits
// can be dropped.
uint16_t halfOf(int v) {  // small integers as binary16
  if (v == 0) return 0;
  const uint16_t sign = v < 0 ? 0x8000 : 0;
  int a = std::abs(v), e = 0;
  while ((a >> e) > 1) ++e;
  return uint16_t(sign | ((e + 15) << 10) | (((a << 10) >> e) & 0x3ff));
}

// Everything not set here is zero, including strides, kernel size, padMode, activation and both
// weight offsets. input2 has to be set to -1 explicitly, because 0 would name the first tensor.
LayerDesc layerDesc(int32_t kind, int32_t in, int32_t out) {
  LayerDesc d{};
  d.kind = kind;
  d.input = in;
  d.input2 = -1;
  d.output = out;
  return d;
}

TEST(RunnerLoad, SquareSegmentationBuffers) {
  nn::Runner r;
  ASSERT_TRUE(r.load(nn::kSegNetSquare));
  EXPECT_TRUE(r.loaded());
  ASSERT_EQ(r.buffers.size(), 137u);
  EXPECT_EQ(r.layers.size(), 136u);
  // 256 * 256 * 3 input values and, below, 256 * 256 * 1 output values.
  EXPECT_EQ(r.buffers[0].size(), 196608u);
  EXPECT_EQ(r.buffers[136].size(), 65536u);
  for (size_t t = 0; t < r.buffers.size(); ++t) {
    ASSERT_EQ(r.buffers[t].size(), nn::elementCount(r.shape(int32_t(t)))) << t;
    // Buffers start out as zeros after a load; LoadingTwiceRebuildsFromScratch depends on the same
    // rule.
    for (float v : r.buffers[t]) ASSERT_EQ(v, 0.0f) << "buffer " << t;
  }
  EXPECT_EQ(r.input(), r.tensor(0));
  EXPECT_EQ(r.output(), r.tensor(136));
  // This network has a single output, and output2() then falls back to the first one instead of
  // returning null.
  EXPECT_EQ(r.output2(), r.output());
  // Each weighted layer holds its whole kernel and outC bias values.
  for (const nn::Layer& l : r.layers) {
    const TensorDesc& in = r.shape(l.desc.input);
    const TensorDesc& out = r.shape(l.desc.output);
    EXPECT_EQ(int64_t(l.weights.size()), nn::kernelWeightCount(l.desc, in, out));
    // A layer without a kernel holds no bias either, while a weighted layer has one value per
    // output channel.
    EXPECT_EQ(l.bias.size(), nn::kernelWeightCount(l.desc, in, out) ? size_t(out.c) : 0u);
  }
}

TEST(RunnerLoad, FaceNetworkOutputs) {
  nn::Runner r;
  r.load(nn::kFaceNet);
  // Here the first output is the later tensor, 90, and the second is 89: the order comes from the
  // description and not from the order in which the layers run.
  EXPECT_EQ(r.outputIndex, 90);
  EXPECT_EQ(r.secondOutputIndex, 89);
  EXPECT_EQ(r.output(), r.tensor(90));
  EXPECT_EQ(r.output2(), r.tensor(89));
  EXPECT_EQ(nn::elementCount(r.shape(90)), 896u * 16u);
}

// The tables as generated from the model files (the converter checks these too).
TEST(EmbeddedTables, InvariantsOfEveryNetwork) {
  struct Case {
    const nn::NetDesc* net;
    int32_t tensors, layers, weights, output, second, outputs;
    bool fusedActivations;  // the pose networks' layers carry them; the others' never do
  } const cases[] = {{&nn::kSegNetSquare, 137, 136, 106401, 136, -1, 1, false},
                     {&nn::kSegNetLandscape, 137, 136, 106401, 136, -1, 1, false},
                     {&nn::kFaceNet, 91, 90, 101390, 90, 89, 2, false},
                     {&nn::kPoseDetector, 112, 111, 2965314, 111, 106, 2, true},
                     {&nn::kPoseLite, 127, 126, 1271829, 123, 126, 3, true},
                     {&nn::kPoseFull, 138, 137, 3032677, 134, 137, 3, true}};
  for (const Case& c : cases) {
    const nn::NetDesc& n = *c.net;
    EXPECT_EQ(n.tensorCount, c.tensors);
    EXPECT_EQ(n.layerCount, c.layers);
    EXPECT_EQ(n.weightCount, c.weights);
    EXPECT_EQ(n.inputIndex, 0);
    EXPECT_EQ(n.outputIndex, c.output);
    EXPECT_EQ(n.secondOutputIndex, c.second);
    EXPECT_EQ(n.outputCount, c.outputs);
    ASSERT_NE(n.outputs, nullptr);
    EXPECT_EQ(n.outputs[0].tensor, n.outputIndex);
    if (c.outputs > 1) {
      EXPECT_EQ(n.outputs[1].tensor, n.secondOutputIndex);
    }
    // next walks through the weight array to prove it is packed without gaps or overlap: each
    // weighted layer's kernel starts where the previous layer's bias ended, and its own bias
    // follows directly. At the end next has to equal weightCount.
    int64_t next = 0;
    for (int32_t i = 0; i < n.layerCount; ++i) {
      const LayerDesc& d = n.layers[i];
      // Layer i writes tensor i + 1 and reads only tensors up to i. Running the layers in index
      // order is therefore enough for each input to be ready, and no two layers share an output
      // tensor.
      EXPECT_EQ(d.output, i + 1);
      EXPECT_LE(d.input, i);
      EXPECT_LE(d.input2, i);
      const int64_t k = nn::kernelWeightCount(d, n.tensors[d.input], n.tensors[d.output]);
      // Layers without weights take no room in the array, and their offsets and activation are not
      // checked.
      if (k == 0) continue;
      EXPECT_EQ(d.weightOffset, next) << "layer " << i;
      EXPECT_EQ(d.biasOffset, next + k) << "layer " << i;
      next += k + n.tensors[d.output].c;
      if (c.fusedActivations) {
        EXPECT_TRUE(d.act == nn::Activation::None || d.act == nn::Activation::Relu || d.act == nn::Activation::Relu6);
      } else {
        EXPECT_EQ(d.act, 0);
      }
    }
    EXPECT_EQ(next, n.weightCount);
    // In binary16 all five exponent bits set (0x7C00) means infinity or NaN, so this one mask
    // finds both.
    for (int32_t h = 0; h < n.weightCount; ++h) ASSERT_NE(n.weights[h] & 0x7C00, 0x7C00) << "inf/NaN at " << h;
  }
  // The packing in numbers: layer 0 has 432 kernel values, so its bias starts at 432. Layer 134
  // has 64, from 106336 to 106399, and one bias value at 106400, which ends the array at its
  // 106401 values.
  EXPECT_EQ(nn::kSegNetSquare.layers[0].biasOffset, 432);
  EXPECT_EQ(nn::kSegNetSquare.layers[134].weightOffset, 106336);
  EXPECT_EQ(nn::kSegNetSquare.layers[134].biasOffset, 106400);
  // The two segmentation networks have to agree byte for byte in each layer except Mean. There the
  // square table spells out a kernel and stride as large as the input's side, while the landscape
  // table leaves these fields 0.
  for (int32_t i = 0; i < 136; ++i) {
    const LayerDesc& sq = nn::kSegNetSquare.layers[i];
    const LayerDesc& ls = nn::kSegNetLandscape.layers[i];
    if (sq.kind != nn::LayerKind::Mean) {
      EXPECT_EQ(std::memcmp(&sq, &ls, sizeof sq), 0) << "layer " << i;
      continue;
    }
    const int side = nn::kSegNetSquare.tensors[sq.input].h;
    EXPECT_TRUE(sq.strideW == side && sq.strideH == side && sq.kernelH == side && sq.kernelW == side &&
                sq.padMode == 1)
        << "layer " << i;
    EXPECT_TRUE(ls.strideW == 0 && ls.strideH == 0 && ls.kernelH == 0 && ls.kernelW == 0 && ls.padMode == 0)
        << "layer " << i;
  }
}

// The outputs each pose network keeps, by name, and what the runner holds for it; the
// steady state allocates nothing.
TEST(RunnerLoad, PoseNetworksOutputsMemoryAndSteadyState) {
  struct Out {
    const char* name;
    TensorDesc shape;
  };
  struct Case {
    const char* net;
    const nn::NetDesc* desc;
    std::vector<Out> outputs;
  } const cases[] = {
      {"pose-detector", &nn::kPoseDetector, {{"regressors", {1, 1, 2254, 12}}, {"scores", {1, 1, 2254, 1}}}},
      {"pose-lite", &nn::kPoseLite,
       {{"landmarks", {1, 1, 1, 195}}, {"presence", {1, 1, 1, 1}}, {"segmentation", {1, 256, 256, 1}}}},
      {"pose-full", &nn::kPoseFull,
       {{"landmarks", {1, 1, 1, 195}}, {"presence", {1, 1, 1, 1}}, {"segmentation", {1, 256, 256, 1}}}},
  };
  for (const Case& c : cases) {
    nn::Runner r;
    ASSERT_TRUE(r.load(*c.desc));
    ASSERT_EQ(r.outputs.size(), c.outputs.size()) << c.net;
    for (size_t k = 0; k < c.outputs.size(); ++k) {
      const Out& o = c.outputs[k];
      EXPECT_EQ(r.outputs[k].name, o.name) << c.net;
      const int32_t t = r.outputTensor(o.name);
      ASSERT_GE(t, 0) << c.net << " " << o.name;
      // Looking an output up by name and by tensor index must lead to the same buffer.
      EXPECT_EQ(r.output(o.name), r.tensor(t));
      EXPECT_EQ(std::memcmp(&r.shape(t), &o.shape, sizeof(TensorDesc)), 0) << c.net << " " << o.name;
    }
    // The unnamed accessors stand for the first two entries of the output list, so the order of
    // the list matters to their callers.
    EXPECT_EQ(r.output(), r.output(c.outputs[0].name));
    EXPECT_EQ(r.output2(), r.output(c.outputs[1].name));
    // An unknown name is no error: output() answers with null and outputTensor() with -1, which
    // callers have to check.
    EXPECT_EQ(r.output("heatmap"), nullptr);  // left out of the tables
    EXPECT_EQ(r.outputTensor("world"), -1);
    size_t tensorFloats = 0, weightFloats = 0;
    for (const nn::TensorBuffer& b : r.buffers) tensorFloats += b.size();
    for (const nn::Layer& l : r.layers) weightFloats += l.weights.size() + l.bias.size();
    const nn::RunnerMemory m = r.memory();
    // The reported memory must cover at least the floats themselves and may exceed them only by a
    // small allowance. For pose-lite's 127 buffers that is under 127 * 64 + 4096 = 12224 bytes, so
    // an extra copy of a large tensor would fail.
    EXPECT_GE(m.tensorBytes, tensorFloats * sizeof(float));
    EXPECT_LT(m.tensorBytes, tensorFloats * sizeof(float) + r.buffers.size() * 64 + 4096);
    EXPECT_GE(m.weightBytes, weightFloats * sizeof(float));
    EXPECT_LT(m.weightBytes, weightFloats * sizeof(float) + r.layers.size() * 128 + 4096);
    std::printf("[ memory ] %s: tensors %.2f MB in %zu buffers, weights and biases %.2f MB (%zu floats)\n", c.net,
                double(m.tensorBytes) / 1e6, r.buffers.size(), double(m.weightBytes) / 1e6, weightFloats);
    // This first run is deliberately outside the measurement; only the second is counted.
    // TwoRunsAreBitIdenticalAndAllocateNothing measures the first run after a load as well.
    r.run();
    const long before = allocationCount();
    r.run();
    EXPECT_EQ(allocationCount(), before) << c.net << ": run allocated";
  }
}

TEST(RunnerLoad, Conv2DKernelIsReLaidOutputChannelFastest) {
  // 1x1, 2 inputs, 3 outputs stored o0i0 o0i1 o1i0 o1i1 o2i0 o2i1; bias after it.
  const TensorDesc tensors[] = {{1, 1, 1, 2}, {1, 1, 1, 3}};
  LayerDesc conv = layerDesc(nn::LayerKind::Conv2D, 0, 1);
  conv.strideW = conv.strideH = conv.kernelH = conv.kernelW = 1;
  conv.weightOffset = 0;
  conv.biasOffset = 6;
  const uint16_t w[] = {halfOf(1), halfOf(2), halfOf(3), halfOf(4), halfOf(5), halfOf(6),
                        halfOf(7), halfOf(8), halfOf(9)};
  // The values after the weight count are the input index 0, the output index 1, no second output
  // (-1), and one output with no name table.
  const nn::NetDesc net{tensors, 2, &conv, 1, w, 9, 0, 1, -1, 1, nullptr};
  nn::Runner r;
  r.load(net);
  const nn::Layer& l = r.layers[0];
  // The weight for output o and input i moves from stored position o * 2 + i to i * 3 + o, so all
  // outputs for one input lie side by side. The value 3, stored third as o1i0, lands at index 1.
  // The bias keeps its order.
  EXPECT_EQ(std::vector<float>(l.weights.begin(), l.weights.end()), (std::vector<float>{1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(std::vector<float>(l.bias.begin(), l.bias.end()), (std::vector<float>{7, 8, 9}));
}

// A 3x3 stride-2 convolution through the runner against a direct evaluation on the stored
// (o, ky, kx, i) order: the re-layout and the kernel together.
TEST(RunnerRun, StridedConvolutionMatchesStoredOrder) {
  // The output size is the input divided by the stride, rounded up: 7 / 2 gives 4 rows and 6 / 2
  // gives 3 columns. Different height, width and channel counts make swapped dimensions show up.
  const int ih = 7, iw = 6, ic = 3, oh = 4, ow = 3, oc = 5, k = 3;
  const TensorDesc tensors[] = {{1, ih, iw, ic}, {1, oh, ow, oc}};
  LayerDesc conv = layerDesc(nn::LayerKind::Conv2D, 0, 1);
  conv.strideW = conv.strideH = 2;
  conv.kernelH = conv.kernelW = k;
  conv.weightOffset = 0;
  // A negative offset means the layer has no stored bias, and load() supplies oc zeros, as the
  // check after it confirms.
  conv.biasOffset = -1;  // zeros
  std::mt19937 rng(4);
  std::vector<uint16_t> w(size_t(oc * k * k * ic));
  // Weights are integers from -4 to 4, which halfOf represents exactly.
  for (uint16_t& h : w) h = halfOf(int(rng() % 9) - 4);
  const nn::NetDesc net{tensors, 2, &conv, 1, w.data(), int32_t(w.size()), 0, 1, -1, 1, nullptr};
  nn::Runner r;
  r.load(net);
  EXPECT_EQ(std::vector<float>(r.layers[0].bias.begin(), r.layers[0].bias.end()), std::vector<float>(oc, 0.0f));
  for (size_t e = 0; e < r.buffers[0].size(); ++e) r.input()[e] = float(int(rng() % 7) - 3);
  r.run();
  // SAME: pad_top = max(0, 3 + 2*3 - 7) / 2 = 1, pad_left = max(0, 3 + 2*2 - 6) / 2 = 0.
  for (int oy = 0; oy < oh; ++oy)
    for (int ox = 0; ox < ow; ++ox)
      for (int o = 0; o < oc; ++o) {
        // With inputs from -3 to 3, the 27 products add up to at most 27 * 12 = 324 in magnitude,
        // far inside the range where floats hold integers exactly. That is why == is the right
        // comparison here.
        float s = 0.0f;  // small integers: exact in any order
        for (int ky = 0; ky < k; ++ky)
          for (int kx = 0; kx < k; ++kx) {
            // Maps a kernel position to the input, with the top padding of 1 and no left padding.
            // Row 0 reaches iy = -1 and row 3 reaches iy = 7, column 2 reaches ix = 6; all of
            // these lie outside and are skipped, which equals padding with zeros.
            const int iy = oy * 2 - 1 + ky, ix = ox * 2 + kx;
            if (iy < 0 || iy >= ih || ix < 0 || ix >= iw) continue;
            for (int i = 0; i < ic; ++i)
              s += r.input()[(iy * iw + ix) * ic + i] * nn::halfToFloat(w[size_t(((o * k + ky) * k + kx) * ic + i)]);
          }
        EXPECT_EQ(r.output()[(oy * ow + ox) * oc + o], s) << oy << "," << ox << "," << o;
      }
}

TEST(RunnerLoad, LoadingTwiceRebuildsFromScratch) {
  nn::Runner r;
  r.load(nn::kFaceNet);
  // Spoils both the buffers and the weights, so a second load that reused anything from the first
  // would be noticed.
  for (auto& b : r.buffers) std::fill(b.begin(), b.end(), 3.0f);
  for (float& w : r.layers[1].weights) w += 1.0f;
  r.load(nn::kFaceNet);
  EXPECT_EQ(r.layers.size(), 90u);
  EXPECT_EQ(r.buffers.size(), 91u);
  for (const auto& b : r.buffers)
    for (float v : b) ASSERT_EQ(v, 0.0f);
  // A runner loaded once supplies the expected weights, since the stored ones are in another
  // format and order.
  nn::Runner fresh;
  fresh.load(nn::kFaceNet);
  for (size_t i = 0; i < r.layers.size(); ++i) {
    const nn::TensorBuffer& a = r.layers[i].weights;
    const nn::TensorBuffer& b = fresh.layers[i].weights;
    EXPECT_EQ(std::vector<float>(a.begin(), a.end()), std::vector<float>(b.begin(), b.end())) << i;
  }
}

TEST(RunnerLoad, ImpossibleSizeThrowsAndKeepsTheRunner) {
  const TensorDesc good[] = {{1, 2, 2, 1}, {1, 2, 2, 1}};
  const TensorDesc bad[] = {{1, 2, 2, 1}, {1, -2, 2, 1}};
  const TensorDesc huge[] = {{1, 2, 2, 1}, {INT32_MAX, INT32_MAX, INT32_MAX, 4}};  // 2^95: no 64-bit count
  const LayerDesc relu = layerDesc(nn::LayerKind::Relu, 0, 1);
  LayerDesc conv = layerDesc(nn::LayerKind::Conv2D, 0, 1);
  conv.strideW = conv.strideH = conv.kernelW = 1;
  conv.kernelH = -1;
  LayerDesc wide = conv;  // kernelH * outC * kernelW * in does not fit in 64 bits
  wide.kernelH = wide.kernelW = INT32_MAX;
  // Two channels on each side are needed: (2^31 - 1)^2 alone still fits in a signed 64-bit count,
  // but four times that, just under 2^64, does not.
  const TensorDesc deep[] = {{1, 2, 2, 2}, {1, 2, 2, 2}};
  const uint16_t w[4] = {};
  struct Case {
    const char* what;
    nn::NetDesc net;
  } const cases[] = {
      {"negative tensor size", {bad, 2, &relu, 1, nullptr, 0, 0, 1, -1, 1, nullptr}},
      {"negative tensor count", {nullptr, -1, &relu, 1, nullptr, 0, 0, 1, -1, 1, nullptr}},
      {"negative layer count", {good, 2, &relu, -1, nullptr, 0, 0, 1, -1, 1, nullptr}},
      {"negative kernel size", {good, 2, &conv, 1, w, 4, 0, 1, -1, 1, nullptr}},
      {"tensor size past 64 bits", {huge, 2, &relu, 1, nullptr, 0, 0, 1, -1, 1, nullptr}},
      {"kernel size past 64 bits", {deep, 2, &wide, 1, w, 4, 0, 1, -1, 1, nullptr}},
  };
  for (const Case& c : cases) {
    nn::Runner r;
    r.load(nn::kFaceNet);
    // The address of the input buffer serves as a witness: if it is unchanged after the throw,
    // pointers that callers took earlier still refer to the runner's buffer. The sizes must
    // therefore be checked before the old network is given up.
    const float* in = r.input();
    EXPECT_THROW(r.load(c.net), std::length_error) << c.what;
    EXPECT_EQ(r.layers.size(), 90u) << c.what;
    EXPECT_EQ(r.input(), in) << c.what;
  }
}

TEST(RunnerRun, UnknownKindsAreSkipped) {
  const TensorDesc tensors[] = {{1, 1, 1, 4}, {1, 1, 1, 4}, {1, 1, 1, 4}, {1, 1, 1, 4}, {1, 1, 1, 4}};
  // Covers kind None, the first value past the known kinds, and a negative one. The Relu comes
  // last to show that the run goes on after the skipped layers.
  const LayerDesc layers[] = {layerDesc(nn::LayerKind::None, 0, 1), layerDesc(nn::kKindCount, 0, 2), layerDesc(-1, 0, 3),
                              layerDesc(nn::LayerKind::Relu, 0, 4)};
  const nn::NetDesc net{tensors, 5, layers, 4, nullptr, 0, 0, 4, -1, 1, nullptr};
  nn::Runner r;
  r.load(net);
  // load() leaves zeros in the buffers, so a layer that wrongly wrote zeros would go unseen; 9
  // makes such a write visible.
  for (int t = 1; t <= 3; ++t) std::fill(r.buffers[size_t(t)].begin(), r.buffers[size_t(t)].end(), 9.0f);
  const float in[4] = {-1.0f, 2.0f, -3.0f, 4.0f};
  std::copy(in, in + 4, r.input());
  r.run();
  for (int t = 1; t <= 3; ++t)
    for (float v : r.buffers[size_t(t)]) EXPECT_EQ(v, 9.0f) << "kind " << layers[t - 1].kind << " wrote";
  EXPECT_EQ(std::vector<float>(r.output(), r.output() + 4), (std::vector<float>{0, 2, 0, 4}));
}

TEST(RunnerRun, TwoRunsAreBitIdenticalAndAllocateNothing) {
  nn::Runner r;
  r.load(nn::kSegNetLandscape);
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (size_t e = 0; e < r.buffers[0].size(); ++e) r.input()[e] = u(rng);
  // A copy from before the first run, compared at the very end to prove that neither run changed
  // the input. It is made before the counter is read, so its own allocation does not count.
  const std::vector<float> input(r.input(), r.input() + r.buffers[0].size());
  // Counted from right after the load, so whatever working memory the run needs must already have
  // been set up by load().
  const long before = allocationCount();
  r.run();
  EXPECT_EQ(allocationCount(), before) << "run allocated";
  {
    auto probe = std::make_unique<float>(1.0f);  // the counter does count
    // Without this check, a counter that never moved would let the test above pass.
    EXPECT_GT(allocationCount(), before);
  }
  std::vector<std::vector<float>> first;
  for (const auto& b : r.buffers) first.emplace_back(b.begin(), b.end());
  // Every tensor but the input is filled with NaN, so a layer that read a value left over from the
  // first run would very likely produce different bits.
  for (size_t t = 1; t < r.buffers.size(); ++t) std::fill(r.buffers[t].begin(), r.buffers[t].end(), NAN);
  r.run();
  for (size_t t = 0; t < r.buffers.size(); ++t)
    ASSERT_EQ(std::memcmp(first[t].data(), r.buffers[t].data(), first[t].size() * sizeof(float)), 0) << "tensor " << t;
  EXPECT_EQ(std::memcmp(input.data(), r.input(), input.size() * sizeof(float)), 0) << "run wrote its input";
}

// Each network with the digest of its outputs (OutputDigestIsTheSameOnEveryPlatform).
struct WholeNet {
  const char* name;
  const nn::NetDesc* desc;
  uint64_t digest;
};
// The row number is the first test parameter, and the name becomes part of the test's name. Each
// digest belongs to the fixed integer-hash input of OutputDigestIsTheSameOnEveryPlatform and not
// to the reference images.
const WholeNet kWholeNets[] = {{"landscape", &nn::kSegNetLandscape, 0x81e12107a97759adull},
                               {"square", &nn::kSegNetSquare, 0x4eefc7bf8e104c75ull},
                               {"face", &nn::kFaceNet, 0xa3f7efa8e0030462ull},
                               {"pose_detector", &nn::kPoseDetector, 0xe35e86f5f3b919faull},
                               {"pose_lite", &nn::kPoseLite, 0x12f27c3ff825e62cull},
                               {"pose_full", &nn::kPoseFull, 0x1a66b36d97b291eeull}};
// Taken from the table itself, so a new row is tested at each level without further changes.
constexpr int kWholeNetCount = int(sizeof kWholeNets / sizeof kWholeNets[0]);

// Every layer of each whole network at each instruction-set level against the reference
// kernels: every tensor byte-identical.
class WholeNetwork : public ::testing::TestWithParam<std::tuple<int, int>> {};

// One runner uses the kernels of the requested level through run(), the other goes through its
// layers one at a time with the reference kernels. Since both start from the same input, any
// difference comes from the kernels.
TEST_P(WholeNetwork, MatchesScalarReferenceBitForBitAtEveryLevel) {
  const nn::NetDesc& net = *kWholeNets[std::get<0>(GetParam())].desc;
  const nn::Isa level = nn::Isa(std::get<1>(GetParam()));
  if (!nn::isaSupported(level)) GTEST_SKIP() << "this CPU (or OS) lacks " << nn::isaName(level);
  nn::Runner fast, ref;
  fast.load(net);
  ref.load(net);
  ASSERT_TRUE(fast.setIsa(level));
  EXPECT_EQ(fast.isa(), level);
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // One draw is assigned to both runners; drawing separately would give them different inputs.
  for (size_t e = 0; e < fast.buffers[0].size(); ++e) fast.input()[e] = ref.input()[e] = u(rng);
  fast.run();
  // The layers have to run in index order, as each may read what earlier ones wrote.
  for (size_t i = 0; i < ref.layers.size(); ++i) ref.runLayer(i, true);
  // Layer i writes tensor i + 1, so stopping at the first mismatch at tensor t points to layer t -
  // 1 as the place where the results part.
  for (size_t t = 0; t < fast.buffers.size(); ++t)
    ASSERT_EQ(std::memcmp(fast.buffers[t].data(), ref.buffers[t].data(), fast.buffers[t].size() * sizeof(float)), 0)
        << "tensor " << t;
}

// One instantiation serves both TEST_P bodies of this fixture, each with all pairs of network and
// level.
INSTANTIATE_TEST_SUITE_P(AllNetworksAllLevels, WholeNetwork,
                         ::testing::Combine(::testing::Range(0, kWholeNetCount), ::testing::Range(0, nn::kIsaCount)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& i) {
                           return std::string(kWholeNets[std::get<0>(i.param)].name) + "_" +
                                  nn::isaName(nn::Isa(std::get<1>(i.param)));
                         });

// The output bytes of each network on a fixed input, as a 64-bit FNV-1a digest, at every level:
// the same digest on Linux and on Windows (this test also runs under Wine) shows that the
// builds compute the same bits. A deliberate change of the arithmetic changes the digests;
// they are then taken anew from a Linux run.
uint64_t fnv1a(const float* data, size_t count, uint64_t h = 0xcbf29ce484222325ull) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  for (size_t k = 0; k < count * sizeof(float); ++k) h = (h ^ p[k]) * 0x100000001b3ull;
  return h;
}

// The hash of the index is cut to its upper 24 bits, which a float holds exactly, and scaled by
// 2^-24. Element 1 gives 2654435761 >> 8 = 10368889, or about 0.618; element 0 gives 0. The
// expected digest is the same for each level, so a level that rounds differently fails here too.
TEST_P(WholeNetwork, OutputDigestIsTheSameOnEveryPlatform) {
  const WholeNet& net = kWholeNets[std::get<0>(GetParam())];
  const nn::Isa level = nn::Isa(std::get<1>(GetParam()));
  if (!nn::isaSupported(level)) GTEST_SKIP() << "this CPU (or OS) lacks " << nn::isaName(level);
  nn::Runner r;
  r.load(*net.desc);
  ASSERT_TRUE(r.setIsa(level));
  // Exactly representable inputs in [0, 1) from an integer hash: no library's random numbers.
  for (size_t e = 0; e < r.buffers[size_t(r.inputIndex)].size(); ++e)
    r.input()[e] = float((uint32_t(e) * 2654435761u) >> 8) * (1.0f / 16777216.0f);
  r.run();
  // The order is part of the digest: first output, second output, then the list from its third
  // entry on. For a network with one output, output2() is that output again and its bytes are
  // hashed twice.
  uint64_t h = fnv1a(r.output(), r.buffers[size_t(r.outputIndex)].size());
  h = fnv1a(r.output2(), r.buffers[size_t(r.secondOutputIndex)].size(), h);
  for (size_t k = 2; k < r.outputs.size(); ++k)
    h = fnv1a(r.buffers[size_t(r.outputs[k].tensor)].data(), r.buffers[size_t(r.outputs[k].tensor)].size(), h);
  EXPECT_EQ(h, net.digest) << std::hex << "digest 0x" << h;
}

TEST(RunnerIsa, DefaultsToTheBestLevelAndRefusesMissingOnes) {
  nn::Runner r;
  EXPECT_EQ(r.isa(), nn::bestIsa());
  EXPECT_TRUE(nn::isaSupported(nn::Isa::Sse2));
  EXPECT_TRUE(nn::isaSupported(nn::bestIsa()));
  for (int l = 0; l < nn::kIsaCount; ++l) {
    const nn::Isa level = nn::Isa(l);
    nn::Isa parsed = nn::Isa::Sse2;
    EXPECT_TRUE(nn::parseIsa(nn::isaName(level), &parsed));
    EXPECT_EQ(parsed, level);
    // setIsa() has to accept exactly the levels the CPU supports. On a machine without some level
    // this also covers the refusal.
    EXPECT_EQ(r.setIsa(level), nn::isaSupported(level));
    if (!nn::isaSupported(level)) std::printf("[ note ] this CPU lacks %s\n", nn::isaName(level));
  }
  nn::Isa parsed = nn::Isa::Avx2;
  EXPECT_FALSE(nn::parseIsa("avx", &parsed));
  EXPECT_FALSE(nn::parseIsa("", &parsed));
  // A name that is not recognised must leave the caller's value as it was, so a default set
  // beforehand survives.
  EXPECT_EQ(parsed, nn::Isa::Avx2);
}

TEST(RunnerLifecycle, NeverLoaded) {
  auto r = std::make_unique<nn::Runner>();
  EXPECT_FALSE(r->loaded());
  // Running an empty runner has to be harmless and do nothing, and so has destroying it without a
  // load.
  r->run();
  r.reset();
}

}  // namespace
