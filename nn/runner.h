// A loaded network: one float buffer per tensor, weights converted at load time,
// layers executed in table order on the calling thread. `run` allocates nothing.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nn/isa.h"
#include "nn/kernels.h"
#include "nn/net.h"
#include "nn/page_block.h"

namespace nn {

// Floats inside one of the runner's page blocks: a fixed address and length.
struct TensorBuffer {
  float* ptr = nullptr;
  size_t count = 0;

  float* data() const { return ptr; }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  float* begin() const { return ptr; }
  float* end() const { return ptr + count; }
  float& operator[](size_t i) const { return ptr[i]; }
};

struct Layer {
  LayerDesc desc;
  // In the runner's weight block; empty for layers without weights.
  TensorBuffer weights;  // Conv2D re-laid as (ky, kx, in, out), out fastest
  TensorBuffer bias;
};

// An output of a loaded network: the descriptor's name for it and its tensor.
struct RunnerOutput {
  std::string name;
  int32_t tensor = 0;
};

// What a loaded runner holds, in bytes: every tensor's buffer, and the weights and biases
// converted to floats (each run padded to 64 bytes).
struct RunnerMemory {
  size_t tensorBytes = 0;
  size_t weightBytes = 0;
};

class Runner {
 public:
  bool load(const NetDesc& net);
  bool loaded() const { return !layers.empty(); }
  float* input() { return buffers[inputIndex].data(); }
  const float* output() const { return buffers[outputIndex].data(); }
  const float* output2() const { return buffers[secondOutputIndex].data(); }
  // Every output the descriptor lists (outputs[0] is `output`, outputs[1] `output2` when there
  // are two or more); by name, the output's buffer or null when the network has none of it.
  const float* output(const char* name) const;
  int32_t outputTensor(const char* name) const;  // -1 when there is none of that name
  RunnerMemory memory() const { return {tensorBlock.size(), weightBlock.size()}; }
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

  // Set by the owner to ask for a stop: `run` then gives up between two layers, and
  // `load` between two of its steps (it returns false and leaves the runner as it
  // was), so a thread that owns a runner can be joined within about one layer.
  const std::atomic<bool>* stopFlag = nullptr;
  bool stopRequested() const { return stopFlag && stopFlag->load(std::memory_order_relaxed); }
  // Test seam, empty in the product: called by `run` before each step with the index of
  // its first layer (a layer fused into the one before it has no step of its own).
  std::function<void(size_t)> beforeLayer;

  std::vector<TensorDesc> shapes;
  // Every tensor in one block of pages, 64-byte aligned, so that destroying or
  // reloading the runner hands the memory back to the system.
  std::vector<TensorBuffer> buffers;
  PageBlock tensorBlock;
  std::vector<Layer> layers;
  PageBlock weightBlock;  // every layer's weights and bias, converted at load
  int32_t inputIndex = 0;
  int32_t outputIndex = 0;
  int32_t secondOutputIndex = 0;
  std::vector<RunnerOutput> outputs;

 private:
  struct Loading;
  void placeTensors(const NetDesc& net, Loading& l);
  bool convertLayers(const NetDesc& net, Loading& l);
  // Runs layer `index` for `run`; when the next layer is an activation of its output alone or
  // an Add of it and one more whole tensor (and the one after that an activation of the sum),
  // the vectorised kernel writes all those tensors in one pass. Returns the number of layers
  // done.
  size_t runStep(size_t index);
  KernelArgs argsFor(size_t index);

  Isa isa_ = bestIsa();
};

}  // namespace nn
