// nn::Runner::load on corrupted copies of the embedded network tables.
//
// The loader's contract: tensor numbers and weight offsets are trusted (the tables
// are constant data), while sizes are checked: a negative count, a negative tensor
// or channel size, or a kernel too large for its 32-bit count must leave by a
// standard exception, never as a crash or undefined behaviour. So each input edits
// a copy of a real descriptor (shapes, layer fields, weights, counts) and then
// puts back what the contract trusts (an index outside the tensor table, a weight
// run outside the weight array) before loading. A load that succeeds must have
// built exactly what the tables say; one that throws must leave the runner empty.
// Loads that would really allocate more than the fuzzer's memory budget are skipped
// (under AddressSanitizer an allocation failure aborts instead of throwing). `run`
// trusts every shape relation of the layers, so only a network whose structure is
// untouched is run: the square one, with edited weight values (see the end).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "nn/net.h"
#include "nn/runner.h"

namespace {

constexpr int64_t kMaxBlock = int64_t{64} << 20;    // floats in one allocation
constexpr int64_t kMaxTotal = int64_t{128} << 20;   // floats in all allocations of one load
const int64_t kVectorMax = std::vector<float>().max_size() > uint64_t(INT64_MAX)
                               ? INT64_MAX
                               : int64_t(std::vector<float>().max_size());

struct Tables {
  std::vector<nn::TensorDesc> tensors;
  std::vector<nn::LayerDesc> layers;
  std::vector<uint16_t> weights;
  nn::NetDesc net{};
};

// Values that sit on the checks' borders.
int32_t pickInt(FuzzedDataProvider& in) {
  static const int32_t kValues[] = {0, 1, -1, 2, 3, 16, 255, 256, 65535, 65536, 46340, 46341,
                                    INT32_MAX, INT32_MIN, INT32_MAX / 2, -65536};
  if (in.ConsumeBool()) return in.PickValueInArray(kValues);
  return in.ConsumeIntegral<int32_t>();
}

int32_t& tensorField(nn::TensorDesc& t, int f) {
  switch (f) {
    case 0: return t.n;
    case 1: return t.h;
    case 2: return t.w;
    default: return t.c;
  }
}

int32_t& layerField(nn::LayerDesc& l, int f) {
  int32_t* fields[12] = {&l.kind,     &l.input,   &l.input2,       &l.output,     &l.strideW, &l.strideH,
                         &l.padMode,  &l.act,     &l.weightOffset, &l.biasOffset, &l.kernelH, &l.kernelW};
  return *fields[f];
}

bool weighted(int32_t kind) {
  return kind == nn::LayerKind::Conv2D || kind == nn::LayerKind::DepthwiseConv2D || kind == nn::LayerKind::TransposeConv2D;
}

// a * b in 64 bits, false when it does not fit: the loader refuses such a size.
bool mul(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }

enum class Plan { Load, Skip };

// Walks the tables in the loader's order: repairs what the loader trusts, and
// tells whether loading stays within the memory budget and defined arithmetic.
Plan prepare(Tables& t) {
  const int32_t tensorCount = t.net.tensorCount, layerCount = t.net.layerCount;
  if (tensorCount < 0) return Plan::Load;  // refused before anything is read
  int64_t total = 0;
  auto allocate = [&](int64_t floats) {
    if (floats > kMaxBlock) return false;
    total += floats;
    return total <= kMaxTotal;
  };
  for (const nn::TensorDesc& s : t.tensors) {
    int64_t count = 0;
    if (!mul(s.n, s.h, &count) || !mul(count, s.w, &count) || !mul(count, s.c, &count)) return Plan::Load;
    if (count < 0 || count > kVectorMax) return Plan::Load;  // refused by an exception
    if (!allocate(count)) return Plan::Skip;
  }
  if (layerCount < 0) return Plan::Load;
  if (!allocate(int64_t(layerCount) * int64_t(sizeof(nn::Layer) / sizeof(float)))) return Plan::Skip;
  for (nn::LayerDesc& d : t.layers) {
    if (!weighted(d.kind)) continue;
    // Tensor numbers are trusted: a layer that names a tensor outside the table
    // is no layer the tables can hold.
    if (d.input < 0 || d.input >= tensorCount || d.output < 0 || d.output >= tensorCount) {
      d.kind = nn::LayerKind::None;
      continue;
    }
    const int64_t in = t.tensors[size_t(d.input)].c, outC = t.tensors[size_t(d.output)].c;
    int64_t count = 0, taps = 0;
    if (!mul(d.kernelH, outC, &count) || !mul(count, d.kernelW, &count) ||
        !mul(count, d.kind == nn::LayerKind::DepthwiseConv2D ? 1 : in, &count))
      return Plan::Load;  // refused by an exception
    if (count < 0 || count > INT32_MAX) return Plan::Load;  // refused by an exception
    // The weight run is trusted to lie inside the weight array.
    if (d.weightOffset < 0 || int64_t(d.weightOffset) + count > int64_t(t.weights.size())) {
      d.kind = nn::LayerKind::None;
      continue;
    }
    if (!allocate(count * (d.kind == nn::LayerKind::Conv2D ? 2 : 1))) return Plan::Skip;
    if (d.kind == nn::LayerKind::Conv2D && (!mul(d.kernelH, d.kernelW, &taps) || !mul(taps, in, &taps))) return Plan::Load;
    if (outC < 0) return Plan::Load;  // refused by an exception
    if (d.biasOffset >= 0 && int64_t(d.biasOffset) + outC > int64_t(t.weights.size())) d.biasOffset = -1;
    if (!allocate(outC)) return Plan::Skip;
  }
  return Plan::Load;
}

const nn::NetDesc* const kNets[] = {&nn::kSegNetSquare, &nn::kSegNetLandscape, &nn::kFaceNet};

// A copy of a real network with rows and columns divided by 4, so a load stays cheap.
Tables copyOf(const nn::NetDesc& net) {
  Tables t;
  t.tensors.assign(net.tensors, net.tensors + net.tensorCount);
  for (nn::TensorDesc& s : t.tensors) {
    s.h = (s.h + 3) / 4;
    s.w = (s.w + 3) / 4;
  }
  t.layers.assign(net.layers, net.layers + net.layerCount);
  t.weights.assign(net.weights, net.weights + net.weightCount);
  t.net = net;
  return t;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Equal, or both NaN: an edited weight can be a NaN half, which stays a NaN.
bool sameValue(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const nn::NetDesc* base = in.PickValueInArray(kNets);
  const int inputKind = in.ConsumeIntegralInRange<int>(0, 3);
  Tables t = copyOf(*base);
  bool weightsOnly = true;  // no edit but weight values
  int32_t tensorCount = int32_t(t.tensors.size()), layerCount = int32_t(t.layers.size());

  for (int edit = 0; edit < 64 && in.remaining_bytes() > 0; ++edit) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1: {
        nn::TensorDesc& s = t.tensors[in.ConsumeIntegralInRange<size_t>(0, t.tensors.size() - 1)];
        tensorField(s, in.ConsumeIntegralInRange<int>(0, 3)) = pickInt(in);
        break;
      }
      case 2:
      case 3: {
        nn::LayerDesc& l = t.layers[in.ConsumeIntegralInRange<size_t>(0, t.layers.size() - 1)];
        const int f = in.ConsumeIntegralInRange<int>(0, 11);
        layerField(l, f) = f == 0 && in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-1, nn::kKindCount) : pickInt(in);
        break;
      }
      case 4:
        t.weights[in.ConsumeIntegralInRange<size_t>(0, t.weights.size() - 1)] = in.ConsumeIntegral<uint16_t>();
        continue;
      case 5: {
        int32_t* header[4] = {&t.net.inputIndex, &t.net.outputIndex, &t.net.secondOutputIndex, &t.net.outputCount};
        *header[in.ConsumeIntegralInRange<int>(0, 3)] = pickInt(in);
        t.net.outputs = nullptr;  // the output list is trusted to hold outputCount entries
        break;
      }
      case 6:  // fewer, more or a negative number of tensors (the table grows with zero shapes)
        tensorCount = in.ConsumeIntegralInRange<int32_t>(-3, int32_t(t.tensors.size()) + 3);
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) tensorCount = INT32_MIN;
        break;
      default:
        layerCount = in.ConsumeIntegralInRange<int32_t>(-3, int32_t(t.layers.size()) + 3);
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) layerCount = INT32_MIN;
        break;
    }
    weightsOnly = false;
  }
  if (tensorCount >= 0) t.tensors.resize(size_t(tensorCount), nn::TensorDesc{1, 1, 1, 1});
  if (layerCount >= 0) t.layers.resize(size_t(layerCount), nn::LayerDesc{});
  t.net.tensors = t.tensors.data();
  t.net.tensorCount = tensorCount;
  t.net.layers = t.layers.data();
  t.net.layerCount = layerCount;
  t.net.weights = t.weights.data();
  t.net.weightCount = int32_t(t.weights.size());
  if (prepare(t) == Plan::Skip) return -1;  // not added to the corpus

  nn::Runner runner;
  try {
    check(runner.load(t.net));
  } catch (const std::length_error&) {
    check(!runner.loaded() && runner.shapes.empty() && runner.buffers.empty());
    return 0;
  } catch (const std::bad_alloc&) {
    check(!runner.loaded() && runner.shapes.empty() && runner.buffers.empty());
    return 0;
  }

  // Loaded: exactly what the tables say.
  check(runner.shapes.size() == size_t(tensorCount) && runner.buffers.size() == size_t(tensorCount));
  for (size_t i = 0; i < runner.shapes.size(); ++i) {
    const nn::TensorDesc& s = runner.shapes[i];
    check(s.n == t.tensors[i].n && s.h == t.tensors[i].h && s.w == t.tensors[i].w && s.c == t.tensors[i].c);
    check(int64_t(runner.buffers[i].size()) == int64_t(s.n) * s.h * s.w * s.c);
    const nn::TensorBuffer& b = runner.buffers[i];
    if (b.size() > 0) check(b[0] == 0.0f && b[b.size() - 1] == 0.0f);
  }
  check(runner.layers.size() == size_t(layerCount));
  for (size_t i = 0; i < runner.layers.size(); ++i) {
    const nn::Layer& l = runner.layers[i];
    const nn::LayerDesc& d = t.layers[i];
    check(l.desc.kind == d.kind && l.desc.weightOffset == d.weightOffset && l.desc.kernelW == d.kernelW);
    if (!weighted(d.kind)) {
      check(l.weights.empty() && l.bias.empty());
      continue;
    }
    const int64_t in = t.tensors[size_t(d.input)].c, outC = t.tensors[size_t(d.output)].c;
    check(int64_t(l.weights.size()) == int64_t(d.kernelH) * outC * d.kernelW * (d.kind == nn::LayerKind::DepthwiseConv2D ? 1 : in));
    check(int64_t(l.bias.size()) == outC);
    if (d.biasOffset >= 0 && outC > 0) check(sameValue(l.bias[0], nn::halfToFloat(t.weights[size_t(d.biasOffset)])));
  }
  check(runner.inputIndex == t.net.inputIndex && runner.outputIndex == t.net.outputIndex);
  check(runner.secondOutputIndex == (t.net.outputCount >= 2 ? t.net.secondOutputIndex : t.net.outputIndex));

  // The square network keeps consistent shapes at a quarter of the size; when only
  // its weight values changed, it is run too (on zeros, a ramp, a NaN or huge
  // values): any half value, infinities and NaNs included, must pass the kernels
  // without undefined behaviour, and the output is a probability or NaN.
  if (weightsOnly && base == &nn::kSegNetSquare) {
    float* x = runner.input();
    const size_t n = runner.buffers[size_t(runner.inputIndex)].size();
    for (size_t i = 0; i < n; ++i) {
      switch (inputKind) {
        case 0: x[i] = 0.0f; break;
        case 1: x[i] = float(i % 97) / 48.0f - 1.0f; break;
        case 2: x[i] = i == n / 2 ? std::numeric_limits<float>::quiet_NaN() : 0.5f; break;
        default: x[i] = i % 2 ? 3e38f : -3e38f; break;
      }
    }
    runner.run();
    const nn::TensorBuffer& out = runner.buffers[size_t(runner.outputIndex)];
    for (float v : out) check(!(v < 0.0f) && !(v > 1.0f));
  }
  return 0;
}
