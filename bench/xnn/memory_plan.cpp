/*
 * Packs a runner's tensors into one shared arena, so that tensors never in use during the same
 * step can occupy the same memory. A recorded run yields the steps as layer ranges; apply turns
 * them into tensor lifetimes, assigns offsets and repoints the runner's buffers into storage_,
 * which must therefore outlive their use.
 */
#include "bench/xnn/memory_plan.h"

#include <algorithm>
#include <numeric>

namespace xnn_bench {

std::vector<LayerRange> runnerSteps(nn::Runner& runner, size_t layerCount) {
  std::vector<size_t> starts;
  runner.beforeLayer = [&starts](size_t i) { starts.push_back(i); };
  runner.run();
  runner.beforeLayer = nullptr;
  std::vector<LayerRange> steps;
  // A step ends where the next begins, the last at layerCount: starts 0, 2, 3 with 5 layers give
  // [0,2), [2,3), [3,5).
  for (size_t k = 0; k < starts.size(); ++k) steps.push_back({starts[k], k + 1 < starts.size() ? starts[k + 1] : layerCount});
  return steps;
}

void MemoryPlan::apply(nn::Runner& runner, const std::vector<LayerRange>& steps, const std::vector<int32_t>& keep) {
  const size_t tensorCount = runner.shapes.size();
  constexpr size_t kAlign = 16;  // floats: 64 bytes, as the runner's own buffers
  // Inclusive step indices, -1 for tensors no step touches. Layers within one step count as
  // simultaneous, so their tensors never share space.
  std::vector<int64_t> first(tensorCount, -1), last(tensorCount, -1);
  for (size_t s = 0; s < steps.size(); ++s)
    for (size_t i = steps[s].first; i < steps[s].second; ++i) {
      const nn::LayerDesc& d = runner.layers[i].desc;
      for (int32_t t : {d.input, d.input2, d.output}) {
        if (t < 0) continue;
        if (first[size_t(t)] < 0) first[size_t(t)] = int64_t(s);
        last[size_t(t)] = int64_t(s);
      }
    }
  std::vector<bool> kept(tensorCount, false);
  for (int32_t t : keep) kept[size_t(t)] = true;
  std::vector<size_t> order;
  for (size_t t = 0; t < tensorCount; ++t)
    if (!kept[t] && first[t] >= 0 && runner.buffers[t].size() > 0) order.push_back(t);
  auto rounded = [&](size_t t) { return (runner.buffers[t].size() + kAlign - 1) / kAlign * kAlign; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rounded(a) > rounded(b); });
  // Largest first, each at the lowest offset clear of every placed tensor whose lifetime meets its own.
  std::vector<size_t> offset(tensorCount, 0);
  std::vector<size_t> placed;
  arenaFloats_ = 0;
  for (size_t t : order) {
    std::vector<std::pair<size_t, size_t>> busy;
    for (size_t p : placed)
      if (first[p] <= last[t] && first[t] <= last[p]) busy.push_back({offset[p], offset[p] + rounded(p)});
    std::sort(busy.begin(), busy.end());
    size_t at = 0;
    for (const auto& [begin, end] : busy) {
      if (at + rounded(t) <= begin) break;
      // Busy ranges can overlap or nest, as their owners need not be live together; max keeps the
      // cursor from moving backwards.
      at = std::max(at, end);
    }
    offset[t] = at;
    placed.push_back(t);
    arenaFloats_ = std::max(arenaFloats_, at + rounded(t));
  }
  storage_.assign(arenaFloats_ + kAlign, 0.0f);
  float* base = storage_.data();
  // The extra kAlign floats leave room for this shift of at most 15 floats.
  base += (kAlign - (reinterpret_cast<uintptr_t>(base) / sizeof(float)) % kAlign) % kAlign;
  for (size_t t : placed) runner.buffers[t].ptr = base + offset[t];
}

}  // namespace xnn_bench
