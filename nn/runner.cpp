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

}  // namespace

bool Runner::load(const NetDesc& net) {
  // Built aside and swapped in at the end, so a failed or stopped load leaves the
  // runner as it was.
  if (net.tensorCount < 0) throw std::length_error("nn::Runner::load: negative tensor count");
  std::vector<TensorDesc> shapes(net.tensors, net.tensors + net.tensorCount);
  std::vector<TensorBuffer> buffers(shapes.size());
  std::vector<size_t> offsets(shapes.size());
  constexpr size_t kAlignFloats = 16;  // 64 bytes: a cache line, the widest vector
  size_t total = 0;
  for (size_t t = 0; t < shapes.size(); ++t) {
    const TensorDesc& s = shapes[t];
    const int64_t count = sizeProduct({s.n, s.h, s.w, s.c});
    if (count < 0) throw std::length_error("nn::Runner::load: negative tensor size");
    if (uint64_t(count) > (SIZE_MAX / sizeof(float) - total) / 2) {
      throw std::length_error("nn::Runner::load: tensors too large");
    }
    buffers[t].count = size_t(count);
    offsets[t] = total;
    total += (size_t(count) + kAlignFloats - 1) / kAlignFloats * kAlignFloats;
  }
  if (stopRequested()) return false;
  PageBlock block(total * sizeof(float));  // zero-filled
  float* base = static_cast<float*>(block.data());
  for (size_t t = 0; t < buffers.size(); ++t) buffers[t].ptr = base + offsets[t];
  std::vector<Layer> layers;
  layers.reserve(size_t(net.layerCount));
  // Weights and biases, converted to floats, go into one block of pages of their
  // own, placed first and filled after: like the tensors, they then go back to the
  // system with the runner, where a worker thread's heap would keep them.
  std::vector<size_t> weightAt(size_t(net.layerCount)), biasAt(size_t(net.layerCount));
  size_t weightTotal = 0;
  const auto place = [&weightTotal](int64_t count) {
    if (uint64_t(count) > (SIZE_MAX / sizeof(float) - weightTotal) / 2) {
      throw std::length_error("nn::Runner::load: weights too large");
    }
    const size_t at = weightTotal;
    weightTotal += (size_t(count) + kAlignFloats - 1) / kAlignFloats * kAlignFloats;
    return at;
  };
  for (int32_t i = 0; i < net.layerCount; ++i) {
    if (stopRequested()) return false;
    const LayerDesc& d = net.layers[i];
    if (!hasWeights(d)) continue;
    const int32_t in = shapes[size_t(d.input)].c;
    const int32_t outC = shapes[size_t(d.output)].c;
    const int64_t count = sizeProduct({d.kernelH, outC, d.kernelW, d.kind == LayerKind::DepthwiseConv2D ? 1 : in});
    if (count < 0 || count > INT32_MAX) throw std::length_error("nn::Runner::load: bad kernel size");
    if (outC < 0) throw std::length_error("nn::Runner::load: negative channel count");
    weightAt[size_t(i)] = place(count);
    biasAt[size_t(i)] = place(outC);
  }
  if (stopRequested()) return false;
  PageBlock weightBlock(weightTotal * sizeof(float));  // zero-filled: a missing bias is zero
  float* const weightBase = static_cast<float*>(weightBlock.data());
  for (int32_t i = 0; i < net.layerCount; ++i) {
    if (stopRequested()) return false;
    Layer layer;
    layer.desc = net.layers[i];
    const LayerDesc& d = layer.desc;
    if (hasWeights(d)) {
      const int32_t in = shapes[size_t(d.input)].c;
      const int32_t outC = shapes[size_t(d.output)].c;
      const int64_t count = sizeProduct({d.kernelH, outC, d.kernelW, d.kind == LayerKind::DepthwiseConv2D ? 1 : in});
      float* weights = weightBase + weightAt[size_t(i)];
      float* bias = weightBase + biasAt[size_t(i)];
      const uint16_t* stored = net.weights + d.weightOffset;
      if (d.kind == LayerKind::Conv2D) {
        // Stored (o, ky, kx, i); held (ky, kx, i, o) so the inner loop runs over output channels.
        const int64_t taps = count / std::max<int64_t>(outC, 1);
        for (int64_t o = 0; o < outC; ++o)
          for (int64_t t = 0; t < taps; ++t) weights[t * outC + o] = halfToFloat(stored[o * taps + t]);
      } else {
        for (int64_t k = 0; k < count; ++k) weights[k] = halfToFloat(stored[k]);
      }
      if (d.biasOffset >= 0) {
        for (int32_t o = 0; o < outC; ++o) bias[o] = halfToFloat(net.weights[d.biasOffset + o]);
      }
      layer.weights = TensorBuffer{weights, size_t(count)};
      layer.bias = TensorBuffer{bias, size_t(outC)};
    }
    layers.push_back(layer);
  }
  this->layers.clear();
  this->buffers.clear();
  this->shapes.swap(shapes);
  this->buffers.swap(buffers);
  this->tensorBlock.swap(block);
  this->weightBlock.swap(weightBlock);
  this->layers.swap(layers);
  inputIndex = net.inputIndex;
  outputIndex = net.outputIndex;
  secondOutputIndex = net.outputCount >= 2 ? net.secondOutputIndex : net.outputIndex;
  return true;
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
