// Engine benchmarks at every instruction-set level the CPU has: each network's forward pass
// (`network/<net>/<level>`), the 1x1 convolutions alone, the layers of each kind, the scalar
// reference pass as a baseline, and the peak multiply-add loop of each width (`peak/<level>`)
// measured in the same process. Rates are reported in GMAC/s (`GMAC_per_s`) and as a fraction
// of the same level's peak (`of_peak`).
// Run: build-dir/bench/nn/nn_bench  (optionally --benchmark_filter='network/|peak/')
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench/nn/peak.h"
#include "nn/isa.h"
#include "nn/kernels.h"
#include "nn/runner.h"

namespace {

int64_t peakLoop(nn::Isa level, int64_t iters) {
  switch (level) {
    case nn::Isa::Avx2: return nn_bench::peakLoop_avx2(iters);
    case nn::Isa::Avx512: return nn_bench::peakLoop_avx512(iters);
    default: return nn_bench::peakLoop_sse2(iters);
  }
}

// CPU time of this thread: the machine is shared, and wall time would count other processes'
// turns as ours. Benchmarks are built on Linux only.
double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Thread CPU time of a benchmark's timed loop, for the rate counters.
class LoopTimer {
 public:
  LoopTimer() : start_(threadSeconds()) {}
  double seconds() const { return threadSeconds() - start_; }

 private:
  double start_;
};

// Peak multiply-add rate (MAC/s) of this core at one level, measured once per process.
double peakMacRate(nn::Isa level) {
  static double rates[nn::kIsaCount] = {};
  double& rate = rates[int(level)];
  if (rate == 0.0) {
    for (int round = 0; round < 5; ++round) {
      const double t0 = threadSeconds();
      const int64_t macs = peakLoop(level, 20'000'000);
      rate = std::max(rate, double(macs) / (threadSeconds() - t0));
    }
  }
  return rate;
}

void reportRate(benchmark::State& state, nn::Isa level, double macsPerIter, double seconds) {
  const double rate = macsPerIter * double(state.iterations()) / seconds;
  state.counters["GMAC_per_s"] = rate * 1e-9;
  state.counters["of_peak"] = rate / peakMacRate(level);
}

void BM_Peak(benchmark::State& state, nn::Isa level) {
  const int64_t iters = 1'000'000;
  double macs = 0.0;
  LoopTimer t;
  for (auto _ : state) macs += double(peakLoop(level, iters));
  const double rate = macs / t.seconds();
  state.counters["GMAC_per_s"] = rate * 1e-9;
}

struct Net {
  const char* name;
  const nn::NetDesc* desc;
};
const Net kNets[] = {{"landscape", &nn::kSegNetLandscape}, {"square", &nn::kSegNetSquare}, {"face", &nn::kFaceNet},
                     {"pose-detector", &nn::kPoseDetector}, {"pose-lite", &nn::kPoseLite},
                     {"pose-full", &nn::kPoseFull}};

void loadWithInput(nn::Runner& r, const nn::NetDesc& net) {
  r.load(net);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (size_t e = 0; e < r.buffers[size_t(r.inputIndex)].size(); ++e) r.input()[e] = u(rng);
  r.run();  // every buffer holds realistic values
}

bool isPointwise(const nn::LayerDesc& d) {
  return d.kind == nn::LayerKind::Conv2D && d.kernelH == 1 && d.kernelW == 1 && d.strideH == 1 && d.strideW == 1;
}

void BM_Network(benchmark::State& state, const nn::NetDesc* net, nn::Isa level) {
  nn::Runner r;
  r.setIsa(level);
  loadWithInput(r, *net);
  // Each pass's wall time too: its median (`med_ms`) and minimum (`min_ms`) are the figures the
  // peer's benchmark reports, so the two can be set side by side.
  std::vector<double> wall;
  wall.reserve(4096);
  LoopTimer t;
  for (auto _ : state) {
    const auto w0 = std::chrono::steady_clock::now();
    r.run();
    benchmark::DoNotOptimize(r.output()[0]);
    if (wall.size() < wall.capacity())
      wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
  }
  reportRate(state, level, double(nn::netMultiplyAdds(*net)), t.seconds());
  if (!wall.empty()) {
    std::sort(wall.begin(), wall.end());
    state.counters["med_ms"] = wall[wall.size() / 2];
    state.counters["min_ms"] = wall.front();
  }
}

// The whole pass with the scalar reference kernels: the baseline the vector kernels improve on
// (of_peak against the SSE2 peak).
void BM_NetworkReference(benchmark::State& state, const nn::NetDesc* net) {
  nn::Runner r;
  loadWithInput(r, *net);
  LoopTimer t;
  for (auto _ : state) {
    for (size_t i = 0; i < r.layers.size(); ++i) r.runLayer(i, true);
    benchmark::DoNotOptimize(r.output()[0]);
  }
  reportRate(state, nn::Isa::Sse2, double(nn::netMultiplyAdds(*net)), t.seconds());
}

// Only the layers of one kind (or only the 1x1 convolutions) of a network, in order.
void BM_NetworkLayers(benchmark::State& state, const nn::NetDesc* net, int32_t kind, bool pointwiseOnly,
                      nn::Isa level) {
  nn::Runner r;
  r.setIsa(level);
  loadWithInput(r, *net);
  std::vector<size_t> picked;
  double macs = 0.0;
  for (size_t i = 0; i < r.layers.size(); ++i) {
    const nn::LayerDesc& d = r.layers[i].desc;
    if (d.kind != kind || (pointwiseOnly && !isPointwise(d))) continue;
    picked.push_back(i);
    macs += double(nn::layerMultiplyAdds(d, r.shape(d.input), r.shape(d.output)));
  }
  LoopTimer t;
  for (auto _ : state) {
    for (size_t i : picked) r.runLayer(i);
    benchmark::ClobberMemory();
  }
  const double seconds = t.seconds();
  state.counters["layers"] = double(picked.size());
  if (macs > 0) reportRate(state, level, macs, seconds);
}

// One 1x1 convolution of a given shape on its own.
void BM_Conv1x1(benchmark::State& state, nn::Isa level) {
  const int h = int(state.range(0)), w = int(state.range(1)), ic = int(state.range(2)), oc = int(state.range(3));
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> in(size_t(h) * w * ic), out(size_t(h) * w * oc), weights(size_t(ic) * oc), bias(size_t(oc) + 0);
  for (auto* v : {&in, &weights, &bias})
    for (float& x : *v) x = u(rng);
  nn::LayerDesc d{};
  d.kind = nn::LayerKind::Conv2D;
  d.strideW = d.strideH = d.kernelH = d.kernelW = 1;
  nn::KernelArgs a{};
  a.desc = &d;
  a.in = in.data();
  a.inShape = {1, h, w, ic};
  a.out = out.data();
  a.outShape = {1, h, w, oc};
  a.weights = weights.data();
  a.bias = bias.data();
  const nn::KernelFn conv = nn::kKernels[nn::LayerKind::Conv2D].at(level);
  LoopTimer t;
  for (auto _ : state) {
    conv(a);
    benchmark::ClobberMemory();
  }
  reportRate(state, level, double(h) * w * ic * oc, t.seconds());
}

void registerAll() {
  std::vector<nn::Isa> levels;
  for (int l = 0; l < nn::kIsaCount; ++l) {
    if (nn::isaSupported(nn::Isa(l)))
      levels.push_back(nn::Isa(l));
    else
      std::printf("nn_bench: this CPU lacks %s, its benchmarks are left out\n", nn::isaName(nn::Isa(l)));
  }
  for (nn::Isa level : levels)
    benchmark::RegisterBenchmark((std::string("peak/") + nn::isaName(level)).c_str(), BM_Peak, level);
  for (const Net& n : kNets) {
    for (nn::Isa level : levels)
      benchmark::RegisterBenchmark((std::string("network/") + n.name + "/" + nn::isaName(level)).c_str(), BM_Network,
                                   n.desc, level)
          ->Unit(benchmark::kMillisecond);
  }
  for (const Net& n : kNets) {
    for (nn::Isa level : levels)
      benchmark::RegisterBenchmark((std::string("network_conv1x1_only/") + n.name + "/" + nn::isaName(level)).c_str(),
                                   BM_NetworkLayers, n.desc, int32_t(nn::LayerKind::Conv2D), true, level)
          ->Unit(benchmark::kMillisecond);
  }
  for (const Net& n : kNets)
    benchmark::RegisterBenchmark((std::string("network_reference/") + n.name).c_str(), BM_NetworkReference, n.desc)
        ->Unit(benchmark::kMillisecond);
  // Time per layer kind of each network (`<net>_kind/<kind>/<level>`), from the kernel table:
  // where a pass's time goes. Layers run one by one here, without the fusion of `run`.
  for (const Net& n : kNets) {
    for (int32_t kind = 1; kind < nn::kKindCount; ++kind) {
      bool present = false;
      for (int32_t i = 0; i < n.desc->layerCount; ++i) present |= n.desc->layers[i].kind == kind;
      if (!present) continue;
      for (nn::Isa level : levels)
        benchmark::RegisterBenchmark(
            (std::string(n.name) + "_kind/" + nn::kKernels[kind].name + "/" + nn::isaName(level)).c_str(),
            BM_NetworkLayers, n.desc, kind, false, level)
            ->Unit(benchmark::kMicrosecond);
    }
  }
  for (nn::Isa level : levels)
    benchmark::RegisterBenchmark((std::string("conv1x1/") + nn::isaName(level)).c_str(), BM_Conv1x1, level)
        ->Args({72, 128, 16, 16})
        ->Args({36, 64, 16, 72})
        ->Args({18, 32, 88, 24})
        ->Args({9, 16, 32, 128})
        ->Args({9, 16, 128, 32})
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  for (int l = 0; l < nn::kIsaCount; ++l) {
    if (nn::isaSupported(nn::Isa(l)))
      benchmark::AddCustomContext(std::string("peak_GMAC/s_") + nn::isaName(nn::Isa(l)),
                                  std::to_string(peakMacRate(nn::Isa(l)) * 1e-9));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
