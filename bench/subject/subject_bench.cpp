// One frame of the road at 1280 x 720 (the analyser's process plus a pass that
// samples its mask into the output, finished on the GPU) while the worker runs the
// segmentation network, next to the same road in "Whole Frame" and next to the
// network's own run time. The road must not grow by anything like the network.
// Also the worker's CPU for one analysed frame, the region arithmetic's share (and
// the connected-area search's within it) and the temporal blend's motion step's.
// Also the host's side of an instance's life: adding and removing one, and the
// first frame back after a pause, with the worker gone for idleness or still there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effects/drumprint.h"
#include "subject/connected_areas.h"
#include "subject/worker_flow_cpu.h"
#include "subject/subject.h"
#include "subject/worker_analysis.h"
#include "subject/render_motion_gpu.h"
#include "subject/subject_regions.h"
#include "gl/shader.h"
#include "host/headless_gl.h"
#include "nn/runner.h"

namespace {

constexpr int32_t kW = 1280, kH = 720;

const char kSampleMaskBody[] = R"GLSL(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform sampler2D uMask;
void main()
{
    fragColor = texture( uIn, vUV ) * texture( uMask, vUV ).r;
}
)GLSL";

const uint8_t kWhite = 255;

// One frame through the analyser.
void process(fx::Subject& subject, GLuint input, int32_t mode, double time, GLuint hostFbo) {
  fx::SubjectFrame f;
  f.inputTexture = input;
  f.width = kW;
  f.height = kH;
  f.mode = static_cast<fx::SubjectMode>(mode);
  f.edgeSoft = 0.3f;
  f.time = time;
  f.deltaTime = 1.0 / 60;
  f.hostFbo = hostFbo;
  subject.process(f);
}

struct Road {
  Texture input;
  RenderTarget host;
  ShaderProgram pass;
  FullScreenTriangle triangle;
  Texture white;  // the mask when the analyser has none, as the plugin's
  fx::Subject subject;
  double time = 1.0;

  bool init() {
    std::vector<uint8_t> px(static_cast<size_t>(kW * kH) * 4);
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        uint8_t* p = &px[static_cast<size_t>(y * kW + x) * 4];
        const bool figure = (x - 640) * (x - 640) / 4 + (y - 300) * (y - 300) < 200 * 200;
        p[0] = figure ? 220 : static_cast<uint8_t>(x * 255 / kW);
        p[1] = figure ? 140 : static_cast<uint8_t>(y * 255 / kH);
        p[2] = figure ? 100 : 128;
        p[3] = 255;
      }
    }
    return input.create(kW, kH, GL_RGBA8, true, false, px.data()) &&
           host.create(kW, kH, GL_RGBA8, false, false) &&
           pass.build(kFullScreenVS, fragmentSource(kSampleMaskBody).c_str(), "bench-pass") && triangle.create() &&
           white.create(1, 1, GL_R8, true, false, &kWhite) && subject.init();
  }

  void frame(int32_t mode) {
    process(subject, input.id, mode, time, host.fbo);
    time += 1.0 / 60;
    const GLuint mask = subject.maskTexture() ? subject.maskTexture() : white.id;
    glBindFramebuffer(GL_FRAMEBUFFER, host.fbo);
    glViewport(0, 0, kW, kH);
    glUseProgram(pass.id);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, mask);
    glUniform1i(pass.uniform("uMask"), 1);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, input.id);
    glUniform1i(pass.uniform("uIn"), 0);
    triangle.draw();
    resetGLState();
    glFinish();  // count the GPU's share of the frame too
  }

  void release() {
    subject.release();
    white.release();
    triangle.release();
    pass.release();
    host.release();
    input.release();
  }
};

enum Variant { kBusyWorker = 0, kNoAnalysis = 1, kWholeFrame = 2, kQuickWorkerCloseUp = 3, kQuickWorkerTwoFar = 4 };

// In the busy case the worker keeps running the landscape network for as long as
// the timed frames last: every timed frame meets a busy worker (busy_share 1).
std::atomic<bool> gKeepBusy{false};

void BM_FrameRoad(benchmark::State& state) {
  const Variant variant = static_cast<Variant>(state.range(0));
  const int32_t mode = variant == kWholeFrame ? 3 : 1;
  Road road;
  nn::Runner net;  // used by the worker thread only
  if (variant == kBusyWorker) {
    road.subject.hooks().segment = [&net](const uint8_t* frame, int32_t w, int32_t h, float* mask) {
      if (!net.loaded()) net.load(nn::kSegNetLandscape);
      for (int32_t i = 0; i < w * h; ++i) {
        for (int c = 0; c < 3; ++c) net.input()[i * 3 + c] = frame[i * 4 + c] * (1.0f / 255);
      }
      do {
        net.run();
      } while (gKeepBusy.load());
      std::copy(net.output(), net.output() + w * h, mask);
    };
  }
  // A worker that answers at once, so every frame that may capture does: the
  // render thread's most work per frame. Close up, a person fills the frame and
  // the worker looks at the whole frame alone; two small performers far apart
  // give two regions, the whole frame and two blocks read back.
  if (variant == kQuickWorkerCloseUp || variant == kQuickWorkerTwoFar) {
    const bool twoFar = variant == kQuickWorkerTwoFar;
    road.subject.hooks().segment = [twoFar](const uint8_t*, int32_t w, int32_t h, float* mask) {
      for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
          const bool small = y > h / 2 && y < h * 9 / 10 && ((x > w / 10 && x < w / 7) || (x > w * 6 / 7 && x < w * 9 / 10));
          mask[y * w + x] = !twoFar || small ? 1.0f : 0.0f;
        }
      }
    };
  }
  if (!road.init()) {
    state.SkipWithError("GL set-up failed");
    return;
  }
  // Warm-up: networks loaded, first results in, buffers grown.
  for (int i = 0; i < 400; ++i) {
    road.frame(mode);
    if (mode == 3 || road.subject.snapshot().publishedSeq >= 2) break;
  }
  if (variant == kNoAnalysis) road.subject.hooks().holdReadbacks = 7;  // no read-back, no hand-off
  if (variant == kBusyWorker) gKeepBusy = true;
  uint64_t seq0, busyFrames = 0;
  {
    seq0 = road.subject.snapshot().publishedSeq;
  }
  for (auto _ : state) {
    road.frame(mode);
    busyFrames += road.subject.snapshot().workerBusy;
  }
  gKeepBusy = false;
  uint64_t analyses;
  {
    analyses = road.subject.snapshot().publishedSeq - seq0;
  }
  state.counters["analyses"] = static_cast<double>(analyses);
  int32_t blocks = 0;  // read back by the last captures
  const fx::SubjectSnapshot snap = road.subject.snapshot();
  for (const fx::ReadbackRing::Slot& slot : snap.slots) blocks = std::max(blocks, slot.desc.blocks());
  state.counters["blocks"] = blocks;
  state.counters["busy_share"] = static_cast<double>(busyFrames) / static_cast<double>(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  road.release();
}
BENCHMARK(BM_FrameRoad)->Arg(kBusyWorker)->ArgName("ai_person_worker_busy")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameRoad)->Arg(kNoAnalysis)->ArgName("ai_person_no_analysis")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameRoad)->Arg(kWholeFrame)->ArgName("whole_frame")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameRoad)->Arg(kQuickWorkerCloseUp)->ArgName("quick_worker_close_up")->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FrameRoad)->Arg(kQuickWorkerTwoFar)->ArgName("quick_worker_two_regions")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Removing an instance: the analyser's release (which stops and joins its worker)
// right after the frames that handed the worker its first frame, so the worker is
// loading its network or running it, as when a host removes an effect it has just
// added. Each iteration is a new instance; median and worst over all of them.
void BM_Deinstantiate(benchmark::State& state) {
  std::vector<double> ms, joinMs;
  int busy = 0;
  for (auto _ : state) {
    Road road;
    if (!road.init()) {
      state.SkipWithError("GL set-up failed");
      return;
    }
    for (int f = 0; f < 4; ++f) {
      road.frame(1);
      road.time += 1.0 / 30;  // every frame is due for a capture
    }
    {
      busy += road.subject.snapshot().workerBusy || road.subject.snapshot().framePending;
    }
    const auto t0 = std::chrono::steady_clock::now();
    road.subject.workerForTest().stop();  // the part of the release that waits for the worker
    const auto t1 = std::chrono::steady_clock::now();
    road.subject.release();
    const auto t2 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t2 - t0).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1e3);
    joinMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    road.release();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
  std::sort(joinMs.begin(), joinMs.end());
  state.counters["join_median_ms"] = joinMs[joinMs.size() / 2];
  state.counters["join_worst_ms"] = joinMs.back();
  state.counters["busy_share"] = static_cast<double>(busy) / static_cast<double>(ms.size());
}
BENCHMARK(BM_Deinstantiate)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// An instance drawn until its worker has loaded the network and published, then
// left undrawn: until its worker has left (the idle period shortened to 50 ms), or
// for as long with a worker that stays. Returns false when the worker did not leave.
bool drawThenIdle(Road& road, bool workerLeaves) {
  road.subject.setIdleExit(std::chrono::milliseconds(workerLeaves ? 50 : 100000));
  if (!road.init()) return false;
  for (int i = 0; i < 400; ++i) {
    road.frame(1);
    if (road.subject.snapshot().publishedSeq >= 1) break;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (!workerLeaves && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300)) return true;
    {
      if (road.subject.snapshot().workerGone) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

enum Return { kWorkerStayed = 0, kWorkerLeft = 1 };

// Coming back after a pause: the analyser's part of the first frame on the host's
// thread (process(), whose GL work the driver finishes later, and then that work
// finished). With the worker gone it joins it (it has returned) and starts a new
// one; compare with the worker that stayed through the same pause.
void BM_ReturnAfterPause(benchmark::State& state) {
  const bool left = state.range(0) == kWorkerLeft;
  std::vector<double> callMs, finishMs;
  for (auto _ : state) {
    Road road;
    if (!drawThenIdle(road, left)) {
      state.SkipWithError("the worker did not leave");
      return;
    }
    glFinish();
    const auto t0 = std::chrono::steady_clock::now();
    process(road.subject, road.input.id, 1, road.time, road.host.fbo);
    const auto t1 = std::chrono::steady_clock::now();
    glFinish();
    const auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    callMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    finishMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    road.release();
  }
  std::sort(callMs.begin(), callMs.end());
  std::sort(finishMs.begin(), finishMs.end());
  state.counters["call_median_ms"] = callMs[callMs.size() / 2];
  state.counters["call_worst_ms"] = callMs.back();
  state.counters["gl_finish_median_ms"] = finishMs[finishMs.size() / 2];
}
BENCHMARK(BM_ReturnAfterPause)->Arg(kWorkerStayed)->ArgName("worker_stayed")->Iterations(15)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReturnAfterPause)->Arg(kWorkerLeft)->ArgName("worker_left")->Iterations(15)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Removing an instance whose worker has already left for idleness: the stop joins a
// finished thread (compare BM_Deinstantiate's, which meets a busy worker).
void BM_DeinstantiateIdle(benchmark::State& state) {
  std::vector<double> ms, joinMs;
  for (auto _ : state) {
    Road road;
    if (!drawThenIdle(road, true)) {
      state.SkipWithError("the worker did not leave");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    road.subject.workerForTest().stop();
    const auto t1 = std::chrono::steady_clock::now();
    road.subject.release();
    const auto t2 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t2 - t0).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1e3);
    joinMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    road.release();
  }
  std::sort(ms.begin(), ms.end());
  std::sort(joinMs.begin(), joinMs.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
  state.counters["join_median_ms"] = joinMs[joinMs.size() / 2];
  state.counters["join_worst_ms"] = joinMs.back();
}
BENCHMARK(BM_DeinstantiateIdle)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

// Adding an instance: the GL set-up of the print effect and of the analyser, as
// an instance makes it on the host's thread, and its first frame (where a driver
// may finish compiling what it deferred), after earlier instances have come and
// gone. The first iteration is the process's first instance.
void BM_Instantiate(benchmark::State& state) {
  Road road;  // the host's input and target
  if (!road.init()) {
    state.SkipWithError("GL set-up failed");
    return;
  }
  const float params[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.0f};
  std::vector<double> setupMs, frameMs;
  for (auto _ : state) {
    std::unique_ptr<fx::Effect> effect(createDrumprint());
    fx::Subject subject;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = effect->init() && subject.init();
    glFinish();
    const auto t1 = std::chrono::steady_clock::now();
    if (ok) {
      process(subject, road.input.id, 1, road.time, road.host.fbo);
      fx::FrameContext ctx;
      ctx.width = kW;
      ctx.height = kH;
      ctx.time = road.time;
      ctx.inputTexture = road.input.id;
      ctx.maskTexture = subject.maskTexture();
      ctx.subject = &subject.info();
      ctx.targetFbo = road.host.fbo;
      ctx.params = params;
      effect->render(ctx);
      resetGLState();
      glFinish();
    }
    const auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    setupMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    frameMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    subject.release();
    effect->deinit();
    if (!ok) {
      state.SkipWithError("GL set-up failed");
      return;
    }
  }
  road.release();
  state.counters["first_setup_ms"] = setupMs.front();
  state.counters["first_frame_ms"] = frameMs.front();
  std::sort(setupMs.begin(), setupMs.end());
  std::sort(frameMs.begin(), frameMs.end());
  state.counters["setup_median_ms"] = setupMs[setupMs.size() / 2];
  state.counters["setup_worst_ms"] = setupMs.back();
  state.counters["frame_median_ms"] = frameMs[frameMs.size() / 2];
  state.counters["frame_worst_ms"] = frameMs.back();
}
BENCHMARK(BM_Instantiate)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The motion estimate between two 256 x 144 reduced frames and the warp of a mask
// of that size, finished on the GPU: what compensating the mask's age adds to a
// frame, next to the road's own frame above.
void BM_MotionEstimateAndWarp(benchmark::State& state) {
  constexpr int32_t w = 256, h = 144;
  std::vector<uint8_t> a(static_cast<size_t>(w * h) * 4), b(a.size()), mask(static_cast<size_t>(w * h));
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y * w + x);
      for (int c = 0; c < 3; ++c) {
        a[i * 4 + c] = static_cast<uint8_t>((x * 7 + y * 3 + c * 50 + (x * y) % 13 * 9) & 255);
        b[i * 4 + c] = static_cast<uint8_t>(((x - 5) * 7 + (y - 2) * 3 + c * 50 + ((x - 5) * (y - 2)) % 13 * 9) & 255);
      }
      a[i * 4 + 3] = b[i * 4 + 3] = 255;
      mask[i] = (x - 128) * (x - 128) + (y - 72) * (y - 72) < 50 * 50 ? 255 : 0;
    }
  }
  Texture previous, current, maskTexture;
  RenderTarget host;
  fx::RenderMotionGpu motion;
  if (!previous.create(w, h, GL_RGBA8, true, false, a.data()) || !current.create(w, h, GL_RGBA8, true, false, b.data()) ||
      !maskTexture.create(w, h, GL_R8, true, false, mask.data()) || !host.create(64, 64, GL_RGBA8, false, false) ||
      !motion.init()) {
    state.SkipWithError("GL set-up failed");
    return;
  }
  // Arg 1: a stream, each frame estimated from the last one's kept pyramid (the
  // two frames taking turns).
  const bool stream = state.range(0) != 0;
  if (stream) motion.estimate(previous.id, current.id, w, h, host.fbo);
  bool turn = false;
  for (auto _ : state) {
    const GLuint flow = stream ? motion.estimateFromLast(turn ? current.id : previous.id, w, h, host.fbo)
                               : motion.estimate(previous.id, current.id, w, h, host.fbo);
    turn = !turn;
    motion.warp(maskTexture.id, w, h, flow, host.fbo);
    glFinish();
  }
  motion.release();
  host.release();
  maskTexture.release();
  current.release();
  previous.release();
}
BENCHMARK(BM_MotionEstimateAndWarp)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("from_last")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_SegmentationNetwork(benchmark::State& state) {
  nn::Runner runner;
  runner.load(state.range(0) ? nn::kSegNetLandscape : nn::kSegNetSquare);
  const nn::TensorDesc& in = runner.shape(runner.inputIndex);
  const size_t n = static_cast<size_t>(in.n) * in.h * in.w * in.c;
  for (size_t i = 0; i < n; ++i) runner.input()[i] = static_cast<float>(i % 255) / 255.0f;
  for (auto _ : state) {
    runner.run();
    benchmark::DoNotOptimize(runner.output()[0]);
  }
}
BENCHMARK(BM_SegmentationNetwork)->Arg(1)->ArgName("landscape_256x144")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentationNetwork)->Arg(0)->ArgName("square_256x256")->Unit(benchmark::kMillisecond)->UseRealTime();

// The worker's CPU for one analysed frame on the 256 x 144 analysis frame: the
// networks its plan asks for and the post-processing (blend, regions, lumas, box
// and head, mask bytes), without the face crop. The frames the analysis is made of:
//   plan:1 the whole frame alone (a close-up performer between detections: selfie)
//   plan:2 a search tile alone (nobody tracked: the detector)
//   plan:3 the whole frame with the detector on it (nobody tracked, every third
//          frame; the detector finds nobody in this picture, so the face network
//          runs too)
//   plan:4 a tracked performer and a tile (one performer: full-body network and
//          detector)
//   plan:5 two tracked performers (the full-body network twice)
// Its CPU column is the figure the worker's budget per analysed frame is counted in.
void BM_WorkerFrame(benchmark::State& state) {
  constexpr int32_t w = 256, h = 144;
  constexpr float kAspect = 16.0f / 9.0f;
  fx::FramePacket packet;
  packet.size = fx::AnalysisSize::forAspect(static_cast<float>(w) / h);
  fx::RegionPlan& plan = packet.plan;
  const auto look = [&plan](fx::LookKind kind, const fx::RegionRect& rect, bool detect) {
    fx::Look& l = plan.looks[plan.count++];
    l = fx::Look{kind, rect, plan.count, detect};
  };
  const fx::RegionRect region{0.3f, 0.1f, 0.55f, 0.35f}, other{0.6f, 0.1f, 0.85f, 0.35f};
  plan.count = 0;
  switch (state.range(0)) {
    case 1: look(fx::LookKind::WholeFrame, fx::RegionRect{}, false); break;
    case 2: look(fx::LookKind::Search, fx::searchTile(0, kAspect, kAspect), true); break;
    case 3: look(fx::LookKind::WholeFrame, fx::RegionRect{}, true); break;
    case 4:
      look(fx::LookKind::Track, region, false);
      look(fx::LookKind::Search, fx::searchTile(0, kAspect, kAspect), true);
      break;
    default:
      look(fx::LookKind::Track, region, false);
      look(fx::LookKind::Track, other, false);
      break;
  }
  std::vector<uint8_t>& frame = packet.pixels;
  frame.resize(static_cast<size_t>(w * h) * 4 * static_cast<size_t>(packet.blocks()));
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &frame[static_cast<size_t>(y * w + x) * 4];
      const bool figure = (x - 128) * (x - 128) / 4 + (y - 60) * (y - 60) < 40 * 40;
      p[0] = figure ? 220 : static_cast<uint8_t>(x);
      p[1] = figure ? 140 : static_cast<uint8_t>(y);
      p[2] = figure ? 100 : 128;
      p[3] = 255;
    }
  }
  for (int32_t b = 1; b < packet.blocks(); ++b) {
    std::copy(frame.begin(), frame.begin() + w * h * 4, frame.begin() + static_cast<std::ptrdiff_t>(b) * w * h * 4);
  }
  packet.frameAspect = kAspect;
  fx::FrameAnalyser analyser;
  fx::SubjectInfo info;
  std::vector<uint8_t> maskBytes;
  // The first frame starts the tracker (the whole frame alone); the second loads
  // the plan's networks.
  for (int k = 0; k < 2; ++k) analyser.analyse(packet, nullptr, &info, &maskBytes);
  for (auto _ : state) {
    analyser.analyse(packet, nullptr, &info, &maskBytes);
    benchmark::DoNotOptimize(maskBytes.data());
  }
}
BENCHMARK(BM_WorkerFrame)->DenseRange(1, 5)->ArgName("plan")->Unit(benchmark::kMillisecond);

// The region arithmetic's own share of an analysed frame with a small performer:
// the plan, the looks' outputs into the 256 x 144 frame mask, and the update that
// follows the people; the networks' runs are not in it. Arg 0: a performer of a
// sixth; 1: of a third, whose closer looks take turns with their region's.
void BM_RegionArithmetic(benchmark::State& state) {
  constexpr int32_t w = 256, h = 144;
  std::vector<float> look(static_cast<size_t>(w * h), 0.0f), mask(static_cast<size_t>(w * h));
  // A performer a sixth (or a third) of the frame's height, in every look's output
  // alike: the tracker then keeps making regions and dropping them, the costlier
  // case.
  const bool third = state.range(0) == 1;
  for (int32_t y = third ? 80 : 96; y < 120; ++y) {
    for (int32_t x = 124; x < (third ? 140 : 132); ++x) look[static_cast<size_t>(y * w + x)] = 0.9f;
  }
  fx::RegionTracker tracker;
  tracker.reset(16.0f / 9.0f, 16.0f / 9.0f);
  const float* outputs[fx::kMaxRegionRuns] = {look.data(), look.data()};
  // The detector finds them wherever it looks.
  fx::FoundPeople found;
  fx::FoundPerson who;
  who.box = fx::RegionRect{124.0f / w, 1.0f - 120.0f / h, (third ? 140.0f : 132.0f) / w, 1.0f - (third ? 80.0f : 96.0f) / h};
  who.region = who.box;
  found.add(who);
  int64_t runs = 0;
  for (auto _ : state) {
    const fx::RegionPlan& plan = tracker.plan();
    runs += plan.count;
    tracker.assemble(plan, outputs, w, h, found, mask.data(), w, h);
    tracker.update(mask.data(), w, h);
  }
  state.counters["runs_per_frame"] = static_cast<double>(runs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RegionArithmetic)->ArgName("third")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The connected-area search alone, on a 256 x 144 frame mask: a performer of a
// sixth of the frame's height and, with arg 1, a speckle of one pixel in every 61
// (noise the search labels and sets aside). It runs several times per analysed
// frame (the frame mask, the looks' outputs, the people's boxes in them); items are
// pixels.
void BM_ConnectedAreas(benchmark::State& state) {
  constexpr int32_t w = 256, h = 144;
  std::vector<float> mask(static_cast<size_t>(w * h), 0.0f);
  for (int32_t y = 96; y < 120; ++y) {
    for (int32_t x = 124; x < 132; ++x) mask[static_cast<size_t>(y * w + x)] = 0.9f;
  }
  if (state.range(0) == 1) {
    for (size_t i = 0; i < mask.size(); i += 61) mask[i] = std::max(mask[i], 0.6f);
  }
  nn::PageVector<int32_t> labels, stack;
  fx::ConnectedArea areas[16];
  const fx::AreaSearch search{mask.data(), w, h, 0.5f, fx::minTrackedArea(w * h)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(fx::findConnectedAreas(search, &labels, &stack, areas, 16));
    benchmark::DoNotOptimize(labels.data());
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_ConnectedAreas)->ArgName("speckled")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The temporal blend's motion step, its share of an analysed frame: the luma
// pyramid of a new 256 x 144 frame, the estimate from the last one and the last
// mask moved by it. The frames alternate between a textured picture and the same
// moved 5 pixels right and 3 down, so every frame has motion to find.
void BM_FrameFlow(benchmark::State& state) {
  constexpr int32_t w = 256, h = 144;
  std::vector<uint8_t> frames[2];
  for (int k = 0; k < 2; ++k) {
    frames[k].resize(static_cast<size_t>(w * h));
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const int32_t u = x - 5 * k, v = y + 3 * k;
        frames[k][static_cast<size_t>(y * w + x)] = static_cast<uint8_t>((u * 37 + v * 11 + (u * v) % 23) & 255);
      }
    }
  }
  std::vector<float> mask(static_cast<size_t>(w * h), 0.3f), moved(mask.size());
  fx::WorkerFlowCpu flow;
  flow.setFrame(frames[1].data(), w, h);
  int k = 0;
  int64_t moving = 0;
  for (auto _ : state) {
    flow.setFrame(frames[k].data(), w, h);
    k ^= 1;
    if (flow.estimate()) {
      ++moving;
      flow.warp(mask.data(), moved.data());
    }
    benchmark::DoNotOptimize(moved.data());
  }
  state.counters["moving"] = static_cast<double>(moving) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrameFlow)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  HeadlessGL gl;
  std::string error;
  if (!gl.create(&error)) {
    std::fprintf(stderr, "cannot create the GL context: %s\n", error.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gl.destroy();
  return 0;
}
