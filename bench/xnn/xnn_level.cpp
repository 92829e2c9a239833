/*
 * Measures the engine against XNNPACK at one instruction-set level and sends the resulting table
 * rows to the parent process. runLevel fixes what XNNPACK may use, then fills one NetCase per
 * chosen network. prepare loads both sides with the same input and compares their outputs, and a
 * network that disagrees is reported but not timed. The benchmarks are registered with raw
 * pointers into the cases and the peak table, write their seconds there, and summaryRow reads them
 * once the run is over. Cases and peaks must therefore stay where they are from registration until
 * the rows are built.
 */
#include "bench/xnn/xnn_level.h"

#include <cpuinfo.h>
#include <unistd.h>
#include <xnnpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/nn/peak.h"
#include "bench/xnn/memory_plan.h"
#include "bench/xnn/xnn_net.h"
#include "nn/kernels.h"
#include "nn/runner.h"
#include "tests/nn/alloc_counter.h"

namespace xnn_bench {

namespace {

struct NetEntry {
  // Name matched against --nets and used in benchmark names and table rows.
  const char* name;
  const nn::NetDesc* desc;
  const char* input;  // in tests/data/reference/inputs
};

// Every network the engine embeds.
const NetEntry kNets[] = {
    {"square", &nn::kSegNetSquare, "astronaut_256x256.f32"},
    {"landscape", &nn::kSegNetLandscape, "astronaut_256x144.f32"},
    {"face", &nn::kFaceNet, "astronaut_128_fd.f32"},
    {"pose-detector", &nn::kPoseDetector, "astronaut_224_pd.f32"},
    {"pose-lite", &nn::kPoseLite, "astronaut_256x256.f32"},
    {"pose-full", &nn::kPoseFull, "astronaut_256x256.f32"},
};

// The figures of one network, one entry per round (seconds per pass).
struct NetCase {
  // Points into kNets, which lives as long as the process.
  const NetEntry* entry = nullptr;
  nn::Runner ours;
  XnnNet dense, sparse;
  // Set when the sparse runtime was asked for and could be built. Without it the sparse column
  // shows nan and the ratio uses the dense runtime alone.
  bool hasSparse = false;
  // Result of prepare. While false, no benchmark is registered for the network and its row holds
  // just the reason in `agreement`.
  bool agrees = false;
  std::string agreement;
  std::vector<double> oursS, denseS, sparseS;
  long allocations = 0;  // by our runs while timed
  // --plan: a second runner of ours with a shared arena for its intermediate tensors.
  nn::Runner planned;
  // Holds the arena that the intermediate tensors of `planned` point into, so the two belong to
  // the same case and must live together.
  MemoryPlan plan;
  bool hasPlan = false;
  std::string planNote;
  std::vector<double> plannedS;
  // --layers: the engine's steps, the same layers grouped alike on XNNPACK, seconds per step.
  std::vector<LayerRange> steps;
  // Layers that do not begin a step hold -1.
  std::vector<int32_t> stepOf;  // first layer of a step -> the step
  XnnNet grouped;
  std::vector<double> oursStepS, xnnStepS;
  // Passes counted by BM_Layers. The step sums are totals over these passes, so they are divided
  // by it before printing.
  double passes = 0;
  int32_t current = -1;  // the step under way and when it began
  double last = 0;
};

// Multiply-adds per second of each level's peak loop (indexed by nn::Isa), one per round.
using Peaks = std::vector<std::vector<double>>;

// CPU time of the calling thread, which leaves out time spent preempted or asleep. Work done on
// another thread would not be counted either, which is why runLevel checks the thread count before
// it accepts the figures.
double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Threads of this process: the times are the calling thread's CPU time, so XNNPACK must not
// have started any (it gets no thread pool).
int threadCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  // The -1 for an unreadable file also differs from 1, so runLevel voids the figures when the
  // count is unknown.
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
  std::fclose(f);
  return n;
}

// Steady clock, so an adjustment of the system time cannot distort a step's duration.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy because it sorts, and the callers' vectors must stay in round order for the
// per-round ratios. An even count averages the middle two: 1, 2, 3, 4 gives 2.5. An empty vector
// gives NAN, which the table prints as nan.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Returns the multiply-adds done, which BM_Peak adds up. The wider loops may be called only on a
// CPU that has their instructions, so registerRounds asks isaSupported first.
int64_t peakLoop(nn::Isa level, int64_t iters) {
  switch (level) {
    case nn::Isa::Avx2: return nn_bench::peakLoop_avx2(iters);
    case nn::Isa::Avx512: return nn_bench::peakLoop_avx512(iters);
    default: return nn_bench::peakLoop_sse2(iters);
  }
}

// What XNNPACK's kernel choice sees: nothing newer than `level`. At avx2 it keeps FMA3, which
// its 8-wide kernels use; at sse2 it gets the baseline kernels.
void hideNewerThan(nn::Isa level) {
  // This is cpuinfo's process-wide record. The writes must come after cpuinfo_initialize, which
  // fills it, and before xnn_initialize, which chooses kernels from it. The two conditions add up:
  // avx2 clears just the first group, sse2 clears both.
  cpuinfo_x86_isa& i = cpuinfo_isa;
  if (level < nn::Isa::Avx512)
    i.avx512f = i.avx512pf = i.avx512er = i.avx512cd = i.avx512dq = i.avx512bw = i.avx512vl = i.avx512ifma =
        i.avx512vbmi = i.avx512vbmi2 = i.avx512bitalg = i.avx512vpopcntdq = i.avx512vnni = i.avx512bf16 =
            i.avx512vp2intersect = i.avx512_4vnniw = i.avx512_4fmaps = false;
  if (level < nn::Isa::Avx2)
    i.avx2 = i.fma3 = i.fma4 = i.xop = i.avx = i.f16c = i.sse3 = i.ssse3 = i.sse4_1 = i.sse4_2 = i.sse4a = false;
}

// The project's reference picture for the network when it has the input's size, else noise.
void fillInput(float* dst, size_t count, const char* file) {
  const std::string path = std::string(QEV_NN_REFERENCE_DIR) + "/inputs/" + file;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    const size_t got = std::fread(dst, sizeof(float), count, f);
    // The file must hold exactly `count` floats. A short read fails the first test and a longer
    // file fails the second, so a picture of another size is not used cut off or half filled.
    const bool whole = got == count && std::fgetc(f) == EOF;
    std::fclose(f);
    if (whole) return;
  }
  // The fixed seed gives the same noise on each run, so differences and timings can be compared
  // between runs. The loop also overwrites whatever a file of the wrong size left in the buffer.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (size_t e = 0; e < count; ++e) dst[e] = u(rng);
}

// XNNPACK's outputs beside ours: the largest difference relative to the range of our values.
bool agreesWithOurs(NetCase& c, const XnnNet& x, double tolerance, std::string* text) {
  bool good = true;
  char buf[160];
  // Both sides must have run on the same input before this. Output tensors have a buffer of their
  // own in XnnNet, so x.tensor(t) is not null here.
  for (int32_t t : outputTensors(*c.entry->desc)) {
    const size_t n = nn::elementCount(c.ours.shape(t));
    const float *a = c.ours.tensor(t), *b = x.tensor(t);
    double lo = INFINITY, hi = -INFINITY, diff = 0;
    for (size_t e = 0; e < n; ++e) {
      lo = std::min(lo, double(a[e]));
      hi = std::max(hi, double(a[e]));
      const double d = std::fabs(double(a[e]) - double(b[e]));
      if (!(d <= diff)) diff = d;  // a NaN sticks
    }
    // A single value (a presence score) has no range: then its size is the scale.
    const double scale = std::max(hi - lo, std::max(std::fabs(lo), std::fabs(hi)));
    // With outputs from 0 to 1 and a largest difference of 0.0005, rel is 5e-4 and passes the
    // default tolerance of 1e-3. The floor of 1e-30 avoids dividing zero by zero when our output
    // is all zeros.
    const double rel = diff / std::max(scale, 1e-30);
    good = good && rel <= tolerance;
    // Builds a list such as "t12 3e-05 t15 1e-04", tensor index and relative difference, which
    // ends up in the agreement column.
    std::snprintf(buf, sizeof buf, "%st%d %.0e", text->empty() ? "" : " ", t, rel);
    *text += buf;
  }
  return good;
}

// The planned runner must give our outputs bit for bit, or it is not timed.
void preparePlan(NetCase& c, nn::Isa level) {
  // Needs c.ours loaded, filled and run, since its input is copied from there and its outputs are
  // the reference. Both runners load the same network at the same level, so the steps observed on
  // `ours` can serve to plan the memory of `planned`.
  const nn::NetDesc& net = *c.entry->desc;
  c.planned.setIsa(level);
  c.planned.load(net);
  std::vector<int32_t> keep = outputTensors(net);
  // The input is written once and read again in each timed pass. In the arena a later tensor could
  // take its place, and the second pass would then start from other data. The outputs are kept out
  // so that they can still be read after the run.
  keep.push_back(net.inputIndex);
  c.plan.apply(c.planned, runnerSteps(c.ours, size_t(net.layerCount)), keep);
  const size_t inCount = nn::elementCount(c.ours.shape(net.inputIndex));
  std::copy(c.ours.input(), c.ours.input() + inCount, c.planned.input());
  c.planned.run();
  c.hasPlan = true;
  // The comparison is on bits, not values: 0.0 and -0.0 count as different, and a NaN with the
  // same bits counts as equal.
  for (int32_t t : outputTensors(net))
    c.hasPlan = c.hasPlan && std::equal(c.ours.tensor(t), c.ours.tensor(t) + nn::elementCount(c.ours.shape(t)),
                                        c.planned.tensor(t), [](float a, float b) { return std::memcmp(&a, &b, 4) == 0; });
  c.planNote = c.hasPlan ? "same bits" : "outputs differ from ours: not timed";
}

// Returns whether the network may be timed and leaves the reason or the differences in
// c.agreement. Our runner goes first, because its input and outputs are the reference for the
// planned runner and for both XNNPACK runtimes.
bool prepare(NetCase& c, nn::Isa level, const Options& o) {
  const nn::NetDesc& net = *c.entry->desc;
  std::string error;
  c.ours.setIsa(level);
  c.ours.load(net);
  fillInput(c.ours.input(), nn::elementCount(c.ours.shape(net.inputIndex)), c.entry->input);
  c.ours.run();
  // Empty groups let build choose the steps itself, as few as it can, so XNNPACK may fuse across
  // layers as it likes.
  if (!c.dense.build(net, {}, 0, &error)) {
    c.agreement = "not mapped: " + error;
    return false;
  }
  if (o.plan) preparePlan(c, level);
  // A sparse runtime that cannot be built does not fail the network; it is left out and the dense
  // one still competes.
  c.hasSparse = o.sparse && c.sparse.build(net, {}, XNN_FLAG_SPARSE_INFERENCE, &error);
  const size_t inCount = nn::elementCount(c.ours.shape(net.inputIndex));
  for (XnnNet* x : {&c.dense, &c.sparse}) {
    if (x == &c.sparse && !c.hasSparse) continue;
    // The input is copied here once and reused by the timed passes, so the copy is not part of
    // their time.
    std::copy(c.ours.input(), c.ours.input() + inCount, x->input());
    x->run();
    std::string text;
    const bool good = agreesWithOurs(c, *x, o.tolerance, &text);
    c.agreement += (x == &c.dense ? "" : ", sparse: ") + text;
    // One differing runtime drops the whole network, even if the dense one agreed and just the
    // sparse one did not.
    if (!good) {
      c.agreement += " [DIFFERS: not timed]";
      return false;
    }
  }
  return true;
}

void reportRate(benchmark::State& st, const NetCase& c, double seconds) {
  // For example, 200 million multiply-adds in 0.01 s give 20 GMAC/s. The same count is used for
  // either side, so the rates compare as the times do.
  st.counters["GMAC_per_s"] = double(nn::netMultiplyAdds(*c.entry->desc)) / seconds * 1e-9;
}

// Times our plain runner and the planned one alike; `r` and `out` say which. Google Benchmark may
// call this several times with growing iteration counts until the minimum time is reached, and
// each call overwrites the round's slot, so the last and longest call counts.
void BM_Ours(benchmark::State& st, NetCase* c, nn::Runner* r, std::vector<double>* out, int round) {
  const long a0 = allocationCount();
  const double t0 = threadSeconds();
  for (auto _ : st) {
    r->run();
    benchmark::DoNotOptimize(r->output()[0]);
  }
  const double s = (threadSeconds() - t0) / double(st.iterations());
  // Keeps the largest number of allocations seen in any call, for both of our runners together.
  // runLevel fails the level if it is not zero.
  c->allocations = std::max(c->allocations, allocationCount() - a0);
  (*out)[size_t(round)] = s;
  reportRate(st, *c, s);
}

// Mirrors BM_Ours with the same clock and the same overwriting of the round's slot, so the two
// sides differ only in what they run.
void BM_Xnn(benchmark::State& st, NetCase* c, XnnNet* x, std::vector<double>* out, int round) {
  const double t0 = threadSeconds();
  for (auto _ : st) {
    x->run();
    benchmark::ClobberMemory();
  }
  const double s = (threadSeconds() - t0) / double(st.iterations());
  (*out)[size_t(round)] = s;
  reportRate(st, *c, s);
}

void BM_Peak(benchmark::State& st, nn::Isa level, std::vector<double>* rates, int round) {
  double macs = 0;
  const double t0 = threadSeconds();
  // Sums the counts the loop returns, so the rate stays right if a kernel does more than one
  // multiply-add per iteration.
  for (auto _ : st) macs += double(peakLoop(level, 200'000));
  const double rate = macs / (threadSeconds() - t0);
  (*rates)[size_t(round)] = rate;
  st.counters["GMAC_per_s"] = rate * 1e-9;
}

// Ours and XNNPACK take turns within a round, the first to go alternating between rounds.
// Every level's peak loop runs in every round too (they do not depend on XNNPACK's level): the
// machine's peak is the best of them, measured beside the networks.
void registerRounds(nn::Isa level, const Options& o, std::vector<std::unique_ptr<NetCase>>& cases, Peaks* peaks) {
  const std::string lv = nn::isaName(level);
  // Rounds form the outer loop because benchmarks run in the order they are registered. The sides
  // of one round thus run close together, and a slow change in clock speed or temperature affects
  // both and largely cancels in that round's ratio. A name reads like avx2/face/ours/round:0.
  for (int r = 0; r < o.rounds; ++r) {
    const std::string suffix = "/round:" + std::to_string(r);
    for (int l = 0; l < nn::kIsaCount; ++l)
      if (nn::isaSupported(nn::Isa(l)))
        benchmark::RegisterBenchmark((lv + "/peak/" + nn::isaName(nn::Isa(l)) + suffix).c_str(), BM_Peak, nn::Isa(l),
                                     &(*peaks)[size_t(l)], r)
            ->MinTime(o.minTime);
    for (auto& cp : cases) {
      // The benchmarks keep this pointer and pointers to the case's vectors. The cases are held by
      // unique_ptr, so their addresses do not depend on the vector that lists them.
      NetCase* c = cp.get();
      if (!c->agrees) continue;
      const std::string base = lv + "/" + c->entry->name;
      auto ours = [&] {
        benchmark::RegisterBenchmark((base + "/ours" + suffix).c_str(), BM_Ours, c, &c->ours, &c->oursS, r)
            ->MinTime(o.minTime)
            ->Unit(benchmark::kMillisecond);
        if (c->hasPlan)
          benchmark::RegisterBenchmark((base + "/ours_planned" + suffix).c_str(), BM_Ours, c, &c->planned,
                                       &c->plannedS, r)
              ->MinTime(o.minTime)
              ->Unit(benchmark::kMillisecond);
      };
      auto xnn = [&] {
        benchmark::RegisterBenchmark((base + "/xnnpack" + suffix).c_str(), BM_Xnn, c, &c->dense, &c->denseS, r)
            ->MinTime(o.minTime)
            ->Unit(benchmark::kMillisecond);
        if (c->hasSparse)
          benchmark::RegisterBenchmark((base + "/xnnpack_sparse" + suffix).c_str(), BM_Xnn, c, &c->sparse,
                                       &c->sparseS, r)
              ->MinTime(o.minTime)
              ->Unit(benchmark::kMillisecond);
      };
      // Even rounds register ours first, odd rounds XNNPACK first, so neither side regularly
      // inherits the caches and clock speed the other leaves behind.
      if (r % 2 == 0) ours(), xnn();
      else xnn(), ours();
    }
  }
}

// --layers: each step of our runner (a layer and the layers it does in the same pass) timed
// beside the same layers as one XNNPACK runtime, passes alternating. Wall time per step: the
// thread clock costs a system call, too much per layer.
void BM_Layers(benchmark::State& st, NetCase* c) {
  // The sums start from zero on each call, since the benchmark may call this more than once and
  // the step times must match the passes counted beside them.
  c->oursStepS.assign(c->steps.size(), 0.0);
  c->xnnStepS.assign(c->steps.size(), 0.0);
  c->passes = 0;
  // One clock reading closes the step under way and opens the next: steps beginning at 1.0 and 1.3
  // ms charge 0.3 ms to the first. It relies on being called for the first layer of a step, as
  // stepOf has no step for the others.
  c->ours.beforeLayer = [c](size_t i) {
    const double now = wallSeconds();
    if (c->current >= 0) c->oursStepS[size_t(c->current)] += now - c->last;
    c->current = c->stepOf[i];
    c->last = now;
  };
  for (auto _ : st) {
    // No step is open yet, so the first call of the hook charges nothing. Otherwise the XNNPACK
    // half of the previous pass would be added to our last step.
    c->current = -1;
    c->ours.run();
    // No further layer follows to close the last step, so it is closed here.
    c->oursStepS[size_t(c->current)] += wallSeconds() - c->last;
    for (size_t s = 0; s < c->steps.size(); ++s) {
      const double t0 = wallSeconds();
      c->grouped.runStep(s);
      c->xnnStepS[s] += wallSeconds() - t0;
    }
    c->passes += 1;
  }
  // Takes the hook off again, so later runs of the same runner do not pay for the clock.
  c->ours.beforeLayer = nullptr;
}

void registerLayers(nn::Isa level, const Options& o, std::vector<std::unique_ptr<NetCase>>& cases) {
  for (auto& cp : cases) {
    NetCase* c = cp.get();
    if (!c->agrees) continue;
    const nn::NetDesc& net = *c->entry->desc;
    // The steps come from observing our runner, and XNNPACK is then built with one runtime per
    // step, so index s means the same layers on both sides.
    c->steps = runnerSteps(c->ours, size_t(net.layerCount));
    c->stepOf.assign(size_t(net.layerCount), -1);
    for (size_t k = 0; k < c->steps.size(); ++k) c->stepOf[c->steps[k].first] = int32_t(k);
    std::string error, text;
    if (!c->grouped.build(net, c->steps, 0, &error)) {
      std::printf("xnn_bench: %s by layers: %s\n", c->entry->name, error.c_str());
      // Empty steps tell printLayers to skip this network. Its figures in the main table are not
      // affected.
      c->steps.clear();
      continue;
    }
    const size_t inCount = nn::elementCount(c->ours.shape(net.inputIndex));
    std::copy(c->ours.input(), c->ours.input() + inCount, c->grouped.input());
    c->grouped.run();
    if (!agreesWithOurs(*c, c->grouped, o.tolerance, &text)) {
      std::printf("xnn_bench: %s by layers differs: %s\n", c->entry->name, text.c_str());
      c->steps.clear();
      continue;
    }
    benchmark::RegisterBenchmark((std::string(nn::isaName(level)) + "/" + c->entry->name + "/layers").c_str(),
                                 BM_Layers, c)
        ->MinTime(5 * o.minTime)
        ->Unit(benchmark::kMillisecond);
  }
}

// The class a step is counted in, by its first layer.
std::string layerClass(const nn::LayerDesc& d) {
  switch (d.kind) {
    case nn::LayerKind::Conv2D:
      // A 1x1 convolution with a stride above 1 is counted under kxk.
      return d.kernelH == 1 && d.kernelW == 1 && d.strideH == 1 && d.strideW == 1 ? "conv 1x1" : "conv kxk";
    case nn::LayerKind::DepthwiseConv2D: return "depthwise " + std::to_string(d.kernelH) + "x" + std::to_string(d.kernelW);
    case nn::LayerKind::TransposeConv2D: return "transpose conv";
    case nn::LayerKind::Add:
    case nn::LayerKind::Mul: return "add, mul";
    case nn::LayerKind::HardSwish:
    case nn::LayerKind::Relu:
    case nn::LayerKind::Relu6:
    case nn::LayerKind::Sigmoid: return "activation";
    case nn::LayerKind::Mean:
    case nn::LayerKind::AveragePool2D:
    case nn::LayerKind::MaxPool2D: return "mean, pool";
    case nn::LayerKind::Resize: return "resize";
    default: return "pad, reshape, concat, other";
  }
}

void printLayers(nn::Isa level, const NetCase& c) {
  // Leaves out networks whose grouping failed and those whose benchmark did not run, where
  // dividing by the passes would be dividing by zero.
  if (c.steps.empty() || c.passes == 0) return;
  struct Sum {
    int steps = 0;
    double macs = 0, ours = 0, xnn = 0;
  };
  std::map<std::string, Sum> sums;
  double total = 0, totalXnn = 0;
  const nn::NetDesc& net = *c.entry->desc;
  for (size_t s = 0; s < c.steps.size(); ++s) {
    // The whole step is booked under the class of its first layer, including time and
    // multiply-adds of the layers done in the same pass. A convolution with its activation
    // therefore counts as convolution.
    Sum& sum = sums[layerClass(net.layers[c.steps[s].first])];
    sum.steps += 1;
    for (size_t i = c.steps[s].first; i < c.steps[s].second; ++i) {
      const nn::LayerDesc& d = net.layers[i];
      sum.macs += double(nn::layerMultiplyAdds(d, net.tensors[d.input], net.tensors[d.output]));
    }
    sum.ours += c.oursStepS[s] / c.passes;
    sum.xnn += c.xnnStepS[s] / c.passes;
    total += c.oursStepS[s] / c.passes;
    totalXnn += c.xnnStepS[s] / c.passes;
  }
  std::printf("\nby layer class, %s %s (steps of our runner; XNNPACK runs the same layers per step, so it loses\n"
              "fusions across steps): total ours %.3f ms, XNNPACK %.3f ms\n",
              nn::isaName(level), c.entry->name, total * 1e3, totalXnn * 1e3);
  std::printf("  %-28s %5s %7s %9s %9s %7s %7s %9s %9s\n", "class (first layer of step)", "steps", "MMAC", "ours ms",
              "xnn ms", "ratio", "share", "ours GM/s", "xnn GM/s");
  for (const auto& [name, s] : sums)
    std::printf("  %-28s %5d %7.2f %9.4f %9.4f %7.2f %6.0f%% %9.1f %9.1f\n", name.c_str(), s.steps, s.macs * 1e-6,
                s.ours * 1e3, s.xnn * 1e3, s.ours / s.xnn, 100 * s.ours / total, s.macs / s.ours * 1e-9,
                s.macs / s.xnn * 1e-9);
}

std::string summaryRow(nn::Isa level, const NetCase& c, const Peaks& peaks) {
  char buf[512];
  if (!c.agrees) {
    std::snprintf(buf, sizeof buf, "%-7s %-13s ", nn::isaName(level), c.entry->name);
    return buf + c.agreement + "\n";
  }
  std::vector<double> ratio, ratioDense, faster;
  for (size_t r = 0; r < c.oursS.size(); ++r) {
    // The sparse rewrite can win or lose, so each round takes the faster runtime. With ours 2 ms,
    // dense 4 ms and sparse 2.5 ms, the ratio is 0.8 and the ratio to dense 0.5; below 1 means
    // ours is faster.
    const double x = c.hasSparse ? std::min(c.denseS[r], c.sparseS[r]) : c.denseS[r];
    faster.push_back(x);
    ratio.push_back(c.oursS[r] / x);
    ratioDense.push_back(c.oursS[r] / c.denseS[r]);
  }
  const double macs = double(nn::netMultiplyAdds(*c.entry->desc)), peak = median(peaks[size_t(level)]);
  double best = 0;
  // Levels this CPU lacks have an empty vector and are skipped.
  for (const std::vector<double>& p : peaks)
    if (!p.empty()) best = std::max(best, median(p));
  const double ours = median(c.oursS), xnn = median(faster);
  const auto [rlo, rhi] = std::minmax_element(ratio.begin(), ratio.end());
  // The fields follow the column order of tableHeader, so a change to one needs the same change in
  // the other. Shares are rate over peak: 40 GMAC/s against a loop of 100 shows 40%.
  std::snprintf(buf, sizeof buf,
                "%-7s %-13s %4.0f %5.1f %7.3f %7.3f %7.3f  %5.2f [%4.2f-%4.2f] %5.2f  %5.1f %3.0f%% %3.0f%%  %5.1f %3.0f%% "
                "%3.0f%%  %5.1f %5.1f %3ld  ",
                nn::isaName(level), c.entry->name, macs * 1e-6, double(c.ours.memory().tensorBytes) * 1e-6, ours * 1e3,
                median(c.denseS) * 1e3, c.hasSparse ? median(c.sparseS) * 1e3 : NAN, median(ratio), *rlo, *rhi,
                median(ratioDense), macs / ours * 1e-9, 100 * macs / ours / peak, 100 * macs / ours / best,
                macs / xnn * 1e-9, 100 * macs / xnn / peak, 100 * macs / xnn / best, peak * 1e-9, best * 1e-9,
                c.allocations);
  std::string row = buf + c.agreement + "\n";
  if (c.hasPlan || !c.planNote.empty()) {
    std::vector<double> planRatio, planOurs;
    // When the planned outputs differed, the loop does not run: the medians print as nan and
    // planNote gives the reason.
    for (size_t r = 0; c.hasPlan && r < c.oursS.size(); ++r) {
      planRatio.push_back(c.plannedS[r] / faster[r]);
      planOurs.push_back(c.plannedS[r] / c.oursS[r]);
    }
    std::snprintf(buf, sizeof buf, "%-7s %-13s plan: tensors in a %.1f MB arena, %.3f ms, / xnn %.2f, / ours %.2f (%s)\n",
                  "", "", double(c.plan.arenaBytes()) * 1e-6, median(c.plannedS) * 1e3, median(planRatio),
                  median(planOurs), c.planNote.c_str());
    row += buf;
  }
  return row;
}

// A pipe may accept just part of the data, so the write goes on from where it stopped. It gives up
// on an error or when nothing is accepted.
void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

std::string tableHeader() {
  return "ours / XNNPACK, one thread: per round the ratio of thread CPU time per pass, ours over the faster XNNPACK\n"
         "runtime (dense, or with its sparse-inference rewrite allowed); median [range] over rounds, and the median\n"
         "ratio to the dense runtime alone. MMAC: the engine's multiply-add count (padding taps included, sparse\n"
         "kernels dense); GMAC/s from it over median times, as % of the same level's peak loop (bench/nn: mul+add,\n"
         "median over rounds) and of the machine's (the best level's loop, same process). act MB: our runner's\n"
         "tensor buffers. allocs: our allocations while timed. agreement: per output tensor, the largest\n"
         "difference between XNNPACK's values and ours over the range of ours.\n"
         "                         act   median ms per pass      ours / xnn        vs     ours GMAC/s     xnn GMAC/s"
         "      peak\n"
         "level   network       MMAC   MB    ours   dense  sparse  median [range]   dense  rate  lvl mach  rate  lvl mach"
         "   lvl  mach allocs agreement\n";
}

// Returns 2 if the libraries cannot be set up, and 1 if a network disagrees, our runner allocates
// while timed or extra threads exist. The rows are still written in the second case, so the parent
// can show what went wrong.
int runLevel(nn::Isa level, const Options& o, int rowsFd) {
  if (!cpuinfo_initialize()) return 2;
  hideNewerThan(level);
  if (xnn_initialize(nullptr) != xnn_status_success) {
    std::fprintf(stderr, "xnn_bench: xnn_initialize failed\n");
    return 2;
  }
  std::printf("xnn_bench %s: XNNPACK sees sse4.1=%d avx=%d fma3=%d avx2=%d avx512f=%d\n", nn::isaName(level),
              cpuinfo_has_x86_sse4_1(), cpuinfo_has_x86_avx(), cpuinfo_has_x86_fma3(), cpuinfo_has_x86_avx2(),
              cpuinfo_has_x86_avx512f());
  std::vector<std::unique_ptr<NetCase>> cases;
  for (const NetEntry& e : kNets) {
    if (!o.nets.empty() && std::find(o.nets.begin(), o.nets.end(), e.name) == o.nets.end()) continue;
    cases.push_back(std::make_unique<NetCase>());
    NetCase& c = *cases.back();
    c.entry = &e;
    // A round whose benchmark does not run, for instance because a filter left it out, keeps NAN
    // and cannot pass for a time of zero.
    c.oursS.assign(size_t(o.rounds), NAN);
    c.denseS = c.sparseS = c.plannedS = c.oursS;
    c.agrees = prepare(c, level, o);
  }
  bool good = true;
  std::string rows;
  if (o.checkOnly) {
    for (const auto& c : cases) {
      rows += std::string(nn::isaName(level)) + "  " + c->entry->name + ": " + c->agreement + "\n";
      good = good && c->agrees;
    }
    writeAll(rowsFd, rows);
    return good ? 0 : 1;
  }
  // Sized before registration and not resized afterwards, because the peak benchmarks hold
  // pointers to its inner vectors.
  Peaks peaks(size_t(nn::kIsaCount));
  for (int l = 0; l < nn::kIsaCount; ++l)
    if (nn::isaSupported(nn::Isa(l))) peaks[size_t(l)].assign(size_t(o.rounds), NAN);
  registerRounds(level, o, cases, &peaks);
  if (o.layers) registerLayers(level, o, cases);
  benchmark::RunSpecifiedBenchmarks();
  // Checked after the benchmarks, so threads started during the runs and still alive are seen as
  // well.
  if (threadCount() != 1) {
    rows += std::string(nn::isaName(level)) + ": " + std::to_string(threadCount()) +
            " threads in the process: the thread's CPU time would miss work, figures void\n";
    good = false;
  }
  for (const auto& c : cases) {
    rows += summaryRow(level, *c, peaks);
    good = good && c->agrees && c->allocations == 0;
  }
  if (o.layers)
    for (const auto& c : cases) printLayers(level, *c);
  writeAll(rowsFd, rows);
  xnn_deinitialize();
  return good ? 0 : 1;
}

}  // namespace xnn_bench
