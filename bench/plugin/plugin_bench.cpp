// The product library through plugMain, as a host drives it: a whole frame at
// 1920 x 1080 next to a frame that the input and target checks refuse at their
// very last query (the host's colour image is the input), so the second is what
// those checks cost every frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "host/headless_gl.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;
constexpr uint32_t kPersonParam = 8;
constexpr float kWholeFrame = 3.0f;

struct HostSide {
  GLuint input = 0, colour = 0, fbo = 0;
  ffgl::TextureInfo info{};

  void create() {
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    GLuint textures[2];
    glGenTextures(2, textures);
    input = textures[0];
    colour = textures[1];
    for (GLuint t : textures) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  HeadlessGL gl;
  std::string error;
  if (!gl.create(&error)) {
    std::fprintf(stderr, "cannot create the GL context: %s\n", error.c_str());
    return 1;
  }
  if (!gLibrary.open(QEV_PLUGIN, &error)) {
    std::fprintf(stderr, "cannot load %s: %s\n", QEV_PLUGIN, error.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gLibrary.close();
  gl.destroy();
  return 0;
}
