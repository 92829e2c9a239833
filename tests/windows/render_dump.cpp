// render-dump: renders a picture through the plugin's test build exactly as a host
// would, on a clock the test seam holds still, and writes what came out: the frame,
// the network's 8-bit mask and the refined mask. Built for Linux and for Windows
// from the same source, so that the two builds' results can be compared.
//
//   render-dump --plugin LIBRARY --in PICTURE --out FOLDER [--used WxH] [--stage H] [--frames N]
//   render-dump --compare FOLDER_A FOLDER_B
//
// --used WxH hands the picture over as a texture whose used part is only the lower
// left WxH (hosts pad textures), and renders at that size: a 16:9 size takes the
// landscape network, a square picture the square one.
//
// --stage H first sets the picture on a dark 640 x 360 stage, H of its height tall,
// centre stage, its foot a tenth of the height above the bottom: a far performer,
// whom the analysis follows with regions of its own. --frames N renders N frames
// (40 unless given).
//
// The host works in lock-step with the worker: after each frame it finishes the GL
// work (so a capture's read-back is done by the next frame) and waits until the
// worker has analysed whatever it was handed. A capture is drawn only while the
// worker is idle, with the looks the analysis before it planned, so the sequence of
// analyses is the same in every run and on both builds, whatever the worker's real
// speed. For a close-up every analysis of the still picture is the same; for a far
// performer the analyses follow the tracker's plans, one after the other. The last
// frame then depends only on the frame count and the clock, which are fixed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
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

constexpr int kDefaultFrames = 40;
constexpr double kFrameTime = 1.0 / 30.0;
constexpr int32_t kStageW = 640, kStageH = 360;

// The picture `height` of a dark stage's height tall, centre stage, its foot a tenth
// above the bottom (rows top-down, as loaded); nearest-neighbour in whole numbers,
// so both builds make the same stage.
Image onStage(const Image& picture, float height) {
  Image stage{kStageW, kStageH, std::vector<uint8_t>(static_cast<size_t>(kStageW) * kStageH * 4)};
  for (size_t i = 0; i < stage.rgba.size(); i += 4) {
    stage.rgba[i] = 18;
    stage.rgba[i + 1] = 18;
    stage.rgba[i + 2] = 24;
    stage.rgba[i + 3] = 255;
  }
  const int32_t th = std::max(1, static_cast<int32_t>(height * kStageH + 0.5f));
  const int32_t tw = std::max(1, picture.width * th / std::max(picture.height, 1));
  const int32_t x0 = (kStageW - tw) / 2, y0 = kStageH - kStageH / 10 - th;
  for (int32_t dy = 0; dy < th; ++dy) {
    const int32_t y = y0 + dy;
    if (y < 0 || y >= kStageH) continue;
    const int32_t sy = dy * picture.height / th;
    for (int32_t dx = 0; dx < tw; ++dx) {
      const int32_t x = x0 + dx;
      if (x < 0 || x >= kStageW) continue;
      const int32_t sx = dx * picture.width / tw;
      std::memcpy(&stage.rgba[(static_cast<size_t>(y) * kStageW + x) * 4],
                  &picture.rgba[(static_cast<size_t>(sy) * picture.width + sx) * 4], 4);
    }
  }
  return stage;
}

// One dump file: "w h channels kind\n" then the raw values.
struct Dump {
  int32_t width = 0, height = 0, channels = 0;
  std::string kind;  // "u8" or "f32"
  std::vector<uint8_t> bytes;
};

bool writeDump(const std::string& path, const Dump& d) {
  std::ofstream f(path, std::ios::binary);
  f << d.width << ' ' << d.height << ' ' << d.channels << ' ' << d.kind << '\n';
  f.write(reinterpret_cast<const char*>(d.bytes.data()), static_cast<std::streamsize>(d.bytes.size()));
  return static_cast<bool>(f);
}

bool readDump(const std::string& path, Dump* d) {
  std::ifstream f(path, std::ios::binary);
  if (!(f >> d->width >> d->height >> d->channels >> d->kind)) return false;
  f.get();
  const size_t size = d->kind == "f32" ? 4 : 1;
  d->bytes.resize(static_cast<size_t>(d->width) * d->height * d->channels * size);
  f.read(reinterpret_cast<char*>(d->bytes.data()), static_cast<std::streamsize>(d->bytes.size()));
  return static_cast<bool>(f);
}

// A texture's level 0 as the GL stores it: 8-bit formats as bytes, others as floats.
bool readTexture(GLuint texture, Dump* d) {
  if (!texture) return false;
  glBindTexture(GL_TEXTURE_2D, texture);
  GLint w = 0, h = 0, format = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  d->width = w;
  d->height = h;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  if (format == GL_R8) {
    d->channels = 1;
    d->kind = "u8";
    d->bytes.resize(static_cast<size_t>(w) * h);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, d->bytes.data());
  } else if (format == GL_RGBA8) {
    d->channels = 4;
    d->kind = "u8";
    d->bytes.resize(static_cast<size_t>(w) * h * 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, d->bytes.data());
  } else {
    d->channels = 4;
    d->kind = "f32";
    d->bytes.resize(static_cast<size_t>(w) * h * 16);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, d->bytes.data());
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  return w > 0 && h > 0 && glGetError() == GL_NO_ERROR;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "render-dump: %s\n", message.c_str());
  return 1;
}

int render(const std::string& pluginPath, const std::string& picture, const std::string& out,
           int32_t usedW, int32_t usedH, float stageHeight, int frames) {
  HeadlessGL gl;
  std::string error;
  if (!gl.create(&error)) return fail("no GL context: " + error);
  std::printf("%s\n", HeadlessGL::describe().c_str());

  Image image;
  if (!loadImage(picture, &image, &error)) return fail(error);
  if (stageHeight > 0.0f) image = onStage(image, stageHeight);
  flipRows(&image);  // GL's rows run bottom-up
  const int32_t hwW = image.width, hwH = image.height;
  const int32_t w = usedW > 0 ? usedW : hwW, h = usedH > 0 ? usedH : hwH;
  if (w > hwW || h > hwH) return fail("--used is larger than the picture");

  PluginLibrary lib;
  if (!lib.open(pluginPath, &error)) return fail(error);
  QevTestSeamFn seam = findTestSeam(pluginPath);
  if (!seam) return fail(pluginPath + " is not the plugin's test build (no test seam)");
  PluginHost host(lib.plugMain);
  if (!host.initialise()) return fail("initialise failed");

  GLuint input = 0, target = 0, fbo = 0;
  glGenTextures(1, &input);
  glBindTexture(GL_TEXTURE_2D, input);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, hwW, hwH, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return fail("host framebuffer");

  const ffgl::Viewport viewport{0, 0, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  FFInstanceID id = host.instantiate(viewport);
  if (!id) return fail("instantiate failed");
  const ffgl::TextureInfo info{static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                               static_cast<uint32_t>(hwW), static_cast<uint32_t>(hwH), input};
  QevFrameProbe probe{};
  int arrivedAt = -1;
  for (int f = 0; f < frames; ++f) {
    double now = (f + 1) * kFrameTime;
    seam(kQevTestSetClock, nullptr, &now);
    host.setTime(id, now);
    host.setBeatInfo(id, 120.0f, static_cast<float>(std::fmod(now * 0.5, 1.0)));
    if (!host.process(id, info, fbo)) return fail("process failed at frame " + std::to_string(f));
    seam(kQevTestReadProbe, id, &probe);
    if (arrivedAt < 0 && probe.subjectConsumedSeq > 0) {
      arrivedAt = f;
    }
    // Lock-step: the GL work done, and what the worker was handed analysed.
    glFinish();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (probe.subjectPublishedSeq < probe.subjectFramesHandedOff) {
      if (std::chrono::steady_clock::now() > giveUp) {
        return fail("the worker did not analyse the frame handed to it at frame " + std::to_string(f) +
                    " within 30 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      seam(kQevTestReadProbe, id, &probe);
    }
  }
  std::printf("frames %d, first analysis at frame %d, analyses taken up %llu, person %d, time %.6f\n",
              frames, arrivedAt, static_cast<unsigned long long>(probe.subjectConsumedSeq), probe.person,
              probe.time);
  if (arrivedAt < 0 || arrivedAt > frames - 5) {
    return fail("the network's mask did not arrive in time (frame " + std::to_string(arrivedAt) + ")");
  }

  Dump frame{w, h, 4, "u8", std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, frame.bytes.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  Dump network, refined;
  if (!readTexture(probe.subjectNetworkMask, &network)) return fail("cannot read the network mask");
  if (!readTexture(probe.subjectMaskTexture, &refined)) return fail("cannot read the refined mask");

  Image png{w, h, frame.bytes};
  flipRows(&png);
  if (!writeDump(out + "/frame.dump", frame) || !writeDump(out + "/network_mask.dump", network) ||
      !writeDump(out + "/refined_mask.dump", refined) || !savePng(out + "/frame.png", png, &error)) {
    return fail("cannot write into " + out);
  }
  std::printf("network mask %dx%d, refined mask %dx%d %s\n", network.width, network.height,
              refined.width, refined.height, refined.kind.c_str());

  host.deinstantiate(id);
  host.deinitialise();
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &target);
  glDeleteTextures(1, &input);
  return 0;
}

// Largest difference of corresponding values, in units of the value type's step
// (1/255 for bytes, the value itself for floats), and how many differ.
bool compareDump(const std::string& name, const Dump& a, const Dump& b, double* maxDiff, size_t* differing) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.kind != b.kind) {
    std::printf("%s: shapes differ (%dx%dx%d %s vs %dx%dx%d %s)\n", name.c_str(), a.width, a.height,
                a.channels, a.kind.c_str(), b.width, b.height, b.channels, b.kind.c_str());
    return false;
  }
  *maxDiff = 0.0;
  *differing = 0;
  const size_t n = static_cast<size_t>(a.width) * a.height * a.channels;
  for (size_t i = 0; i < n; ++i) {
    double d = 0.0;
    if (a.kind == "u8") {
      d = std::abs(int(a.bytes[i]) - int(b.bytes[i])) / 255.0;
    } else {
      float x, y;
      std::memcpy(&x, &a.bytes[i * 4], 4);
      std::memcpy(&y, &b.bytes[i * 4], 4);
      d = std::memcmp(&x, &y, 4) == 0 ? 0.0 : std::abs(double(x) - double(y));
      if (std::isnan(d)) d = 1.0;
      if (d == 0.0 && std::memcmp(&x, &y, 4) != 0) d = 1e-30;  // +0 / -0
    }
    if (d > 0.0) ++*differing;
    if (d > *maxDiff) *maxDiff = d;
  }
  return true;
}

int compare(const std::string& a, const std::string& b) {
  // The network masks come from the same kernels in the same order of operations
  // with contraction off: bit-identical. The GPU passes run on the same Mesa
  // llvmpipe behind both builds; one 8-bit step is allowed for the frame and the
  // refined mask.
  struct Item {
    const char* file;
    double tolerance;
  } items[] = {{"network_mask.dump", 0.0}, {"refined_mask.dump", 1.0 / 255.0}, {"frame.dump", 1.0 / 255.0}};
  bool ok = true;
  for (const Item& item : items) {
    Dump da, db;
    if (!readDump(a + "/" + item.file, &da) || !readDump(b + "/" + item.file, &db)) {
      std::printf("%s: missing or unreadable\n", item.file);
      ok = false;
      continue;
    }
    double maxDiff = 0.0;
    size_t differing = 0;
    if (!compareDump(item.file, da, db, &maxDiff, &differing)) {
      ok = false;
      continue;
    }
    const bool within = maxDiff <= item.tolerance + 1e-12;
    std::printf("%s %s: %dx%dx%d %s, %zu values differ, max difference %.6g (tolerance %.6g)\n",
                within ? "ok" : "FAIL", item.file, da.width, da.height, da.channels, da.kind.c_str(),
                differing, maxDiff, item.tolerance);
    ok = ok && within;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--compare") return compare(args[1], args[2]);
  std::string plugin, in, out;
  int usedW = 0, usedH = 0, frames = kDefaultFrames;
  float stageHeight = 0.0f;
  bool ok = args.size() % 2 == 0;
  for (size_t i = 0; ok && i + 1 < args.size(); i += 2) {
    if (args[i] == "--plugin") plugin = args[i + 1];
    else if (args[i] == "--in") in = args[i + 1];
    else if (args[i] == "--out") out = args[i + 1];
    else if (args[i] == "--used") ok = std::sscanf(args[i + 1].c_str(), "%dx%d", &usedW, &usedH) == 2 && usedW > 0 && usedH > 0;
    else if (args[i] == "--stage") ok = std::sscanf(args[i + 1].c_str(), "%f", &stageHeight) == 1 && stageHeight > 0.0f && stageHeight <= 1.0f;
    else if (args[i] == "--frames") ok = std::sscanf(args[i + 1].c_str(), "%d", &frames) == 1 && frames >= 5;
    else ok = false;
  }
  if (!ok || plugin.empty() || in.empty() || out.empty()) {
    std::fprintf(stderr,
                 "usage: render-dump --plugin LIBRARY --in PICTURE --out FOLDER [--used WxH] [--stage H] [--frames N]\n"
                 "       render-dump --compare FOLDER_A FOLDER_B\n");
    return 2;
  }
  if (stageHeight > 0.0f && usedW > 0) {
    std::fprintf(stderr, "render-dump: --stage and --used do not go together\n");
    return 2;
  }
  return render(plugin, in, out, usedW, usedH, stageHeight, frames);
}
