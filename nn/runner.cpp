#include "nn/runner.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "nn/kernels.h"

namespace nn {

namespace {

bool hasWeights(const LayerDesc& d) {
  return d.kind == LayerKind::Conv2D || d.kind == LayerKind::DepthwiseConv2D || d.kind == LayerKind::TransposeConv2D;
}

// A size formed from table fields; one that does not fit in 64 bits is as impossible
// as a negative one and refused the same way, never left to overflow.
int64_t sizeProduct(std::initializer_list<int64_t> factors) {
  int64_t p = 1;
  for (int64_t f : factors)
    if (__builtin_mul_overflow(p, f, &p)) throw std::length_error("nn::Runner::load: size overflows");
  return p;
}

// Runs of floats laid out one after another in one block, each starting on a 64-byte line.
class BlockLayout {
 public:
  explicit BlockLayout(const char* what) : what_(what) {}
  size_t place(int64_t count) {
    if (count < 0 || uint64_t(count) > (SIZE_MAX / sizeof(float) - total_) / 2) throw std::length_error(what_);
    const size_t at = total_;
    total_ += (size_t(count) + kAlignFloats - 1) / kAlignFloats * kAlignFloats;
    return at;
  }
  size_t bytes() const { return total_ * sizeof(float); }

 private:
  static constexpr size_t kAlignFloats = 16;  // 64 bytes: a cache line, the widest vector
  const char* what_;
  size_t total_ = 0;
};

// Weights of a layer as its kind counts them (the bias not included).
int64_t kernelCount(const LayerDesc& d, const std::vector<TensorDesc>& shapes) {
  const int32_t in = shapes[size_t(d.input)].c;
  const int32_t outC = shapes[size_t(d.output)].c;
  const int64_t count = sizeProduct({d.kernelH, outC, d.kernelW, d.kind == LayerKind::DepthwiseConv2D ? 1 : in});
  if (count < 0 || count > INT32_MAX) throw std::length_error("nn::Runner::load: bad kernel size");
  if (outC < 0) throw std::length_error("nn::Runner::load: negative channel count");
  return count;
}

// The layer's kernel and bias from the halves, the Conv2D kernel re-laid from the stored
// (o, ky, kx, i) to (ky, kx, i, o) so that the inner loop runs over output channels.
void convertWeights(const NetDesc& net, const LayerDesc& d, int64_t count, int32_t outC, float* weights,
                    float* bias) {
  const uint16_t* stored = net.weights + d.weightOffset;
  if (d.kind == LayerKind::Conv2D) {
    const int64_t taps = count / std::max<int32_t>(outC, 1);
    for (int64_t o = 0; o < outC; ++o)
      for (int64_t t = 0; t < taps; ++t) weights[t * outC + o] = halfToFloat(stored[o * taps + t]);
  } else {
    for (int64_t k = 0; k < count; ++k) weights[k] = halfToFloat(stored[k]);
  }
  if (d.biasOffset >= 0) {  // otherwise the block's zero fill
    for (int32_t o = 0; o < outC; ++o) bias[o] = halfToFloat(net.weights[d.biasOffset + o]);
  }
}

// The nonzero weights of a 1x1 stride-1 convolution worth holding sparse: at most half of its
// weights, and no bias of −0 (then a partial sum is never −0, and skipping a ±0 term leaves
// every sum as it was); otherwise -1.
int64_t sparseCount(const NetDesc& net, const LayerDesc& d, int64_t count, int32_t outC) {
  if (d.kind != LayerKind::Conv2D || d.kernelH != 1 || d.kernelW != 1 || d.strideH != 1 || d.strideW != 1 ||
      count < 1)
    return -1;
  const uint16_t* stored = net.weights + d.weightOffset;
  int64_t nonzero = 0;
  for (int64_t k = 0; k < count; ++k) nonzero += (stored[k] & 0x7fffu) != 0;
  if (2 * nonzero > count) return -1;
  for (int32_t o = 0; d.biasOffset >= 0 && o < outC; ++o)
    if (net.weights[d.biasOffset + o] == 0x8000u) return -1;
  return nonzero;
}

// Whether a sparse 1x1 kernel is faster than the dense one at a level, from measurements of each
// of the pose detector's layers within whole runs: the sparse kernel turns its tiles channel by
// channel and back, which pays where the dense kernel is slower (narrower vectors) or each output
// has enough nonzero weights (wide inputs) to share that cost.
bool sparseWorth(Isa level, int32_t in) {
  switch (level) {
    case Isa::Sse2:
      return true;
    case Isa::Avx2:
      return in >= 80;
    default:
      return in >= 64;
  }
}

// The nonzero weights by output channel from the stored (o, i) kernel: values, the range of
// each output channel (outC + 1 starts) and the input channel of each value.
void convertSparse(const NetDesc& net, const LayerDesc& d, int32_t in, int32_t outC, float* values,
                   int32_t* start, int32_t* index) {
  const uint16_t* stored = net.weights + d.weightOffset;
  int32_t j = 0;
  start[0] = 0;
  for (int32_t o = 0; o < outC; ++o) {
    for (int32_t i = 0; i < in; ++i) {
      const uint16_t h = stored[int64_t(o) * in + i];
      if ((h & 0x7fffu) == 0) continue;
      values[j] = halfToFloat(h);
      index[j++] = i;
    }
    start[o + 1] = j;
  }
}

std::vector<RunnerOutput> outputsOf(const NetDesc& net) {
  std::vector<RunnerOutput> list;
  if (net.outputs) {
    for (int32_t k = 0; k < net.outputCount; ++k) list.push_back({net.outputs[k].name, net.outputs[k].tensor});
  } else {
    list.push_back({"", net.outputIndex});
    if (net.outputCount >= 2) list.push_back({"", net.secondOutputIndex});
  }
  return list;
}

}  // namespace

// Built aside and swapped in at the end, so a failed or stopped load leaves the runner as it
// was.
struct Runner::Loading {
  std::vector<TensorDesc> shapes;
  std::vector<TensorBuffer> buffers;
  PageBlock tensorBlock;
  std::vector<Layer> layers;
  PageBlock weightBlock;
  PageBlock scratchBlock;
};

// Every tensor's buffer in one zero-filled block of pages.
void Runner::placeTensors(const NetDesc& net, Loading& l) {
  if (net.tensorCount < 0) throw std::length_error("nn::Runner::load: negative tensor count");
  l.shapes.assign(net.tensors, net.tensors + net.tensorCount);
  l.buffers.resize(l.shapes.size());
  std::vector<size_t> offsets(l.shapes.size());
  BlockLayout layout("nn::Runner::load: tensors too large");
  for (size_t t = 0; t < l.shapes.size(); ++t) {
    const TensorDesc& s = l.shapes[t];
    const int64_t count = sizeProduct({s.n, s.h, s.w, s.c});
    if (count < 0) throw std::length_error("nn::Runner::load: negative tensor size");
    l.buffers[t].count = size_t(count);
    offsets[t] = layout.place(count);
  }
  if (stopRequested()) return;
  PageBlock(layout.bytes()).swap(l.tensorBlock);
  float* base = static_cast<float*>(l.tensorBlock.data());
  for (size_t t = 0; t < l.buffers.size(); ++t) l.buffers[t].ptr = base + offsets[t];
}

// Weights and biases, converted to floats, go into one block of pages of their own, placed
// first and filled after: like the tensors, they then go back to the system with the runner,
// where a worker thread's heap would keep them. False when asked to stop.
// A sparse layer's runs (values, starts, input channels; KernelArgs::sparseStart) are ints
// and floats of the same size in the same block.
bool Runner::convertLayers(const NetDesc& net, Loading& l) {
  const size_t n = size_t(net.layerCount);
  std::vector<size_t> weightAt(n), biasAt(n), startAt(n), indexAt(n);
  std::vector<int64_t> nonzero(n, -1);
  BlockLayout layout("nn::Runner::load: weights too large");
  size_t scratch = 0;
  for (size_t i = 0; i < n; ++i) {
    const LayerDesc& d = net.layers[i];
    if (!hasWeights(d)) continue;
    const int64_t count = kernelCount(d, l.shapes);
    const int32_t in = l.shapes[size_t(d.input)].c, outC = l.shapes[size_t(d.output)].c;
    if (sparseKernels && sparseWorth(isa_, in)) nonzero[i] = sparseCount(net, d, count, outC);
    weightAt[i] = layout.place(nonzero[i] >= 0 ? nonzero[i] : count);
    biasAt[i] = layout.place(outC);
    if (nonzero[i] < 0) continue;
    startAt[i] = layout.place(int64_t(outC) + 1);
    indexAt[i] = layout.place(nonzero[i]);
    scratch = std::max(scratch, sparseScratchFloats(in, outC));
  }
  if (stopRequested()) return false;
  PageBlock(layout.bytes()).swap(l.weightBlock);  // zero-filled: a missing bias is zero
  PageBlock(scratch * sizeof(float)).swap(l.scratchBlock);
  float* const base = static_cast<float*>(l.weightBlock.data());
  l.layers.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (stopRequested()) return false;
    Layer layer;
    layer.desc = net.layers[i];
    if (hasWeights(layer.desc)) {
      const int64_t count = kernelCount(layer.desc, l.shapes);
      const int32_t in = l.shapes[size_t(layer.desc.input)].c, outC = l.shapes[size_t(layer.desc.output)].c;
      float* const weights = base + weightAt[i];
      if (nonzero[i] >= 0) {
        int32_t* const start = reinterpret_cast<int32_t*>(base + startAt[i]);
        int32_t* const index = reinterpret_cast<int32_t*>(base + indexAt[i]);
        convertSparse(net, layer.desc, in, outC, weights, start, index);
        convertWeights(net, layer.desc, 0, outC, weights, base + biasAt[i]);  // the bias alone
        layer.sparseStart = start;
        layer.sparseIndex = index;
      } else {
        convertWeights(net, layer.desc, count, outC, weights, base + biasAt[i]);
      }
      layer.weights = TensorBuffer{weights, size_t(nonzero[i] >= 0 ? nonzero[i] : count)};
      layer.bias = TensorBuffer{base + biasAt[i], size_t(outC)};
    }
    l.layers.push_back(layer);
  }
  return true;
}

bool Runner::load(const NetDesc& net) {
  Loading l;
  placeTensors(net, l);
  if (stopRequested()) return false;
  if (net.layerCount < 0) throw std::length_error("nn::Runner::load: negative layer count");
  if (!convertLayers(net, l)) return false;
  std::vector<RunnerOutput> outs = outputsOf(net);
  layers.clear();
  buffers.clear();
  shapes.swap(l.shapes);
  buffers.swap(l.buffers);
  tensorBlock.swap(l.tensorBlock);
  weightBlock.swap(l.weightBlock);
  scratchBlock.swap(l.scratchBlock);
  layers.swap(l.layers);
  outputs.swap(outs);
  inputIndex = net.inputIndex;
  outputIndex = net.outputIndex;
  secondOutputIndex = net.outputCount >= 2 ? net.secondOutputIndex : net.outputIndex;
  return true;
}

int32_t Runner::outputTensor(const char* name) const {
  for (const RunnerOutput& o : outputs)
    if (o.name == name) return o.tensor;
  return -1;
}

const float* Runner::output(const char* name) const {
  const int32_t t = outputTensor(name);
  return t < 0 ? nullptr : buffers[size_t(t)].data();
}

void Runner::run() {
  // A stop request is looked at between steps (a layer with any layers fused into it).
  for (size_t i = 0; i < layers.size();) {
    if (beforeLayer) beforeLayer(i);
    if (stopRequested()) return;
    i += runStep(i);
  }
}

KernelArgs Runner::argsFor(size_t index) {
  const Layer& layer = layers[index];
  const LayerDesc& d = layer.desc;
  KernelArgs a{};
  a.desc = &d;
  a.in = buffers[size_t(d.input)].data();
  a.inShape = shapes[size_t(d.input)];
  if (d.input2 >= 0) {
    a.in2 = buffers[size_t(d.input2)].data();
    a.in2Shape = shapes[size_t(d.input2)];
  }
  a.out = buffers[size_t(d.output)].data();
  a.outShape = shapes[size_t(d.output)];
  a.weights = layer.weights.data();
  a.bias = layer.bias.data();
  if (layer.sparseStart) {
    a.sparseStart = layer.sparseStart;
    a.sparseIndex = layer.sparseIndex;
    a.scratch = static_cast<float*>(scratchBlock.data());
  }
  return a;
}

void Runner::runLayer(size_t index, bool reference) {
  const KernelEntry* k = kernelFor(layers[index].desc.kind);
  if (!k) return;
  (reference ? k->reference : k->at(isa_))(argsFor(index));
}

size_t Runner::runStep(size_t index) {
  const LayerDesc& d = layers[index].desc;
  if (!takesPost(d.kind)) {
    runLayer(index);
    return 1;
  }
  // A following layer rides along when it reads this layer's output (and at most one other
  // tensor, whole) and writes a tensor of the same size that none of the layers involved reads.
  const size_t count = elementCount(shapes[size_t(d.output)]);
  auto writesFresh = [&](const LayerDesc& n) {
    return n.output != d.output && n.output != d.input && n.output != d.input2 &&
           elementCount(shapes[size_t(n.output)]) == count;
  };
  KernelArgs a = argsFor(index);
  size_t done = 1;
  if (index + 1 < layers.size()) {
    const LayerDesc& n1 = layers[index + 1].desc;
    if (isPostKind(n1.kind) && n1.input == d.output && writesFresh(n1)) {
      a.post = buffers[size_t(n1.output)].data();
      a.postKind = n1.kind;
      done = 2;
    } else if (n1.kind == LayerKind::Add && (n1.input == d.output) != (n1.input2 == d.output) && writesFresh(n1)) {
      const int32_t other = n1.input == d.output ? n1.input2 : n1.input;
      if (other >= 0 && other != n1.output && elementCount(shapes[size_t(other)]) == count) {
        a.post = buffers[size_t(n1.output)].data();
        a.postKind = LayerKind::Add;
        a.other = buffers[size_t(other)].data();
        a.otherFirst = n1.input == other;
        a.postAct = n1.act;
        done = 2;
        if (index + 2 < layers.size()) {
          const LayerDesc& n2 = layers[index + 2].desc;
          if (isPostKind(n2.kind) && n2.input == n1.output && writesFresh(n2) && n2.output != n1.output &&
              n2.output != other) {
            a.post2 = buffers[size_t(n2.output)].data();
            a.post2Kind = n2.kind;
            done = 3;
          }
        }
      }
    }
  }
  kKernels[d.kind].at(isa_)(a);
  return done;
}

bool Runner::setIsa(Isa level) {
  if (!isaSupported(level)) return false;
  isa_ = level;
  return true;
}

}  // namespace nn
