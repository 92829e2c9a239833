// Every vectorised kernel against its scalar reference, bit for bit, on seeded random shapes
// (channel counts around the vector width), and the defined edge cases through both.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <iterator>
#include <vector>

#include "nn/isa.h"
#include "nn/kernels.h"

namespace {

using nn::LayerDesc;
using nn::TensorDesc;

constexpr size_t kGuard = 16;
constexpr uint32_t kGuardBits = 0x7FA5A5A5;  // a signalling-NaN pattern no kernel produces

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
float fromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A buffer with guard words on both sides.
struct Guarded {
  std::vector<float> v;
  explicit Guarded(size_t n, float fill = 0.0f) : v(n + 2 * kGuard, fill) {
    for (size_t k = 0; k < kGuard; ++k) v[k] = v[v.size() - 1 - k] = fromBits(kGuardBits);
  }
  float* data() { return v.data() + kGuard; }
  size_t size() const { return v.size() - 2 * kGuard; }
  bool guardsIntact() const {
    for (size_t k = 0; k < kGuard; ++k)
      if (bitsOf(v[k]) != kGuardBits || bitsOf(v[v.size() - 1 - k]) != kGuardBits) return false;
    return true;
  }
};

TensorDesc shape(int h, int w, int c) { return {1, h, w, c}; }

LayerDesc layer(int32_t kind) {
  LayerDesc d{};
  d.kind = kind;
  d.input2 = -1;
  return d;
}

struct Problem {
  std::string what;
  LayerDesc d;
  TensorDesc in, in2, out;
  bool hasIn2 = false;
  std::vector<float> a, b, w, bias;  // input, second input, weights, bias
  std::vector<int32_t> sparseStart, sparseIndex;  // a sparse 1x1 Conv2D (w: its nonzero weights)
};

size_t count(const TensorDesc& t) { return nn::elementCount(t); }

// Runs `fn` of the kernel table on p into a NaN-filled guarded output.
Guarded runKernel(nn::KernelFn fn, const Problem& p, std::vector<float>* outBefore = nullptr) {
  Guarded out(count(p.out), kNaN);
  if (outBefore) std::copy(outBefore->begin(), outBefore->end(), out.data());
  Guarded in(p.a.size()), in2(p.b.size());
  std::copy(p.a.begin(), p.a.end(), in.data());
  std::copy(p.b.begin(), p.b.end(), in2.data());
  nn::KernelArgs args{};
  args.desc = &p.d;
  args.in = in.data();
  args.inShape = p.in;
  if (p.hasIn2) {
    args.in2 = in2.data();
    args.in2Shape = p.in2;
  }
  args.out = out.data();
  args.outShape = p.out;
  args.weights = p.w.data();
  args.bias = p.bias.data();
  std::vector<float> scratch;
  if (!p.sparseStart.empty()) {
    args.sparseStart = p.sparseStart.data();
    args.sparseIndex = p.sparseIndex.data();
    scratch.assign(nn::sparseScratchFloats(p.in.c, p.out.c), kNaN);
    args.scratch = scratch.data();
  }
  fn(args);
  EXPECT_TRUE(out.guardsIntact()) << p.what << ": wrote outside its output";
  EXPECT_TRUE(in.guardsIntact() && std::equal(p.a.begin(), p.a.end(), in.data(),
                                              [](float x, float y) { return bitsOf(x) == bitsOf(y); }))
      << p.what << ": touched its input";
  return out;
}

// Fast and reference must agree to the bit; returns the result. NaNs only have to be NaNs on
// both sides: which operand's payload and sign an SSE operation passes on depends on operand
// order, which the compiler may swap in commutative scalar code.
bool sameResult(float x, float y) {
  return bitsOf(x) == bitsOf(y) || (std::isnan(x) && std::isnan(y));
}

// One level's kernel against the reference; returns the kernel's result.
std::vector<float> runBoth(const Problem& p, nn::Isa level) {
  const nn::KernelEntry* k = nn::kernelFor(p.d.kind);
  EXPECT_NE(k, nullptr);
  if (!k) return {};
  Guarded fast = runKernel(k->at(level), p);
  Guarded ref = runKernel(k->reference, p);
  std::vector<float> f(fast.data(), fast.data() + fast.size());
  for (size_t e = 0; e < f.size(); ++e) {
    if (!sameResult(f[e], ref.data()[e])) {
      ADD_FAILURE() << k->name << " " << nn::isaName(level) << " " << p.what << ": element " << e << " fast " << f[e]
                    << " (0x" << std::hex << bitsOf(f[e]) << ") reference " << ref.data()[e] << " (0x"
                    << bitsOf(ref.data()[e]) << ")";
      break;
    }
  }
  return f;
}

// Every level this CPU has (the widest result is returned); the others are named in the log.
std::vector<float> runBoth(const Problem& p) {
  std::vector<float> widest;
  for (int l = 0; l < nn::kIsaCount; ++l) {
    if (nn::isaSupported(nn::Isa(l))) widest = runBoth(p, nn::Isa(l));
  }
  return widest;
}

// ---------------------------------------------------------------------------------------------
// Random problems.

// Around every vector width (4, 8, 16) and its multiples, remainders of every size included.
const int kChannels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31, 32, 33, 63, 64, 65};

struct Gen {
  std::mt19937 rng;
  explicit Gen(uint32_t seed) : rng(seed) {}
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  int channels() { return kChannels[pick(0, int(std::size(kChannels)) - 1)]; }
  float value() {
    const int r = pick(0, 99);
    if (r == 0) return kNaN;
    if (r == 1) return -0.0f;
    if (r == 2) return float(pick(-4, 4));  // includes HardSwish's corners -3 and 3
    if (r == 3) return std::numeric_limits<float>::infinity() * (pick(0, 1) ? 1.0f : -1.0f);
    return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
  }
  std::vector<float> values(size_t n, bool specials = true) {
    std::vector<float> v(n);
    for (float& x : v) x = specials ? value() : std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    return v;
  }
  int32_t act() { return std::array<int32_t, 4>{0, 1, 2, 7}[size_t(pick(0, 3))]; }
};

int outSize(int in, int k, int s, int padMode) {
  if (padMode == 0) return (in + s - 1) / s;
  return std::max(1, (in - k) / s + 1);
}

Problem windowed(Gen& g, int32_t kind) {
  Problem p;
  p.d = layer(kind);
  const bool oneByOne = kind == nn::LayerKind::Conv2D && g.pick(0, 2) == 0;
  const int kh = oneByOne ? 1 : g.pick(1, 5), kw = oneByOne ? 1 : g.pick(1, 5);
  const int sh = oneByOne ? 1 : g.pick(1, 2), sw = oneByOne ? 1 : g.pick(1, 2);
  // Rows wide enough for whole blocks of output pixels at the widest level (up to 24 per
  // block, also at stride 2).
  const int ih = g.pick(std::max(1, kh - 1), 11), iw = g.pick(std::max(1, kw - 1), 40);
  p.d.padMode = g.pick(0, 2);
  p.d.kernelH = kh, p.d.kernelW = kw, p.d.strideH = sh, p.d.strideW = sw;
  p.d.act = g.act();
  const int ic = g.channels();
  const int oc = kind == nn::LayerKind::Conv2D ? g.channels() : ic;
  p.in = shape(ih, iw, ic);
  p.out = shape(outSize(ih, kh, sh, p.d.padMode), outSize(iw, kw, sw, p.d.padMode), oc);
  p.a = g.values(count(p.in));
  if (kind == nn::LayerKind::Conv2D) p.w = g.values(size_t(kh * kw * ic * oc), false);
  if (kind == nn::LayerKind::DepthwiseConv2D) p.w = g.values(size_t(kh * kw * oc), false);
  p.bias = g.values(size_t(oc), false);
  return p;
}

Problem random(Gen& g, int32_t kind) {
  if (kind == nn::LayerKind::Conv2D || kind == nn::LayerKind::DepthwiseConv2D || kind == nn::LayerKind::AveragePool2D || kind == nn::LayerKind::MaxPool2D)
    return windowed(g, kind);
  Problem p;
  p.d = layer(kind);
  const int h = g.pick(1, 9);
  int w = g.pick(1, 9);
  const int c = g.channels();
  p.in = p.out = shape(h, w, c);
  switch (kind) {
    case nn::LayerKind::TransposeConv2D: {
      const int k = g.pick(1, 3), s = g.pick(1, 2), oc = g.channels();
      w = g.pick(1, 40);  // rows of several whole vectors of input pixels
      p.in = shape(h, w, c);
      p.d.kernelH = p.d.kernelW = k, p.d.strideH = p.d.strideW = s;
      const bool same = g.pick(0, 1) == 0;  // SAME-sized output or the full VALID one
      p.out = shape(same ? h * s : (h - 1) * s + k, same ? w * s : (w - 1) * s + k, oc);
      p.w = g.values(size_t(oc * k * k * c), false);
      p.bias = g.values(size_t(oc), false);
      break;
    }
    case nn::LayerKind::Add:
    case nn::LayerKind::Mul: {
      p.d.act = g.act();
      p.hasIn2 = true;
      p.in2 = p.in;
      const int form = g.pick(0, 2);  // full x full, full x gate, gate x full
      if (form == 1) p.in2 = shape(1, 1, c);
      if (form == 2) p.in = shape(1, 1, c);
      break;
    }
    case nn::LayerKind::Mean:
      p.out = shape(1, 1, c);
      break;
    case nn::LayerKind::Resize:
      w = g.pick(1, 40);  // outputs wider than one group of columns
      p.in = shape(h, w, c);
      p.d.padMode = g.pick(0, 1);
      p.d.strideW = g.pick(0, 1);  // align corners
      p.d.strideH = g.pick(0, 1);  // half-pixel centres
      p.out = shape(g.pick(1, 2 * h + 1), g.pick(1, 2 * w + 1), c);
      break;
    case nn::LayerKind::Pad:
      p.d.strideW = g.pick(0, 2), p.d.padMode = g.pick(0, 2), p.d.weightOffset = g.pick(0, 3);
      p.out = shape(h + p.d.strideW + g.pick(0, 2), w + p.d.padMode + g.pick(0, 2), c + p.d.weightOffset + g.pick(0, 3));
      break;
    case nn::LayerKind::Reshape:
      p.out = shape(1, int(count(p.in)) + g.pick(-int(count(p.in)) + 1, 5), 1);
      break;
    case nn::LayerKind::DepthToSpace: {
      const int b = g.pick(1, 3), oc = c;
      p.d.strideW = p.d.strideH = b;
      p.in = shape(h, w, oc * b * b);
      p.out = shape(h * b, w * b, oc);
      break;
    }
    case nn::LayerKind::Concat: {
      p.hasIn2 = true;
      p.d.strideW = g.pick(0, 1) ? 3 : 1;
      const int c2 = g.channels();
      p.in2 = p.d.strideW == 3 ? shape(h, w, c2) : shape(1, g.pick(1, 40), c2);
      p.out = p.d.strideW == 3 ? shape(h, w, c + c2) : shape(1, int(count(p.in) + count(p.in2)), 1);
      break;
    }
    default:
      break;
  }
  p.a = g.values(count(p.in));
  if (p.hasIn2) p.b = g.values(count(p.in2));
  return p;
}

std::string describe(const Problem& p) {
  const LayerDesc& d = p.d;
  char buf[256];
  std::snprintf(buf, sizeof buf, "in %dx%dx%d out %dx%dx%d k %dx%d s %dx%d pad %d act %d", p.in.h, p.in.w,
                p.in.c, p.out.h, p.out.w, p.out.c, d.kernelH, d.kernelW, d.strideH, d.strideW, d.padMode, d.act);
  return buf;
}

class KernelMatchesReference : public ::testing::TestWithParam<std::tuple<int32_t, int>> {};

TEST_P(KernelMatchesReference, BitForBitOnRandomShapes) {
  const int32_t kind = std::get<0>(GetParam());
  const nn::Isa level = nn::Isa(std::get<1>(GetParam()));
  if (!nn::isaSupported(level)) GTEST_SKIP() << "this CPU (or OS) lacks " << nn::isaName(level);
  Gen g(0x5eed0000u + uint32_t(kind));
  for (int round = 0; round < 150; ++round) {
    Problem p = random(g, kind);
    p.what = describe(p);
    runBoth(p, level);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, KernelMatchesReference,
                         ::testing::Combine(::testing::Range<int32_t>(1, nn::kKindCount),
                                            ::testing::Range(0, nn::kIsaCount)),
                         [](const ::testing::TestParamInfo<std::tuple<int32_t, int>>& i) {
                           return std::string(nn::kKernels[std::get<0>(i.param)].name) + "_" +
                                  nn::isaName(nn::Isa(std::get<1>(i.param)));
                         });

// The 1x1 path at the networks' own channel counts, where the blocking is widest.
TEST(KernelMatchesReference, PointwiseConvAtNetworkWidths) {
  Gen g(77);
  // ... and widths whose channel chunks come out uneven with a partial last vector (36 -> 42:
  // 11 vectors of 4), or one lane over a multiple of each level's width (33, 130).
  // {in, out, rows, columns}: 55 pixels give whole blocks and a remainder; the runs whose input
  // is too large to be one tile (over 128 K floats) go in tiles, the last one short. Half a
  // vector of outputs (2, 4, 8) goes by pixel pairs: odd and even pixel counts, fewer pairs than
  // a block.
  const int pairs[][4] = {{16, 16, 5, 11}, {16, 72, 5, 11}, {72, 24, 5, 11}, {88, 24, 5, 11}, {96, 32, 5, 11},
                          {32, 128, 5, 11}, {128, 32, 5, 11}, {128, 24, 5, 11}, {24, 16, 5, 11}, {48, 56, 5, 11},
                          {88, 2, 5, 11}, {96, 6, 5, 11}, {88, 32, 5, 11}, {32, 8, 5, 11}, {8, 32, 5, 11},
                          {36, 42, 5, 11}, {8, 33, 5, 11}, {16, 130, 5, 11}, {1152, 192, 7, 7},
                          {16, 16, 90, 93}, {64, 24, 41, 53}, {1152, 20, 3, 41}, {8, 8, 130, 131},
                          {8, 8, 5, 11}, {24, 8, 4, 8}, {16, 4, 5, 11}, {5, 2, 5, 11}, {3, 8, 1, 3},
                          {1, 4, 2, 2}, {8, 2, 1, 1}};
  for (const auto& pr : pairs) {
    Problem p;
    p.d = layer(nn::LayerKind::Conv2D);
    p.d.kernelH = p.d.kernelW = p.d.strideH = p.d.strideW = 1;
    p.in = shape(pr[2], pr[3], pr[0]);
    p.out = shape(pr[2], pr[3], pr[1]);
    p.a = g.values(count(p.in));
    p.w = g.values(size_t(pr[0] * pr[1]), false);
    p.bias = g.values(size_t(pr[1]), false);
    p.what = std::to_string(pr[0]) + "->" + std::to_string(pr[1]);
    runBoth(p);
  }
}

// Sparse 1x1 convolutions (KernelArgs::sparseStart): every level against the reference, at
// channel counts around the widths, more pixels than a tile, more input channels than a chunk,
// densities from none to half; and, with finite inputs, the same bits as the dense kernel with
// the zeros written out.
TEST(KernelMatchesReference, SparsePointwiseConv) {
  Gen g(79);
  const int pairs[][2] = {{1, 1}, {3, 17}, {24, 16}, {16, 64}, {33, 7}, {64, 65}, {144, 24}, {192, 1152},
                          {300, 31}, {517, 9}, {1152, 20}, {2100, 6}};
  for (const auto& pr : pairs) {
    for (int pass = 0; pass < 2; ++pass) {
      const int ic = pr[0], oc = pr[1], pixels = g.pick(1, 150);
      const int keepPercent = g.pick(0, 50);
      std::vector<float> dense(size_t(ic) * size_t(oc), 0.0f);  // prepared order: (i, o)
      Problem p;
      p.d = layer(nn::LayerKind::Conv2D);
      p.d.kernelH = p.d.kernelW = p.d.strideH = p.d.strideW = 1;
      p.d.act = g.act();
      p.in = shape(1, pixels, ic);
      p.out = shape(1, pixels, oc);
      p.a = g.values(count(p.in), pass == 0);  // NaN, infinities and -0 in the first pass only
      p.bias = g.values(size_t(oc), false);
      p.sparseStart.push_back(0);
      for (int o = 0; o < oc; ++o) {
        for (int i = 0; i < ic; ++i) {
          if (g.pick(0, 99) >= keepPercent) continue;
          const float w = std::uniform_real_distribution<float>(-1.0f, 1.0f)(g.rng);
          p.w.push_back(w);
          p.sparseIndex.push_back(i);
          dense[size_t(i) * size_t(oc) + size_t(o)] = w;
        }
        p.sparseStart.push_back(int32_t(p.w.size()));
      }
      p.what = std::to_string(ic) + "->" + std::to_string(oc) + " sparse, " + std::to_string(pixels) + " pixels";
      const std::vector<float> got = runBoth(p);
      if (pass == 0) continue;
      Problem d = p;
      d.sparseStart.clear();
      d.sparseIndex.clear();
      d.w = dense;
      Guarded want = runKernel(nn::kernelFor(nn::LayerKind::Conv2D)->reference, d);
      for (size_t e = 0; e < got.size(); ++e)
        ASSERT_EQ(bitsOf(got[e]), bitsOf(want.data()[e])) << p.what << ": element " << e << " differs from the dense sum";
    }
  }
}

// Convolutions to a single output channel (the segmentation heads' 3x3 8->1, the presence
// head's 2x2 192->1) go a way of their own, pixels in the lanes: rows wide enough for every
// block size up to 16 vectors of 16 pixels, padded and unpadded, stride 1 and 2 in rows (in
// columns stride 2 takes the general path; it is here too).
TEST(KernelMatchesReference, SingleOutputChannelConvAtWideRows) {
  Gen g(78);
  struct Shape {
    int kh, kw, sh, sw, ih, iw, ic;
  } const shapes[] = {{3, 3, 1, 1, 7, 300, 8},  {3, 3, 1, 1, 5, 259, 1},  {2, 2, 1, 1, 2, 2, 192},
                      {5, 3, 1, 1, 6, 130, 3},  {3, 3, 2, 1, 9, 41, 17},  {1, 3, 1, 1, 3, 517, 2},
                      {3, 1, 1, 1, 4, 33, 5},   {3, 3, 1, 2, 6, 64, 8},   {4, 4, 1, 1, 3, 3, 2},
                      {3, 3, 1, 1, 1, 1, 4}};
  for (const Shape& sp : shapes) {
    for (int padMode = 0; padMode < 2; ++padMode) {
      Problem p;
      p.d = layer(nn::LayerKind::Conv2D);
      p.d.kernelH = sp.kh, p.d.kernelW = sp.kw, p.d.strideH = sp.sh, p.d.strideW = sp.sw;
      p.d.padMode = padMode;
      p.d.act = g.act();
      p.in = shape(sp.ih, sp.iw, sp.ic);
      p.out = shape(outSize(sp.ih, sp.kh, sp.sh, padMode), outSize(sp.iw, sp.kw, sp.sw, padMode), 1);
      p.a = g.values(count(p.in));
      p.w = g.values(size_t(sp.kh * sp.kw * sp.ic), false);
      p.bias = g.values(1, false);
      p.what = std::to_string(sp.kh) + "x" + std::to_string(sp.kw) + " s" + std::to_string(sp.sh) +
               std::to_string(sp.sw) + " " + std::to_string(sp.ih) + "x" + std::to_string(sp.iw) + "x" +
               std::to_string(sp.ic) + " pad " + std::to_string(padMode);
      runBoth(p);
    }
  }
}

// Depthwise rows whose pixel pairs fill whole vectors (half a vector of channels: 2, 4 and 8 at
// SSE2, AVX2 and AVX-512; one and a half: 6, 12 and 24) are formed across pixels: rows wide
// enough for whole blocks of 16 pairs and a pixel over, odd and even run lengths, 3x3 and 5x5,
// stride 1 and 2 in rows (stride 2 in columns and other channel counts take the general path;
// some are here too).
TEST(KernelMatchesReference, DepthwisePixelPairChannelsAtWideRows) {
  Gen g(79);
  struct Shape {
    int k, sh, sw, ih, iw, c;
  } const shapes[] = {{3, 1, 1, 5, 258, 8}, {3, 1, 1, 4, 35, 8},  {5, 1, 1, 7, 71, 8},  {3, 2, 1, 9, 130, 8},
                      {3, 1, 1, 6, 67, 4},  {5, 2, 1, 8, 36, 4},  {3, 1, 1, 5, 41, 2},  {5, 1, 1, 6, 20, 2},
                      {3, 1, 2, 5, 67, 8},  {3, 1, 1, 4, 66, 24}, {3, 1, 1, 3, 3, 8},   {5, 1, 1, 5, 5, 4},
                      {3, 1, 1, 5, 70, 24}, {5, 2, 1, 7, 37, 24}, {3, 1, 1, 5, 71, 12}, {5, 1, 1, 5, 44, 6},
                      {3, 1, 1, 3, 4, 24},  {3, 1, 1, 4, 67, 40}};
  for (const Shape& sp : shapes) {
    for (int padMode = 0; padMode < 2; ++padMode) {
      Problem p;
      p.d = layer(nn::LayerKind::DepthwiseConv2D);
      p.d.kernelH = p.d.kernelW = sp.k, p.d.strideH = sp.sh, p.d.strideW = sp.sw;
      p.d.padMode = padMode;
      p.d.act = g.act();
      p.in = shape(sp.ih, sp.iw, sp.c);
      p.out = shape(outSize(sp.ih, sp.k, sp.sh, padMode), outSize(sp.iw, sp.k, sp.sw, padMode), sp.c);
      p.a = g.values(count(p.in));
      p.w = g.values(size_t(sp.k * sp.k * sp.c), false);
      p.bias = g.values(size_t(sp.c), false);
      p.what = std::to_string(sp.k) + "x" + std::to_string(sp.k) + " s" + std::to_string(sp.sh) +
               std::to_string(sp.sw) + " " + std::to_string(sp.ih) + "x" + std::to_string(sp.iw) + "x" +
               std::to_string(sp.c) + " pad " + std::to_string(padMode);
      runBoth(p);
    }
  }
}

// Mean over more channels than the random shapes reach: several groups of vectors summed side
// by side at every level, and a partial vector behind them.
TEST(KernelMatchesReference, MeanAtWideChannelCounts) {
  Gen g(78);
  for (int c : {96, 128, 129, 264}) {
    Problem p;
    p.d = layer(nn::LayerKind::Mean);
    p.in = shape(3, 7, c);
    p.out = shape(1, 1, c);
    p.a = g.values(count(p.in));
    p.what = std::to_string(c) + " channels";
    runBoth(p);
  }
}

// ---------------------------------------------------------------------------------------------
// Defined values.

Problem unary(int32_t kind, std::vector<float> in) {
  Problem p;
  p.d = layer(kind);
  p.in = p.out = shape(1, 1, int(in.size()));
  p.a = std::move(in);
  return p;
}

TEST(ElementwiseKernels, DefinedValuesToTheBit) {
  struct Case {
    int32_t kind;
    float x;
    uint32_t want;
  } const cases[] = {
      {nn::LayerKind::HardSwish, -3.0f, 0x80000000},  // -0: the product -3 * 0
      {nn::LayerKind::HardSwish, -1.0f, bitsOf(-0.33333334f)},
      {nn::LayerKind::HardSwish, 1.0f, bitsOf(0.6666667f)},
      {nn::LayerKind::HardSwish, 3.0f, bitsOf(3.0f)},
      {nn::LayerKind::HardSwish, 4.0f, bitsOf(4.0f)},
      {nn::LayerKind::HardSwish, -5.0f, 0x80000000},
      {nn::LayerKind::Relu, kNaN, 0x00000000},
      {nn::LayerKind::Relu, -0.0f, 0x00000000},
      {nn::LayerKind::Relu, -2.0f, 0x00000000},
      {nn::LayerKind::Relu, 2.5f, bitsOf(2.5f)},
      {nn::LayerKind::Relu6, 7.0f, bitsOf(6.0f)},
      {nn::LayerKind::Relu6, -1.0f, 0x00000000},
      {nn::LayerKind::Relu6, 5.5f, bitsOf(5.5f)},
      {nn::LayerKind::Relu6, -0.0f, 0x80000000},
      {nn::LayerKind::Sigmoid, 0.0f, bitsOf(0.5f)},
      {nn::LayerKind::Sigmoid, -200.0f, 0x00000000},
      {nn::LayerKind::Sigmoid, 200.0f, bitsOf(1.0f)},
  };
  for (const Case& c : cases) {
    // Nine copies: two full vectors and a scalar remainder.
    const std::vector<float> out = runBoth(unary(c.kind, std::vector<float>(9, c.x)));
    for (size_t e = 0; e < out.size(); ++e)
      EXPECT_EQ(bitsOf(out[e]), c.want) << nn::kKernels[c.kind].name << "(" << c.x << ") element " << e;
  }
  const std::vector<float> nanOut = runBoth(unary(nn::LayerKind::Relu6, std::vector<float>(5, kNaN)));
  for (float v : nanOut) EXPECT_TRUE(std::isnan(v));
}

// A convolution whose only non-zero tap is (0, 0) shows which input row each output row starts at.
TEST(WindowedKernels, SamePaddingPutsTheExtraRowAtTheBottom) {
  struct Case {
    int32_t kind;
    int k, ih, oh, padTop;
  } const cases[] = {
      {nn::LayerKind::Conv2D, 3, 128, 64, 0},           // 3 + 2*63 - 128 = 1 -> top 0, bottom 1
      {nn::LayerKind::DepthwiseConv2D, 5, 32, 16, 1},   // 5 + 2*15 - 32 = 3 -> top 1, bottom 2
      {nn::LayerKind::Conv2D, 5, 128, 64, 1},           // the face stem: 3 -> top 1
      {nn::LayerKind::DepthwiseConv2D, 3, 64, 32, 0},
  };
  for (const Case& c : cases) {
    Problem p;
    p.d = layer(c.kind);
    p.d.kernelH = c.k, p.d.kernelW = 1, p.d.strideH = 2, p.d.strideW = 1;
    p.in = shape(c.ih, 1, 1);
    p.out = shape(c.oh, 1, 1);
    for (int y = 0; y < c.ih; ++y) p.a.push_back(float(y + 1));
    p.w.assign(size_t(c.k), 0.0f);
    p.w[0] = 1.0f;
    p.bias = {0.0f};
    const std::vector<float> out = runBoth(p);
    for (int oy = 0; oy < c.oh; ++oy) {
      const int iy = 2 * oy - c.padTop;
      EXPECT_EQ(out[size_t(oy)], iy < 0 ? 0.0f : float(iy + 1)) << "kind " << c.kind << " k " << c.k << " row " << oy;
    }
  }
}

TEST(WindowedKernels, PoolsAtBorders) {
  // MaxPool 2x2 stride 2 SAME on 4x4: no padding, each output is its block's maximum.
  Problem mp;
  mp.d = layer(nn::LayerKind::MaxPool2D);
  mp.d.kernelH = mp.d.kernelW = mp.d.strideH = mp.d.strideW = 2;
  mp.in = shape(4, 4, 1);
  mp.out = shape(2, 2, 1);
  for (int k = 0; k < 16; ++k) mp.a.push_back(float((k * 7) % 16));
  EXPECT_EQ(runBoth(mp), (std::vector<float>{12, 14, 15, 13}));

  // A window entirely outside the input: -1e30, or 0 behind a fused Relu.
  Problem outside;
  outside.d = layer(nn::LayerKind::MaxPool2D);
  outside.d.kernelH = outside.d.kernelW = outside.d.strideH = outside.d.strideW = 1;
  outside.in = shape(1, 1, 1);
  outside.out = shape(3, 1, 1);  // pad_top 1: row 0 and row 2 lie outside
  outside.a = {5.0f};
  EXPECT_EQ(runBoth(outside), (std::vector<float>{-1.0e30f, 5.0f, -1.0e30f}));
  outside.d.act = nn::Activation::Relu;
  EXPECT_EQ(runBoth(outside), (std::vector<float>{0.0f, 5.0f, 0.0f}));

  // AveragePool 3x3 SAME: the corner averages its 4 inside taps.
  Problem ap;
  ap.d = layer(nn::LayerKind::AveragePool2D);
  ap.d.kernelH = ap.d.kernelW = 3, ap.d.strideH = ap.d.strideW = 1;
  ap.in = ap.out = shape(3, 3, 1);
  ap.a = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<float> avg = runBoth(ap);
  EXPECT_EQ(avg[0], (1 + 2 + 4 + 5) / 4.0f);
  EXPECT_EQ(avg[4], 5.0f);
  EXPECT_EQ(avg[8], (5 + 6 + 8 + 9) / 4.0f);
}

TEST(BinaryKernels, GateBroadcastsOverPixelsFromEitherSide) {
  Gen g(5);
  Problem p;
  p.d = layer(nn::LayerKind::Mul);
  p.hasIn2 = true;
  p.in = p.out = shape(16, 16, 96);
  p.in2 = shape(1, 1, 96);
  p.a = g.values(count(p.in), false);
  p.b = g.values(96, false);
  const std::vector<float> right = runBoth(p);
  std::swap(p.in, p.in2);
  std::swap(p.a, p.b);
  const std::vector<float> left = runBoth(p);
  for (size_t e = 0; e < right.size(); ++e) {
    ASSERT_EQ(right[e], p.b[e] * p.a[e % 96]) << e;
    ASSERT_EQ(left[e], right[e]) << e;
  }
}

TEST(MeanKernel, AveragesEveryPixelWhateverTheWindowFields) {
  Problem p;
  p.d = layer(nn::LayerKind::Mean);
  p.in = shape(2, 2, 1);
  p.out = shape(1, 1, 1);
  p.a = {1, 2, 3, 4};
  EXPECT_EQ(runBoth(p), std::vector<float>{2.5f});
  Gen g(9);
  p.in = shape(16, 16, 17);
  p.out = shape(1, 1, 17);
  p.a = g.values(count(p.in), false);
  const std::vector<float> zeros = runBoth(p);
  p.d.strideW = p.d.strideH = p.d.kernelH = p.d.kernelW = 16;  // as the square network carries them
  p.d.padMode = 1;
  EXPECT_EQ(runBoth(p), zeros);
}

TEST(ResizeKernel, BilinearHalfPixelRows) {
  for (int c : {1, 5}) {  // scalar and vector-plus-remainder paths
    Problem p;
    p.d = layer(nn::LayerKind::Resize);
    p.d.strideH = 1;  // half-pixel centres
    p.in = shape(3, 1, c);
    p.out = shape(6, 2, c);
    for (float v : {4.0f, 8.0f, 16.0f}) p.a.insert(p.a.end(), size_t(c), v);
    const std::vector<float> out = runBoth(p);
    // Row 0: y = -0.25 on row 0 alone (1.25 * 4 - 0.25 * 4); row 1: 0.75 * 4 + 0.25 * 8;
    // last row: y = 2.25, both rows clamp to the last one.
    const float want[6] = {4.0f, 5.0f, 7.0f, 10.0f, 14.0f, 16.0f};
    for (int oy = 0; oy < 6; ++oy)
      for (int e = 0; e < 2 * c; ++e) EXPECT_EQ(out[size_t(oy * 2 * c + e)], want[oy]) << "c " << c << " row " << oy;
  }
}

TEST(ResizeKernel, NearestFromSevenToFourteenRows) {
  Problem p;
  p.d = layer(nn::LayerKind::Resize);
  p.d.padMode = 1;
  p.d.strideW = p.d.strideH = 1;  // ignored by nearest
  p.in = shape(7, 1, 3);
  p.out = shape(14, 1, 3);
  for (int k = 0; k < 21; ++k) p.a.push_back(float(k / 3));
  const std::vector<float> out = runBoth(p);
  for (int oy = 0; oy < 14; ++oy) EXPECT_EQ(out[size_t(oy * 3 + 2)], float(oy / 2)) << oy;
  EXPECT_EQ(out[13 * 3], 6.0f);
}

TEST(CopyKernels, PadDepthToSpaceReshapeConcat) {
  Gen g(3);
  Problem pad;
  pad.d = layer(nn::LayerKind::Pad);  // 24 -> 28 channels, four zeros behind
  pad.in = shape(3, 2, 24);
  pad.out = shape(3, 2, 28);
  pad.a = g.values(count(pad.in), false);
  const std::vector<float> padded = runBoth(pad);
  for (int px = 0; px < 6; ++px) {
    for (int k = 0; k < 24; ++k) EXPECT_EQ(padded[size_t(px * 28 + k)], pad.a[size_t(px * 24 + k)]);
    for (int k = 24; k < 28; ++k) EXPECT_EQ(bitsOf(padded[size_t(px * 28 + k)]), 0u);
  }

  // Spatial padding before a stride-2 VALID window: one row on top, two columns on the left,
  // the rest of the rows and columns behind, zeros all round.
  pad.d.strideW = 1, pad.d.padMode = 2;
  pad.in = shape(2, 2, 3);
  pad.out = shape(4, 5, 3);
  pad.a = g.values(count(pad.in), false);
  const std::vector<float> framed = runBoth(pad);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      for (int k = 0; k < 3; ++k) {
        const bool inside = y >= 1 && y < 3 && x >= 2 && x < 4;
        const float want = inside ? pad.a[size_t(((y - 1) * 2 + (x - 2)) * 3 + k)] : 0.0f;
        EXPECT_EQ(bitsOf(framed[size_t((y * 5 + x) * 3 + k)]), bitsOf(want)) << y << " " << x << " " << k;
      }

  // DepthToSpace, block 2: input pixel (y, x) channel run (dy·2 + dx)·c .. +c becomes output
  // pixel (2y + dy, 2x + dx).
  Problem d2s;
  d2s.d = layer(nn::LayerKind::DepthToSpace);
  d2s.d.strideW = d2s.d.strideH = 2;
  d2s.in = shape(1, 2, 8);
  d2s.out = shape(2, 4, 2);
  d2s.a = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17};
  EXPECT_EQ(runBoth(d2s), (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13, 4, 5, 6, 7, 14, 15, 16, 17}));

  Problem cat;
  cat.d = layer(nn::LayerKind::Concat);
  cat.d.strideW = 1;
  cat.hasIn2 = true;
  cat.in = shape(1, 512, 1);
  cat.in2 = shape(1, 384, 1);
  cat.out = shape(1, 896, 1);
  cat.a = g.values(512, false);
  cat.b = g.values(384, false);
  const std::vector<float> seq = runBoth(cat);
  EXPECT_EQ(seq[511], cat.a[511]);
  EXPECT_EQ(seq[512], cat.b[0]);
  EXPECT_EQ(seq[895], cat.b[383]);

  cat.d.strideW = 3;  // channels: each pixel's c1 values, then its c2 values
  cat.in = shape(2, 2, 3);
  cat.in2 = shape(2, 2, 2);
  cat.out = shape(2, 2, 5);
  cat.a = {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32};
  cat.b = {-1, -2, -11, -12, -21, -22, -31, -32};
  EXPECT_EQ(runBoth(cat), (std::vector<float>{0, 1, 2, -1, -2, 10, 11, 12, -11, -12, 20, 21, 22, -21, -22, 30,
                                              31, 32, -31, -32}));

  Problem rs;
  rs.d = layer(nn::LayerKind::Reshape);
  rs.in = shape(4, 4, 2);
  rs.out = shape(1, 32, 1);
  rs.a = g.values(32, false);
  EXPECT_EQ(runBoth(rs), rs.a);
  // A larger output keeps its tail as it was (NaN here).
  rs.out = shape(1, 35, 1);
  const std::vector<float> longer = runBoth(rs);
  EXPECT_TRUE(std::equal(rs.a.begin(), rs.a.end(), longer.begin()));
  for (size_t e = 32; e < 35; ++e) EXPECT_TRUE(std::isnan(longer[e]));
}

TEST(TransposeConvKernel, TwoByTwoStrideTwoScattersEachPixel) {
  Gen g(11);
  // Rows of whole groups of input pixels at some levels and not at others (4, 16), and a row
  // with a remainder of single pixels at every level (19).
  for (int iw : {4, 16, 19}) {
    Problem p;
    p.d = layer(nn::LayerKind::TransposeConv2D);
    p.d.kernelH = p.d.kernelW = p.d.strideH = p.d.strideW = 2;
    p.in = shape(3, iw, 16);
    p.out = shape(6, 2 * iw, 1);
    p.a = g.values(count(p.in), false);
    p.w = g.values(64, false);
    p.bias = {0.25f};
    p.what = std::to_string(iw) + " columns";
    const std::vector<float> out = runBoth(p);
    // out[2i+fy][2j+fx] = bias + (sum over c of in[i][j][c] * W[fy][fx][c], summed in order)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < iw; ++j)
        for (int fy = 0; fy < 2; ++fy)
          for (int fx = 0; fx < 2; ++fx) {
            float s = 0.0f;
            for (int c = 0; c < 16; ++c)
              s = s + p.a[size_t((i * iw + j) * 16 + c)] * p.w[size_t((fy * 2 + fx) * 16 + c)];
            EXPECT_EQ(out[size_t((2 * i + fy) * 2 * iw + 2 * j + fx)], s + 0.25f) << p.what;
          }
  }
}

}  // namespace
