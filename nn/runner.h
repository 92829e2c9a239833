// A loaded network: one float buffer per tensor, weights converted at load time,
// layers executed in table order on the calling thread. `run` allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/isa.h"
#include "nn/kernels.h"
#include "nn/net.h"

namespace nn {

struct Layer {
  LayerDesc desc;
  std::vector<float> weights;  // Conv2D re-laid as (ky, kx, in, out), out fastest
  std::vector<float> bias;
};

class Runner {
 public:
  bool load(const NetDesc& net);
  bool loaded() const { return !layers.empty(); }
  float* input() { return buffers[inputIndex].data(); }
  const float* output() const { return buffers[outputIndex].data(); }
  const float* output2() const { return buffers[secondOutputIndex].data(); }
  float* tensor(int32_t index) { return buffers[index].data(); }
  const TensorDesc& shape(int32_t index) const { return shapes[index]; }
  void run();
  // Runs layer `index` alone, with the vectorised kernel of the runner's level or with the
  // scalar reference (tests and benchmarks); `run` gives the bits of this for every layer in
  // order.
  void runLayer(size_t index, bool reference = false);
  // The instruction-set level of the kernels: the widest this CPU supports unless forced
  // (tests, benchmarks, nn-run). Every level gives the same bits. Returns false and keeps the
  // current level when the CPU lacks `level`.
  bool setIsa(Isa level);
  Isa isa() const { return isa_; }

  std::vector<TensorDesc> shapes;
  std::vector<std::vector<float>> buffers;
  std::vector<Layer> layers;
  int32_t inputIndex = 0;
  int32_t outputIndex = 0;
  int32_t secondOutputIndex = 0;

 private:
  // Runs layer `index` for `run`; when the next layer is an activation of its output alone or
  // an Add of it and one more whole tensor (and the one after that an activation of the sum),
  // the vectorised kernel writes all those tensors in one pass. Returns the number of layers
  // done.
  size_t runStep(size_t index);
  KernelArgs argsFor(size_t index);

  Isa isa_ = bestIsa();
};

}  // namespace nn
