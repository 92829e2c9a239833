// The product library through plugMain, as a host drives it: a whole frame at
// 1920 x 1080 next to a frame that the input and target checks refuse at their
// very last query (the host's colour image is the input), so the second is what
// those checks cost every frame. And the first frames of a new instance on a new
// context, where the driver meets the programs for the first time
// (BM_FirstFrames; run it with MESA_SHADER_CACHE_DISABLE=true for a fresh
// install's driver, without for one whose shader cache is warm).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gl/gl_api.h"
#include "host/headless_gl.h"
#include "host/image_io.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"
#include "tests/plugin/test_seam.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;
constexpr uint32_t kPersonParam = 8;
constexpr float kWholeFrame = 3.0f;

// The host's input (noise, or a picture stretched over it) and framebuffer; the
// input sampled as the preview host samples it (linear, clamped to the edge).
struct HostSide {
  GLuint input = 0, colour = 0, fbo = 0;
  ffgl::TextureInfo info{};

  void create(const Image* picture = nullptr) {
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    for (uint32_t y = 0; picture && y < kH; ++y) {
      const size_t sy = static_cast<size_t>(picture->height - 1) - y * static_cast<size_t>(picture->height) / kH;
      for (uint32_t x = 0; x < kW; ++x) {
        const size_t sx = x * static_cast<size_t>(picture->width) / kW;
        std::copy_n(&picture->rgba[(sy * static_cast<size_t>(picture->width) + sx) * 4], 4,
                    &px[(static_cast<size_t>(y) * kW + x) * 4]);
      }
    }
    GLuint textures[2];
    glGenTextures(2, textures);
    input = textures[0];
    colour = textures[1];
    for (GLuint t : textures) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    info = ffgl::TextureInfo{kW, kH, kW, kH, input};
  }
  void release() {
    glDeleteFramebuffers(1, &fbo);
    const GLuint textures[2] = {input, colour};
    glDeleteTextures(2, textures);
  }
};

PluginLibrary gLibrary;

// Whole Frame: the print's own passes, without the analyser's read-backs.
void BM_PluginFrame(benchmark::State& state) {
  const bool refused = state.range(0) != 0;
  PluginHost host(gLibrary.plugMain);
  HostSide side;
  side.create();
  host.initialise();
  FFInstanceID id = host.instantiate(ffgl::Viewport{0, 0, kW, kH});
  if (!id || !host.setParameter(id, kPersonParam, kWholeFrame)) {
    state.SkipWithError("instantiate failed");
    return;
  }
  ffgl::TextureInfo input = side.info;
  if (refused) input.Handle = side.colour;
  bool answers = true;
  for (auto _ : state) {
    answers = host.process(id, input, side.fbo) != refused && answers;
    glFinish();
  }
  if (!answers) state.SkipWithError(refused ? "a frame was drawn" : "a frame was refused");
  host.deinstantiate(id);
  host.deinitialise();
  side.release();
}
BENCHMARK(BM_PluginFrame)->Arg(0)->ArgName("drawn")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PluginFrame)->Arg(1)->ArgName("refused_at_the_last_check")->Unit(benchmark::kMicrosecond)->UseRealTime();

HeadlessGL* gMainContext = nullptr;
PluginLibrary gTestLibrary;  // the test build: its probe tells when the first mask is drawn
QevTestSeamFn gSeam = nullptr;
Image gPerformer;  // the sample photograph: a person for the network to find

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct FirstFrames {
  double instantiate = 0, first = 0, firstMasked = 0, steady = 0;
  int framesToMask = 0;
};

// One instance's life on a context of its own (nothing compiled on it yet), in
// the default person mode (Auto, an opaque input: the network's mask), on the
// sample photograph. Each call is timed to its end on the GPU (glFinish). The
// first masked frame is the one that takes up the worker's first result: its
// mask is moved to the frame (the motion passes) and refined.
bool firstFrames(FirstFrames* out, std::string* error) {
  HeadlessGL gl;
  if (!gl.create(error)) return false;
  PluginHost host(gTestLibrary.plugMain);
  host.initialise();
  HostSide side;
  side.create(&gPerformer);
  glFinish();
  auto start = std::chrono::steady_clock::now();
  FFInstanceID id = host.instantiate(ffgl::Viewport{0, 0, kW, kH});
  glFinish();
  out->instantiate = msSince(start);
  bool ok = id != nullptr;
  QevFrameProbe probe{};
  const auto frame = [&] {
    start = std::chrono::steady_clock::now();
    ok = host.process(id, side.info, side.fbo) && ok;
    glFinish();
    const double ms = msSince(start);
    gSeam(kQevTestReadProbe, id, &probe);
    return ms;
  };
  if (ok) out->first = frame();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  out->framesToMask = 1;
  while (ok && probe.subjectConsumedSeq == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out->firstMasked = frame();
    ++out->framesToMask;
  }
  if (probe.subjectConsumedSeq == 0) ok = false;
  std::vector<double> later;
  for (int i = 0; ok && i < 5; ++i) later.push_back(frame());
  if (!later.empty()) {
    std::sort(later.begin(), later.end());
    out->steady = later[later.size() / 2];
  }
  if (id) host.deinstantiate(id);
  host.deinitialise();  // the programs go with their context
  side.release();
  gl.destroy();
  gMainContext->makeCurrent();
  if (!ok) *error = "no masked frame was drawn";
  return ok;
}

void BM_FirstFrames(benchmark::State& state) {
  const char* disabled = std::getenv("MESA_SHADER_CACHE_DISABLE");
  const bool cacheOff = disabled && std::string(disabled) == "true";
  if (!gSeam || gPerformer.rgba.empty()) {
    state.SkipWithError("the test build's seam or the sample photograph is missing");
    return;
  }
  std::string error;
  FirstFrames f;
  // A warm cache is one that has seen these programs: one life before the timed ones.
  if (!cacheOff && !firstFrames(&f, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  FirstFrames sum;
  int lives = 0;
  for (auto _ : state) {
    if (!firstFrames(&f, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime((f.first + f.firstMasked) / 1000.0);
    sum.instantiate += f.instantiate;
    sum.first += f.first;
    sum.firstMasked += f.firstMasked;
    sum.steady += f.steady;
    sum.framesToMask += f.framesToMask;
    ++lives;
  }
  state.SetLabel(cacheOff ? "shader cache off" : "shader cache on (warm)");
  state.counters["instantiate_ms"] = sum.instantiate / lives;
  state.counters["first_frame_ms"] = sum.first / lives;
  state.counters["first_masked_frame_ms"] = sum.firstMasked / lives;
  state.counters["later_frame_ms"] = sum.steady / lives;
  state.counters["frames_to_mask"] = static_cast<double>(sum.framesToMask) / lives;
}
BENCHMARK(BM_FirstFrames)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  HeadlessGL gl;
  std::string error;
  if (!gl.create(&error)) {
    std::fprintf(stderr, "cannot create the GL context: %s\n", error.c_str());
    return 1;
  }
  gMainContext = &gl;
  if (!gLibrary.open(QEV_PLUGIN, &error)) {
    std::fprintf(stderr, "cannot load %s: %s\n", QEV_PLUGIN, error.c_str());
    return 1;
  }
  if (gTestLibrary.open(QEV_TEST_PLUGIN, &error)) gSeam = findTestSeam(QEV_TEST_PLUGIN);
  if (!loadImage(QEV_SAMPLE_PICTURE, &gPerformer, &error)) std::fprintf(stderr, "%s\n", error.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gTestLibrary.close();
  gLibrary.close();
  gl.destroy();
  return 0;
}
