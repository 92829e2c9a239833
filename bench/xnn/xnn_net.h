// One of the engine's embedded networks (nn::NetDesc) run by XNNPACK: every layer of the table
// mapped to XNNPACK's subgraph nodes, with the binary16 weights widened to float. Concatenation
// has no subgraph node in the XNNPACK of Debian 12 (a 2022 snapshot), so the layer list is cut
// into steps: runs of layers that become one XNNPACK runtime each, and concatenations done by
// XNNPACK's strided copy operator between them. A tensor that crosses from one step to another
// lives in a buffer of this object; everything else is XNNPACK's. No thread pool: everything
// runs on the calling thread.
#pragma once
#include <xnnpack.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nn/net.h"

namespace xnn_bench {

// A half-open range of layer indices.
using LayerRange = std::pair<size_t, size_t>;

class XnnNet {
 public:
  XnnNet() = default;
  XnnNet(const XnnNet&) = delete;
  XnnNet& operator=(const XnnNet&) = delete;
  ~XnnNet();

  // Maps `net` with one step per range of `groups` (which must cover the layers in order), or
  // with steps cut only where a concatenation needs one when `groups` is empty. `runtimeFlags`
  // go to xnn_create_runtime_v2 (e.g. XNN_FLAG_SPARSE_INFERENCE). Returns false with `error`
  // naming the layer XNNPACK cannot take or refused; xnn_initialize must have succeeded.
  bool build(const nn::NetDesc& net, const std::vector<LayerRange>& groups, uint32_t runtimeFlags,
             std::string* error);

  float* input() { return buffers_[size_t(net_->inputIndex)].data(); }
  // A tensor that crosses steps (the input, every output), or null.
  const float* tensor(int32_t index) const;
  size_t stepCount() const { return steps_.size(); }
  const LayerRange& stepLayers(size_t step) const { return steps_[step].layers; }
  // Runs every step in order; `runStep` one of them alone. Nothing is allocated.
  void run();
  void runStep(size_t step);

 private:
  struct Step {
    LayerRange layers;
    xnn_runtime_t runtime = nullptr;
    std::vector<xnn_operator_t> copies;  // a concatenation step: one copy per input
  };

  bool buildSubgraphStep(Step& step, uint32_t runtimeFlags, std::string* error);
  bool buildConcatStep(Step& step, std::string* error);
  bool defineLayer(xnn_subgraph_t sg, size_t index, const std::vector<uint32_t>& ids, std::string* error);
  bool defineWeighted(xnn_subgraph_t sg, size_t index, const std::vector<uint32_t>& ids, std::string* error);
  uint32_t staticTensor(xnn_subgraph_t sg, std::vector<size_t> dims, int32_t halfOffset);

  const nn::NetDesc* net_ = nullptr;
  std::vector<Step> steps_;
  std::vector<int32_t> producerStep_;  // per tensor: the step that writes it; -1 for the input
  std::vector<bool> isOutput_;
  std::vector<std::vector<float>> buffers_;  // crossing tensors only; the others stay empty
  std::vector<std::vector<float>> statics_;  // widened weights and biases, alive as long as the runtimes
};

// Output tensors of a network, in the descriptor's order.
std::vector<int32_t> outputTensors(const nn::NetDesc& net);

}  // namespace xnn_bench
