// Engine benchmarks: each network's forward pass, the 1x1 convolutions alone, the layers of
// each kind, the scalar reference pass as a baseline, and a peak-rate loop of independent
// 4-wide multiplies and adds in registers measured in the same process. Rates are reported
// in GMAC/s (`GMAC_per_s`) and as a fraction of that peak (`of_peak`).
// Run: build-dir/bench/nn/nn_bench  (optionally --benchmark_filter=network/)
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "nn/kernels.h"
#include "nn/runner.h"

namespace {

// Seven independent multiply chains and seven independent add chains (one multiply plus one
// add counted as one multiply-add), 4 lanes each, no memory traffic.
constexpr int kChains = 7;
constexpr int64_t kPeakMacsPerIter = kChains * 4;

inline void peakKernel(int64_t iters) {
  __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  // Opaque to the optimiser, so x * 1 and x + 0 stay real instructions.
  asm volatile("" : "+x"(one), "+x"(zero));
  __m128 m0 = _mm_set1_ps(1.1f), m1 = _mm_set1_ps(1.2f), m2 = _mm_set1_ps(1.3f), m3 = _mm_set1_ps(1.4f),
         m4 = _mm_set1_ps(1.5f), m5 = _mm_set1_ps(1.6f), m6 = _mm_set1_ps(1.7f);
  __m128 a0 = m0, a1 = m1, a2 = m2, a3 = m3, a4 = m4, a5 = m5, a6 = m6;
  for (int64_t i = 0; i < iters; ++i) {
    m0 = _mm_mul_ps(m0, one), a0 = _mm_add_ps(a0, zero);
    m1 = _mm_mul_ps(m1, one), a1 = _mm_add_ps(a1, zero);
    m2 = _mm_mul_ps(m2, one), a2 = _mm_add_ps(a2, zero);
    m3 = _mm_mul_ps(m3, one), a3 = _mm_add_ps(a3, zero);
    m4 = _mm_mul_ps(m4, one), a4 = _mm_add_ps(a4, zero);
    m5 = _mm_mul_ps(m5, one), a5 = _mm_add_ps(a5, zero);
    m6 = _mm_mul_ps(m6, one), a6 = _mm_add_ps(a6, zero);
    asm volatile("" : "+x"(m0), "+x"(m1), "+x"(m2), "+x"(m3), "+x"(m4), "+x"(m5), "+x"(m6));
    asm volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6));
  }
  benchmark::DoNotOptimize(m0);
  benchmark::DoNotOptimize(a0);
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

// Peak multiply-add rate (MAC/s) of this core, measured once per process.
double peakMacRate() {
  static const double rate = [] {
    double best = 0.0;
    for (int round = 0; round < 5; ++round) {
      const int64_t iters = 20'000'000;
      const double t0 = threadSeconds();
      peakKernel(iters);
      best = std::max(best, double(iters * kPeakMacsPerIter) / (threadSeconds() - t0));
    }
    return best;
  }();
  return rate;
}

void reportRate(benchmark::State& state, double macsPerIter, double seconds) {
  const double rate = macsPerIter * double(state.iterations()) / seconds;
  state.counters["GMAC_per_s"] = rate * 1e-9;
  state.counters["of_peak"] = rate / peakMacRate();
}

void BM_PeakSse(benchmark::State& state) {
  const int64_t iters = 1'000'000;
  LoopTimer t;
  for (auto _ : state) peakKernel(iters);
  reportRate(state, double(iters * kPeakMacsPerIter), t.seconds());
}

struct Net {
  const char* name;
  const nn::NetDesc* desc;
};
const Net kNets[] = {{"landscape", &nn::kSegNetLandscape}, {"square", &nn::kSegNetSquare}, {"face", &nn::kFaceNet}};

void loadWithInput(nn::Runner& r, const nn::NetDesc& net) {
  r.load(net);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (size_t e = 0; e < r.buffers[size_t(r.inputIndex)].size(); ++e) r.input()[e] = u(rng);
  r.run();  // every buffer holds realistic values
}

bool isPointwise(const nn::LayerDesc& d) {
  return d.kind == nn::Conv2D && d.kernelH == 1 && d.kernelW == 1 && d.strideH == 1 && d.strideW == 1;
}

void BM_Network(benchmark::State& state, const nn::NetDesc* net) {
  nn::Runner r;
  loadWithInput(r, *net);
  LoopTimer t;
  for (auto _ : state) {
    r.run();
    benchmark::DoNotOptimize(r.output()[0]);
  }
  reportRate(state, double(nn::netMultiplyAdds(*net)), t.seconds());
}

// The whole pass with the scalar reference kernels: the baseline the SSE kernels improve on.
void BM_NetworkReference(benchmark::State& state, const nn::NetDesc* net) {
  nn::Runner r;
  loadWithInput(r, *net);
  LoopTimer t;
  for (auto _ : state) {
    for (size_t i = 0; i < r.layers.size(); ++i) r.runLayer(i, true);
    benchmark::DoNotOptimize(r.output()[0]);
  }
  reportRate(state, double(nn::netMultiplyAdds(*net)), t.seconds());
}

// Only the layers of one kind (or only the 1x1 convolutions) of a network, in order.
void BM_NetworkLayers(benchmark::State& state, const nn::NetDesc* net, int32_t kind, bool pointwiseOnly) {
  nn::Runner r;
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
  if (macs > 0) reportRate(state, macs, seconds);
}

// One 1x1 convolution of a given shape on its own.
void BM_Conv1x1(benchmark::State& state) {
  const int h = int(state.range(0)), w = int(state.range(1)), ic = int(state.range(2)), oc = int(state.range(3));
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> in(size_t(h) * w * ic), out(size_t(h) * w * oc), weights(size_t(ic) * oc), bias(size_t(oc) + 0);
  for (auto* v : {&in, &weights, &bias})
    for (float& x : *v) x = u(rng);
  nn::LayerDesc d{};
  d.kind = nn::Conv2D;
  d.strideW = d.strideH = d.kernelH = d.kernelW = 1;
  nn::KernelArgs a{};
  a.desc = &d;
  a.in = in.data();
  a.inShape = {1, h, w, ic};
  a.out = out.data();
  a.outShape = {1, h, w, oc};
  a.weights = weights.data();
  a.bias = bias.data();
  LoopTimer t;
  for (auto _ : state) {
    nn::sse2::conv2d(a);
    benchmark::ClobberMemory();
  }
  reportRate(state, double(h) * w * ic * oc, t.seconds());
}

void registerAll() {
  benchmark::RegisterBenchmark("peak_sse_mul_add", BM_PeakSse);
  for (const Net& n : kNets) {
    benchmark::RegisterBenchmark((std::string("network/") + n.name).c_str(), BM_Network, n.desc)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("network_conv1x1_only/") + n.name).c_str(), BM_NetworkLayers, n.desc,
                                 int32_t(nn::Conv2D), true)
        ->Unit(benchmark::kMillisecond);
  }
  for (const Net& n : kNets)
    benchmark::RegisterBenchmark((std::string("network_reference/") + n.name).c_str(), BM_NetworkReference, n.desc)
        ->Unit(benchmark::kMillisecond);
  // Time per layer kind of the landscape network, from the kernel table.
  for (int32_t kind = 1; kind < nn::kKindCount; ++kind) {
    bool present = false;
    for (int32_t i = 0; i < nn::kSegNetLandscape.layerCount; ++i) present |= nn::kSegNetLandscape.layers[i].kind == kind;
    if (!present) continue;
    benchmark::RegisterBenchmark((std::string("landscape_kind/") + nn::kKernels[kind].name).c_str(),
                                 BM_NetworkLayers, &nn::kSegNetLandscape, kind, false)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("conv1x1", BM_Conv1x1)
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
  benchmark::AddCustomContext("peak_GMAC/s", std::to_string(peakMacRate() * 1e-9));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
