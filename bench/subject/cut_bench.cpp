// How long the last shot's person stays in the print after a hard cut, played
// live through the plugin.
//
// Shots are photographs of people (media/ and bench/subject/people/, see its
// PROVENANCE.md), each cut to the 16:9 band across its middle at 320 x 180, with
// fresh camera noise in every frame. Each shot is first printed by itself, in a
// fresh instance, for two seconds: every pixel any of those prints inks is the
// shot's own (a fresh start's first frames and its settled print; what the
// analysis of the shot makes by itself). Then, in one instance, a shot
// plays for 1.5 s and the next one cuts in and plays for 20 frames, at 30 fps of
// wall-clock time as a live host hands frames over. With Paper=Transparent, no
// plate offset and full ink density the print's alpha is the person mask.
//
// Figures per cut, counting the cut's own frame as the first of the new shot:
//   old ink   frames whose print inks more than 2 % of the pixels the old shot's
//             settled print had and the new one's own has not (the first three
//             frames of the new shot, and all of its 20)
//   new       the first frame whose print lines up with the new shot's settled
//             print (IoU 0.5 or more), or -1
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/subject/mask_print.h"
#include "ffgl/ffgl_abi.h"
#include "gl/gl_api.h"
#include "host/image_io.h"
#include "host/plugin_host.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kW = 320, kH = 180;
constexpr double kFps = 30.0;
constexpr int kSettleFrames = 60, kShotFrames = 45, kAfterFrames = 20;

const std::vector<std::string> kMaskSettings = {"Person=AI Person", "Paper=Transparent", "Offset=0",
                                                "Ink Density=1", "Mix=1"};

// The host's side of one instance at kW x kH.
struct Instance {
  const PluginHost& host;
  FFInstanceID id = nullptr;
  GLuint input = 0, output = 0, fbo = 0;
  std::vector<uint8_t> readback;

  explicit Instance(const PluginHost& h) : host(h) {}
  ~Instance() {
    if (id) host.deinstantiate(id);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &output);
    glDeleteTextures(1, &input);
  }
  bool open(const std::vector<HostedParam>& params) {
    id = host.instantiate(ffgl::Viewport{0, 0, kW, kH});
    if (!id) return false;
    for (const std::string& s : kMaskSettings) {
      uint32_t index = 0;
      float value = 0.0f;
      std::string error;
      if (!parseAssignment(params, s, &index, &value, &error) || !host.setParameter(id, index, value)) return false;
    }
    for (GLuint* t : {&input, &output}) {
      glGenTextures(1, t);
      glBindTexture(GL_TEXTURE_2D, *t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, output, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return complete;
  }
  // `rgba` bottom-up, as GL has it.
  bool draw(const std::vector<uint8_t>& rgba, double time) {
    glBindTexture(GL_TEXTURE_2D, input);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    host.setTime(id, time);
    return host.process(id, ffgl::TextureInfo{kW, kH, kW, kH, input}, fbo);
  }
  std::vector<uint8_t> alpha() {
    readback.resize(static_cast<size_t>(kW) * kH * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, readback.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    std::vector<uint8_t> a(static_cast<size_t>(kW) * kH);
    for (size_t i = 0; i < a.size(); ++i) a[i] = readback[i * 4 + 3];
    return a;
  }
};

// A shot's frame: the photograph's middle 16:9 band, camera noise of two steps.
std::vector<uint8_t> frameOf(const Image& photo, std::mt19937* rng) {
  std::normal_distribution<float> noise(0.0f, 2.0f);
  const float scale = static_cast<float>(photo.width) / kW;
  const float y0 = 0.5f * (static_cast<float>(photo.height) - scale * kH);
  std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
  for (int32_t y = 0; y < kH; ++y) {
    const int32_t v = std::clamp(static_cast<int32_t>(y0 + scale * static_cast<float>(kH - 1 - y)), 0, photo.height - 1);
    for (int32_t x = 0; x < kW; ++x) {
      const int32_t u = std::clamp(static_cast<int32_t>(scale * static_cast<float>(x)), 0, photo.width - 1);
      const uint8_t* s = &photo.rgba[(static_cast<size_t>(v) * photo.width + u) * 4];
      uint8_t* d = &px[(static_cast<size_t>(y) * kW + x) * 4];
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(std::clamp(std::lround(s[c] + noise(*rng)), 0L, 255L));
      d[3] = 255;
    }
  }
  return px;
}

// Plays `frames` frames of the shot(s) live; `frameAt(f)` gives frame f.
template <typename FrameAt, typename Seen>
bool play(Instance& instance, int frames, FrameAt frameAt, Seen seen) {
  const auto start = Clock::now();
  for (int f = 0; f < frames; ++f) {
    const std::vector<uint8_t>& px = frameAt(f);
    std::this_thread::sleep_until(start + std::chrono::duration<double>(f / kFps));
    if (!instance.draw(px, 1.0 + f / kFps)) return false;
    seen(f, instance);
  }
  return true;
}

double iou(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t both = 0, either = 0;
  for (size_t i = 0; i < a.size(); ++i) both += a[i] >= 128 && b[i] >= 128, either += a[i] >= 128 || b[i] >= 128;
  return either ? static_cast<double>(both) / static_cast<double>(either) : 1.0;
}

// A shot: its photograph, and what the plugin prints for it by itself.
struct Shot {
  std::string name;
  Image photo;
  std::vector<uint8_t> own;      // every pixel a fresh instance's prints inked
  std::vector<uint8_t> settled;  // its print after two seconds
};

bool printAlone(const PluginHost& host, const std::vector<HostedParam>& params, Shot* shot, std::mt19937* rng) {
  Instance instance(host);
  std::vector<uint8_t> px;
  const bool ok = instance.open(params) &&
                  play(instance, kSettleFrames,
                       [&](int) -> const std::vector<uint8_t>& { return px = frameOf(shot->photo, rng); },
                       [&](int, Instance& in) {
                         const std::vector<uint8_t> print = in.alpha();
                         shot->own.resize(print.size(), 0);
                         for (size_t i = 0; i < print.size(); ++i) shot->own[i] = std::max(shot->own[i], print[i]);
                       });
  if (ok) shot->settled = instance.alpha();
  return ok;
}

struct CutFigures {
  int oldFirst = 0, oldAll = 0;  // frames of old ink: of the first three, of all
  int printed = -1;
};

bool playCut(const PluginHost& host, const std::vector<HostedParam>& params, const Shot& a, const Shot& b,
             std::mt19937* rng, CutFigures* out) {
  // The clip's frames before the clock starts: making one takes a while.
  std::vector<std::vector<uint8_t>> clip(kShotFrames + kAfterFrames);
  for (int f = 0; f < kShotFrames + kAfterFrames; ++f) clip[f] = frameOf(f < kShotFrames ? a.photo : b.photo, rng);
  auto oldOnly = [&](size_t i) { return a.settled[i] >= 128 && b.own[i] < 128; };
  size_t oldPixels = 0;
  for (size_t i = 0; i < a.settled.size(); ++i) oldPixels += oldOnly(i);
  Instance instance(host);
  return instance.open(params) &&
         play(instance, kShotFrames + kAfterFrames, [&](int f) -> const std::vector<uint8_t>& { return clip[f]; },
              [&](int f, Instance& in) {
                const int after = f - kShotFrames;
                if (after < 0) return;
                const std::vector<uint8_t> print = in.alpha();
                size_t old = 0;
                for (size_t i = 0; i < print.size(); ++i) old += print[i] >= 128 && oldOnly(i);
                const bool inked = oldPixels > 0 && old * 50 > oldPixels;
                out->oldAll += inked;
                out->oldFirst += inked && after < 3;
                if (out->printed < 0 && iou(print, b.settled) >= 0.5) out->printed = after;
              });
}

int figures(const PluginHost& host) {
  const std::vector<HostedParam> params = host.parameters();
  const char* names[] = {QEV_MEDIA_DIR "/astronaut.png", QEV_PEOPLE_DIR "/cameraman.png",
                         QEV_PEOPLE_DIR "/couple.jpg",    QEV_PEOPLE_DIR "/hug.jpg",
                         QEV_PEOPLE_DIR "/elvis_shop.jpg", QEV_PEOPLE_DIR "/basketball1.png"};
  std::vector<Shot> shots;
  std::mt19937 rng(7);
  for (const char* name : names) {
    Shot shot;
    std::string error;
    shot.name = std::string(name).substr(std::string(name).find_last_of('/') + 1);
    if (!loadImage(name, &shot.photo, &error)) {
      std::fprintf(stderr, "cut_bench: %s\n", error.c_str());
      return 1;
    }
    if (!printAlone(host, params, &shot, &rng)) return 1;
    shots.push_back(std::move(shot));
  }
  int worst = 0;
  std::printf("cut                              old ink (first 3 / all 20)  new shot printed from frame\n");
  for (size_t p = 0; p < shots.size(); ++p) {
    const Shot &a = shots[p], &b = shots[(p + 1) % shots.size()];
    CutFigures c;
    if (!playCut(host, params, a, b, &rng, &c)) return 1;
    const std::string name = a.name + " -> " + b.name;
    std::printf("%-34s %d / %-2d                      %d\n", name.c_str(), c.oldFirst, c.oldAll, c.printed);
    worst = std::max(worst, c.oldAll);
  }
  std::printf("worst: old ink on %d frame(s) after a cut\n", worst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = QEV_PLUGIN_PATH;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--plugin" && i + 1 < argc) {
      plugin = argv[++i];
    } else {
      std::fprintf(stderr, "usage: cut_bench [--plugin LIB]\n");
      return 2;
    }
  }
  return withPlugin("cut_bench", plugin, [](const PluginHost& host) {
    if (!host.initialise()) {
      std::fprintf(stderr, "cut_bench: the plugin refused to initialise\n");
      return 1;
    }
    return figures(host);
  });
}
