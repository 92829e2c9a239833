// An experiment of the comparison (xnn_bench --plan): how much of the gap to XNNPACK is memory.
// XNNPACK lets tensors whose lifetimes do not overlap share memory; the engine gives every tensor
// a buffer of its own, so each layer writes memory that is not in the cache. This points a
// loaded runner's intermediate tensors into one shared arena instead (the input and the outputs
// keep their own buffers), planned from the runner's steps: every tensor a step touches lives
// through that whole step, since a step writes several tensors in one pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/xnn/xnn_net.h"
#include "nn/runner.h"

namespace xnn_bench {

// The runner's steps (a layer and the layers it does in the same pass), found by running it once.
std::vector<LayerRange> runnerSteps(nn::Runner& runner, size_t layerCount);

class MemoryPlan {
 public:
  // Repoints `runner`'s buffers; `keep` are the tensors that stay where they are.
  void apply(nn::Runner& runner, const std::vector<LayerRange>& steps, const std::vector<int32_t>& keep);
  size_t arenaBytes() const { return arenaFloats_ * sizeof(float); }

 private:
  std::vector<float> storage_;
  size_t arenaFloats_ = 0;
};

}  // namespace xnn_bench
