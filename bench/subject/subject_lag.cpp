// How far the print trails a moving performer, played live through the plugin.
//
// A performer cut out of a picture stands on a stage-like backdrop at 320 x 180,
// with fresh camera noise in every frame: one second standing, then walking,
// turning and walking back. Frames go to the plugin library through its exports
// at 30 fps of wall-clock time, as a live host hands them over, so the worker's
// latency shows in the print. With Paper=Transparent, no plate offset and full ink
// density the print's alpha is the person mask the effect used; it is held against
// the performer's true shape.
//
// Figures per performer:
//   lag          the shift in frames that best lines the print up with the performer
//                (moving frames; parabola through the best shift and its neighbours)
//   IoU seen     print against the performer in the same frame (moving frames)
//   IoU aligned  print against the performer `lag` frames earlier
//   flicker      standing: share of the performer's pixels whose print changes
//                from one frame to the next (mean per frame)
//   IoU still    print against the performer while standing: what the analysis
//                makes of this performer with no motion at all, the mark the
//                moving frames' IoU is to be held against
// and IoU seen apart for the walking frames and for the turn (its frames and the
// kAfterTurn after it): a turn changes the performer's shape, which no motion
// can carry the last mask to, so only a fresh analysis shows it
// the motion passes (subject/render_motion_gpu.h) on the same frames, outside the plugin:
// how well the true shape of a few frames back, warped by them, lines up;
// and the cost of a frame: a 1920 x 1080 frame's GPU time (glFinish before and
// after process, on llvmpipe: the render thread's CPU and the rasteriser's) and
// the render thread's CPU time inside process (thread CPU clock) at both sizes,
// and next to it, in the same run, the motion passes' GPU time on a reduced frame.
//
// The cut-out: the picture rendered by itself through the plugin in AI Person mode;
// its print's alpha is the matte. Performers are given with --performer (repeatable,
// default the sample photograph); --runs N repeats each walk (median figures; every
// other run one frame later against the analysis's rhythm);
// --fps F paces the walk at F frames a second (the walk is the same frame by frame);
// --held also holds each moving pose still in a second instance and prints the IoU
// the analysis gives those poses, walking and turning: how much of what the print
// loses on the move is the analysis's reading of the pose rather than its age.
// --far F plays the same walk with the performer far from the camera: at F of the
// height of a 640 x 360 stage, each step the same share of their height, so the
// analysis follows them through its regions.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ffgl/ffgl_abi.h"
#include "subject/render_motion_gpu.h"
#include "gl/gl_api.h"
#include "host/headless_gl.h"
#include "host/image_io.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"
#if defined(QEV_HAS_VIDEO)
#include "host/video_io.h"
#endif

namespace {

// The stage and the performer on it: 320 x 180 with the performer at 0.8 of its
// height, or with --far a larger stage and a performer far from the camera, who
// walks the same share of their own height each frame.
struct Scene {
  int32_t w = 320, h = 180;
  float height = 0.8f;  // the performer's, of the stage's
  float step = 6.0f;    // stage pixels a frame
  float x0 = 96.0f;     // where they stand, stage pixels
};
Scene gScene;
constexpr double kFps = 30.0;
constexpr int kWarmupFrames = 60;   // standing, for the first mask to arrive (not measured)
constexpr int kStandFrames = 30;    // standing, measured: flicker
constexpr int kWalkFrames = 24;     // each way, gScene.step a frame
constexpr int kTurnFrames = 8;
constexpr int kMaxShift = 10;

using Clock = std::chrono::steady_clock;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A cut-out performer: colour and matte (0..1), rows top-down, cropped to the matte.
struct Performer {
  std::string name;
  int32_t width = 0, height = 0;
  std::vector<float> rgb;    // 3 per pixel, 0..1
  std::vector<float> matte;  // 1 per pixel
};

// The host's side of one plugin instance at a fixed size, drawing into its own
// framebuffer from its own input texture.
struct Stage {
  const PluginHost& host;
  FFInstanceID instance = nullptr;
  GLuint input = 0, output = 0, fbo = 0;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> readback;

  explicit Stage(const PluginHost& h) : host(h) {}

  bool open(int32_t w, int32_t h, const std::vector<HostedParam>& params, const std::vector<std::string>& settings) {
    width = w;
    height = h;
    const ffgl::Viewport viewport{0, 0, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    instance = host.instantiate(viewport);
    if (!instance) return false;
    for (const std::string& s : settings) {
      uint32_t index = 0;
      float value = 0.0f;
      std::string error;
      if (!parseAssignment(params, s, &index, &value, &error) || !host.setParameter(instance, index, value)) {
        std::fprintf(stderr, "subject_lag: %s: %s\n", s.c_str(), error.c_str());
        return false;
      }
    }
    glGenTextures(1, &input);
    glBindTexture(GL_TEXTURE_2D, input);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glGenTextures(1, &output);
    glBindTexture(GL_TEXTURE_2D, output);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, output, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return complete;
  }

  // `rgba` is top-down and premultiplied (here opaque or the caller's business).
  void upload(const std::vector<uint8_t>& rgba) {
    glBindTexture(GL_TEXTURE_2D, input);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int32_t y = 0; y < height; ++y) {  // GL rows run bottom-up
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, height - 1 - y, width, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                      &rgba[static_cast<size_t>(y) * width * 4]);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  bool process(double time) {
    host.setTime(instance, time);
    const ffgl::TextureInfo info{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                 static_cast<uint32_t>(width), static_cast<uint32_t>(height), input};
    return host.process(instance, info, fbo);
  }

  // The output's alpha, top-down, 0..255.
  void readAlpha(std::vector<uint8_t>* alpha) {
    readback.resize(static_cast<size_t>(width) * height * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, readback.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    alpha->resize(static_cast<size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        (*alpha)[static_cast<size_t>(y) * width + x] =
            readback[(static_cast<size_t>(height - 1 - y) * width + x) * 4 + 3];
      }
    }
  }

  void close() {
    if (instance) host.deinstantiate(instance);
    instance = nullptr;
    if (fbo) glDeleteFramebuffers(1, &fbo);
    if (output) glDeleteTextures(1, &output);
    if (input) glDeleteTextures(1, &input);
    fbo = output = input = 0;
  }
};

// The settings under which the print's alpha is the person mask itself.
const std::vector<std::string> kMaskSettings = {"Person=AI Person", "Paper=Transparent", "Offset=0",
                                                "Ink Density=1", "Mix=1"};

// The picture's person, cut out by the plugin's own print of it.
bool cutOut(const PluginHost& host, const std::vector<HostedParam>& params, const std::string& path,
            Performer* out) {
  Image picture;
  std::string error;
  if (!loadImage(path, &picture, &error)) {
    std::fprintf(stderr, "subject_lag: %s\n", error.c_str());
    return false;
  }
  Stage stage(host);
  bool ok = stage.open(picture.width, picture.height, params, kMaskSettings);
  std::vector<uint8_t> alpha;
  if (ok) {
    stage.upload(picture.rgba);
    const auto start = Clock::now();
    for (int f = 0; f < 60 && ok; ++f) {  // two seconds for the mask to settle
      std::this_thread::sleep_until(start + std::chrono::duration<double>(f / kFps));
      ok = stage.process(f / kFps);
    }
    stage.readAlpha(&alpha);
  }
  stage.close();
  if (!ok) return false;
  int32_t x0 = picture.width, y0 = picture.height, x1 = -1, y1 = -1;
  for (int32_t y = 0; y < picture.height; ++y) {
    for (int32_t x = 0; x < picture.width; ++x) {
      if (alpha[static_cast<size_t>(y) * picture.width + x] < 128) continue;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) {
    std::fprintf(stderr, "subject_lag: no person found in %s\n", path.c_str());
    return false;
  }
  const size_t slash = path.find_last_of('/');
  out->name = slash == std::string::npos ? path : path.substr(slash + 1);
  out->width = x1 - x0 + 1;
  out->height = y1 - y0 + 1;
  out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
  out->matte.resize(static_cast<size_t>(out->width) * out->height);
  for (int32_t y = 0; y < out->height; ++y) {
    for (int32_t x = 0; x < out->width; ++x) {
      const size_t s = static_cast<size_t>(y + y0) * picture.width + (x + x0);
      const size_t d = static_cast<size_t>(y) * out->width + x;
      for (int c = 0; c < 3; ++c) out->rgb[d * 3 + c] = picture.rgba[s * 4 + c] / 255.0f;
      out->matte[d] = alpha[s] / 255.0f;
    }
  }
  return true;
}

// The stage: a dark backdrop with lit curtain folds, two spotlights and a floor.
std::vector<float> makeBackdrop() {
  std::vector<float> bg(static_cast<size_t>(gScene.w) * gScene.h * 3);
  for (int32_t y = 0; y < gScene.h; ++y) {
    for (int32_t x = 0; x < gScene.w; ++x) {
      float* p = &bg[(static_cast<size_t>(y) * gScene.w + x) * 3];
      const float fx = x / static_cast<float>(gScene.w), fy = y / static_cast<float>(gScene.h);
      float r, g, b;
      if (fy < 0.78f) {  // curtain: folds in deep red-violet
        const float fold = 0.5f + 0.5f * std::sin(fx * 60.0f + 0.8f * std::sin(fy * 7.0f));
        r = 0.10f + 0.14f * fold, g = 0.03f + 0.03f * fold, b = 0.10f + 0.10f * fold;
      } else {  // floor boards
        const float board = (static_cast<int>(fx * 14.0f + fy * 3.0f) % 2) ? 0.9f : 1.0f;
        r = 0.22f * board, g = 0.16f * board, b = 0.11f * board;
      }
      for (int s = 0; s < 2; ++s) {  // spotlights
        const float cx = s ? 0.72f : 0.3f, cy = 0.55f;
        const float d2 = ((fx - cx) * (fx - cx) * 3.2f + (fy - cy) * (fy - cy)) / 0.09f;
        const float lit = 0.45f * std::exp(-d2);
        r += lit, g += lit * 0.9f, b += lit * (s ? 1.1f : 0.7f);
      }
      p[0] = r, p[1] = g, p[2] = b;
    }
  }
  return bg;
}

struct Pose {
  float x;       // centre of the feet, stage pixels
  float scaleX;  // width scale; negative mirrors (turned round)
  float bob;     // vertical offset, pixels
};

// Where the performer is in frame f of the measured part (after the warm-up):
// standing, walking right, turning round (narrowing through side-on), walking back.
Pose poseAt(int f) {
  const float x0 = gScene.x0;
  if (f < kStandFrames) return {x0, 1.0f, 0.0f};
  f -= kStandFrames;
  const float bob = [&] { return 1.5f * std::fabs(std::sin(f * 0.52f)); }();
  if (f < kWalkFrames) return {x0 + gScene.step * (f + 1), 1.0f, bob};
  const float x1 = x0 + gScene.step * kWalkFrames;
  f -= kWalkFrames;
  if (f < kTurnFrames) {
    const float a = 3.14159265f * (f + 1) / kTurnFrames;
    const float s = std::cos(a);
    return {x1, std::fabs(s) < 0.35f ? (s < 0 ? -0.35f : 0.35f) : s, 0.0f};
  }
  f -= kTurnFrames;
  return {x1 - gScene.step * (f + 1), -1.0f, bob};
}

constexpr int kMeasuredFrames = kStandFrames + 2 * kWalkFrames + kTurnFrames;
constexpr int kAfterTurn = 4;  // frames after the turn counted with it

// Composites the performer into `rgba` (top-down, opaque) over the backdrop with
// fresh noise; `truth` gets the performer's shape (matte >= 0.5).
void renderFrame(const Performer& p, const std::vector<float>& backdrop, const Pose& pose, std::mt19937* rng,
                 std::vector<uint8_t>* rgba, std::vector<uint8_t>* truth) {
  std::normal_distribution<float> noise(0.0f, 2.5f / 255.0f);
  const float targetHeight = gScene.height * gScene.h;
  const float scale = targetHeight / p.height;  // stage pixels per picture pixel
  const float feetY = 0.93f * gScene.h - pose.bob;
  const float halfW = 0.5f * p.width * scale * std::fabs(pose.scaleX);
  rgba->resize(static_cast<size_t>(gScene.w) * gScene.h * 4);
  truth->assign(static_cast<size_t>(gScene.w) * gScene.h, 0);
  for (int32_t y = 0; y < gScene.h; ++y) {
    for (int32_t x = 0; x < gScene.w; ++x) {
      const size_t i = static_cast<size_t>(y) * gScene.w + x;
      float c[3] = {backdrop[i * 3], backdrop[i * 3 + 1], backdrop[i * 3 + 2]};
      // Picture coordinates of this stage pixel's centre (bilinear over the cut-out).
      const float u = (x + 0.5f - (pose.x - halfW)) / (2.0f * halfW);
      const float v = (y + 0.5f - (feetY - targetHeight)) / targetHeight;
      if (u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f) {
        const float su = (pose.scaleX < 0 ? 1.0f - u : u) * p.width - 0.5f;
        const float sv = v * p.height - 0.5f;
        const int32_t ix = std::clamp(static_cast<int32_t>(std::floor(su)), 0, p.width - 1);
        const int32_t iy = std::clamp(static_cast<int32_t>(std::floor(sv)), 0, p.height - 1);
        const int32_t jx = std::min(ix + 1, p.width - 1), jy = std::min(iy + 1, p.height - 1);
        const float ax = std::clamp(su - ix, 0.0f, 1.0f), ay = std::clamp(sv - iy, 0.0f, 1.0f);
        auto at = [&](int32_t xx, int32_t yy) { return static_cast<size_t>(yy) * p.width + xx; };
        const float w00 = (1 - ax) * (1 - ay), w10 = ax * (1 - ay), w01 = (1 - ax) * ay, w11 = ax * ay;
        const float m = w00 * p.matte[at(ix, iy)] + w10 * p.matte[at(jx, iy)] + w01 * p.matte[at(ix, jy)] +
                        w11 * p.matte[at(jx, jy)];
        if (m > 0.0f) {
          for (int k = 0; k < 3; ++k) {
            // Premultiplied by the matte, so the fringe keeps no background colour.
            const float fg = w00 * p.rgb[at(ix, iy) * 3 + k] * p.matte[at(ix, iy)] +
                             w10 * p.rgb[at(jx, iy) * 3 + k] * p.matte[at(jx, iy)] +
                             w01 * p.rgb[at(ix, jy) * 3 + k] * p.matte[at(ix, jy)] +
                             w11 * p.rgb[at(jx, jy) * 3 + k] * p.matte[at(jx, jy)];
            c[k] = fg + (1.0f - m) * c[k];
          }
        }
        (*truth)[i] = m >= 0.5f ? 1 : 0;
      }
      for (int k = 0; k < 3; ++k) {
        const float value = std::clamp(c[k] + noise(*rng), 0.0f, 1.0f);
        (*rgba)[i * 4 + k] = static_cast<uint8_t>(value * 255.0f + 0.5f);
      }
      (*rgba)[i * 4 + 3] = 255;
    }
  }
}

double iou(const std::vector<uint8_t>& print, const std::vector<uint8_t>& truth) {
  size_t both = 0, either = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    const bool a = print[i] >= 128, b = truth[i] != 0;
    both += a && b;
    either += a || b;
  }
  return either ? static_cast<double>(both) / static_cast<double>(either) : 1.0;
}

// The shift in frames (0 to kMaxShift) that lines the prints of frames first to
// end - 1 up best with the truths of earlier frames (a parabola through the best
// shift and its neighbours), the mean IoU at no shift and at the best one. Frames
// whose truth shows nobody are left out, and so are those `skip` marks.
void lineUp(const std::vector<std::vector<uint8_t>>& print, const std::vector<std::vector<uint8_t>>& truth,
            int first, int end, double* lag, double* iouSeen, double* iouAligned,
            const std::vector<bool>* skip = nullptr) {
  std::vector<double> byShift(kMaxShift + 1, 0.0);
  for (int s = 0; s <= kMaxShift; ++s) {
    int n = 0;
    for (int t = first; t < end; ++t) {
      if (t - s < 0 || (skip && (*skip)[t]) ||
          std::none_of(truth[t - s].begin(), truth[t - s].end(), [](uint8_t v) { return v != 0; })) {
        continue;
      }
      byShift[s] += iou(print[t], truth[t - s]);
      ++n;
    }
    byShift[s] /= std::max(n, 1);
  }
  const int best = static_cast<int>(std::max_element(byShift.begin(), byShift.end()) - byShift.begin());
  *lag = best;
  if (best > 0 && best < kMaxShift) {
    const double a = byShift[best - 1], b = byShift[best], c = byShift[best + 1];
    const double denom = a - 2 * b + c;
    if (denom < 0) *lag += 0.5 * (a - c) / denom;
  }
  *iouSeen = byShift[0];
  *iouAligned = byShift[best];
}

struct WalkFigures {
  double lag = 0, iouSeen = 0, iouAligned = 0, flicker = 0, iouStill = 0, cpuMs = 0;
  double iouWalking = 0, iouTurning = 0;
  double achievedFps = 0;  // frames handed over a second of wall-clock
  double behindAsIs = 0, behindWarped = 0, stillMoved = 0;
  double lowestMatch = 1;  // the motion passes' match of the frames (below the cut's threshold: a cut)
  // With --held: each moving frame held still in a second instance, what the
  // analysis makes of that pose (IoU against the performer), walking and turning.
  double heldWalking = -1, heldTurning = -1;
};

// The motion passes on the walk itself, beside the plugin: the performer's true
// shape kMotionAge frames back, as it is and warped by the motion from that frame
// to the current one, against the current shape (moving frames); and the share of
// blocks given any motion between standing frames.
constexpr int kMotionAge = 3;

Texture uploadTopDown(int32_t w, int32_t h, const uint8_t* topDown, GLenum format, int channels) {
  std::vector<uint8_t> rows(static_cast<size_t>(w) * h * channels);
  const size_t row = static_cast<size_t>(w) * channels;
  for (int32_t y = 0; y < h; ++y) std::copy(topDown + y * row, topDown + (y + 1) * row, &rows[(h - 1 - y) * row]);
  Texture t;
  t.create(w, h, format, true, false, rows.data());
  return t;
}

void motionOnTheWalk(const std::vector<std::vector<uint8_t>>& frames, const std::vector<std::vector<uint8_t>>& truth,
                     WalkFigures* out) {
  fx::RenderMotionGpu motion;
  RenderTarget scratch;
  if (!motion.init() || !scratch.create(16, 16, GL_RGBA8, false, false)) return;
  std::vector<uint8_t> mask(static_cast<size_t>(gScene.w) * gScene.h), warped(mask.size());
  double asIs = 0, compensated = 0;
  int n = 0;
  for (int t = kStandFrames + 1; t < kMeasuredFrames; ++t) {
    const int s = t - kMotionAge;
    Texture a = uploadTopDown(gScene.w, gScene.h, frames[s].data(), GL_RGBA8, 4);
    Texture b = uploadTopDown(gScene.w, gScene.h, frames[t].data(), GL_RGBA8, 4);
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = truth[s][i] ? 255 : 0;
    Texture m = uploadTopDown(gScene.w, gScene.h, mask.data(), GL_R8, 1);
    const GLuint flow = motion.estimate(a.id, b.id, gScene.w, gScene.h, scratch.fbo);
    const GLuint moved = motion.warp(m.id, gScene.w, gScene.h, flow, scratch.fbo, a.id, b.id);
    float match = 1.0f;
    glBindTexture(GL_TEXTURE_2D, motion.matchQualityTexture());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, &match);
    out->lowestMatch = std::min(out->lowestMatch, static_cast<double>(match));
    glBindTexture(GL_TEXTURE_2D, moved);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, warped.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    std::vector<uint8_t> topDown(warped.size());
    for (int32_t y = 0; y < gScene.h; ++y) {
      const size_t row = static_cast<size_t>(gScene.w);
      std::copy(&warped[static_cast<size_t>(gScene.h - 1 - y) * row], &warped[static_cast<size_t>(gScene.h - y) * row],
                &topDown[static_cast<size_t>(y) * row]);
    }
    asIs += iou(mask, truth[t]);
    compensated += iou(topDown, truth[t]);
    ++n;
    a.release(), b.release(), m.release();
  }
  out->behindAsIs = n ? asIs / n : 0;
  out->behindWarped = n ? compensated / n : 0;
  size_t moved = 0, blocks = 0;
  const int32_t gw = (gScene.w + 3) / 4, gh = (gScene.h + 3) / 4;
  std::vector<float> f(static_cast<size_t>(gw) * gh * 2);
  for (int t = 1; t < kStandFrames; ++t) {
    Texture a = uploadTopDown(gScene.w, gScene.h, frames[t - 1].data(), GL_RGBA8, 4);
    Texture b = uploadTopDown(gScene.w, gScene.h, frames[t].data(), GL_RGBA8, 4);
    glBindTexture(GL_TEXTURE_2D, motion.estimate(a.id, b.id, gScene.w, gScene.h, scratch.fbo));
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_FLOAT, f.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    for (size_t i = 0; i < f.size(); i += 2) moved += f[i] != 0.0f || f[i + 1] != 0.0f;
    blocks += f.size() / 2;
    a.release(), b.release();
  }
  out->stillMoved = blocks ? static_cast<double>(moved) / static_cast<double>(blocks) : 0;
  motion.release();
  scratch.release();
}

// The mean of `perFrame` (one value for each moving frame, from kStandFrames + 1
// on) over the walking frames and over the turn with the kAfterTurn after it.
void walkingAndTurning(const std::vector<double>& perFrame, double* walking, double* turning) {
  const int turn0 = kStandFrames + kWalkFrames, turn1 = turn0 + kTurnFrames + kAfterTurn;
  double sums[2] = {0, 0};
  int counts[2] = {0, 0};
  for (size_t k = 0; k < perFrame.size(); ++k) {
    const int t = kStandFrames + 1 + static_cast<int>(k);
    const int inTurn = t >= turn0 && t < turn1;
    sums[inTurn] += perFrame[k], ++counts[inTurn];
  }
  *walking = counts[0] ? sums[0] / counts[0] : 0;
  *turning = counts[1] ? sums[1] / counts[1] : 0;
}

// Each moving frame of the walk held still in an instance of its own, kHeldTicks
// frames of the plugin's clock (after kHeldWarmup for the first): what the analysis
// makes of each pose with no motion, the mark the live print's IoU is held against.
constexpr int kHeldWarmup = 45, kHeldTicks = 8;

bool heldPoses(const PluginHost& host, const std::vector<HostedParam>& params,
               const std::vector<std::vector<uint8_t>>& frames, const std::vector<std::vector<uint8_t>>& truth,
               WalkFigures* out) {
  Stage held(host);
  if (!held.open(gScene.w, gScene.h, params, kMaskSettings)) {
    held.close();
    return false;
  }
  int tick = 0;
  bool ok = true;
  std::vector<uint8_t> print;
  std::vector<double> perFrame;
  for (int t = kStandFrames + 1; t < kMeasuredFrames && ok; ++t) {
    held.upload(frames[t]);
    const int hold = t == kStandFrames + 1 ? kHeldWarmup : kHeldTicks;
    for (int k = 0; k < hold && ok; ++k) {
      ok = held.process(tick++ / kFps);
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    held.readAlpha(&print);
    perFrame.push_back(iou(print, truth[t]));
  }
  held.close();
  walkingAndTurning(perFrame, &out->heldWalking, &out->heldTurning);
  return ok;
}

// Run `run` of a performer's walk: odd runs stand one frame longer before the walk,
// so that the frames the analysis takes up fall one frame later in the walk (which
// poses of the turn it sees decides much of the turn's figure).
bool walk(const PluginHost& host, const std::vector<HostedParam>& params, const Performer& performer, int run,
          double fps, bool heldToo, WalkFigures* out) {
  const int warmup = kWarmupFrames + run % 2;
  Stage stage(host);
  if (!stage.open(gScene.w, gScene.h, params, kMaskSettings)) {
    stage.close();
    return false;
  }
  const std::vector<float> backdrop = makeBackdrop();
  std::mt19937 rng(1234u + static_cast<unsigned>(run));
  std::vector<uint8_t> rgba, truthNow;
  std::vector<std::vector<uint8_t>> truth(kMeasuredFrames), print(kMeasuredFrames), frames(kMeasuredFrames);
  std::vector<double> cpu;
  // Every frame made before the clock starts: on a larger stage making one takes
  // longer than a frame lasts.
  std::vector<std::vector<uint8_t>> played(warmup + kMeasuredFrames), shapes(played.size());
  for (size_t f = 0; f < played.size(); ++f) {
    renderFrame(performer, backdrop, poseAt(std::max(static_cast<int>(f) - warmup, 0)), &rng, &played[f],
                &shapes[f]);
  }
  const auto start = Clock::now();
  bool ok = true;
  for (int f = 0; f < warmup + kMeasuredFrames && ok; ++f) {
    const int m = f - warmup;
    rgba.swap(played[static_cast<size_t>(f)]);
    truthNow.swap(shapes[static_cast<size_t>(f)]);
    stage.upload(rgba);
    std::this_thread::sleep_until(start + std::chrono::duration<double>(f / fps));
    const double c0 = threadCpuSeconds();
    ok = stage.process(f / fps);
    const double c1 = threadCpuSeconds();
    if (m < 0) continue;
    cpu.push_back((c1 - c0) * 1e3);
    stage.readAlpha(&print[m]);
    truth[m] = truthNow;
    frames[m] = rgba;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  out->achievedFps = elapsed > 0 ? (warmup + kMeasuredFrames) / elapsed : 0;
  stage.close();
  if (!ok) return false;

  // Lag: the shift that lines the moving frames' print up best with the truth.
  lineUp(print, truth, kStandFrames + 1, kMeasuredFrames, &out->lag, &out->iouSeen, &out->iouAligned);

  // The moving frames apart: walking, and the turn with the frames after it.
  {
    std::vector<double> perFrame;
    for (int t = kStandFrames + 1; t < kMeasuredFrames; ++t) perFrame.push_back(iou(print[t], truth[t]));
    walkingAndTurning(perFrame, &out->iouWalking, &out->iouTurning);
  }
  // Flicker while standing: truth is the same shape throughout.
  double changed = 0, still = 0;
  int standing = 0;
  for (int t = 0; t < kStandFrames; ++t) still += iou(print[t], truth[t]);
  out->iouStill = still / kStandFrames;
  for (int t = 1; t < kStandFrames; ++t) {
    size_t inside = 0, flips = 0;
    for (size_t i = 0; i < truth[t].size(); ++i) {
      if (!truth[t][i]) continue;
      ++inside;
      flips += (print[t][i] >= 128) != (print[t - 1][i] >= 128);
    }
    if (inside) changed += static_cast<double>(flips) / static_cast<double>(inside), ++standing;
  }
  out->flicker = standing ? changed / standing : 0.0;
  out->cpuMs = median(cpu);
  motionOnTheWalk(frames, truth, out);
  return !heldToo || heldPoses(host, params, frames, truth, out);
}

// A 1920 x 1080 frame of the stage through the plugin, paced live: its GPU time
// (glFinish on either side) and the render thread's CPU time inside process.
bool frameCost(const PluginHost& host, const std::vector<HostedParam>& params, double* gpuMs, double* cpuMs) {
  constexpr int32_t w = 1920, h = 1080;
  Stage stage(host);
  bool ok = stage.open(w, h, params, {"Person=AI Person"});
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  const std::vector<float> backdrop = makeBackdrop();
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const size_t s = static_cast<size_t>(y * gScene.h / h) * gScene.w + static_cast<size_t>(x * gScene.w / w);
      for (int k = 0; k < 3; ++k) rgba[(static_cast<size_t>(y) * w + x) * 4 + k] = static_cast<uint8_t>(backdrop[s * 3 + k] * 255.0f);
      rgba[(static_cast<size_t>(y) * w + x) * 4 + 3] = 255;
    }
  }
  std::vector<double> gpu, cpu;
  if (ok) {
    stage.upload(rgba);
    const auto start = Clock::now();
    for (int f = 0; f < 90 && ok; ++f) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(f / kFps));
      glFinish();
      const auto t0 = Clock::now();
      const double c0 = threadCpuSeconds();
      ok = stage.process(f / kFps);
      const double c1 = threadCpuSeconds();
      glFinish();
      const auto t1 = Clock::now();
      if (f < 30) continue;  // the mask arrives and the sizes settle
      gpu.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      cpu.push_back((c1 - c0) * 1e3);
    }
  }
  stage.close();
  *gpuMs = median(gpu);
  *cpuMs = median(cpu);
  return ok;
}

// The motion passes alone on two stage frames reduced to the analysis size (the
// second with the performer 6 pixels on), glFinish-bracketed, median of 30.
double motionCost() {
  constexpr int32_t w = 256, h = 144;
  std::vector<uint8_t> a(static_cast<size_t>(w) * h * 4), b(a.size()), mask(static_cast<size_t>(w) * h, 0);
  const std::vector<float> backdrop = makeBackdrop();
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const size_t d = static_cast<size_t>(y) * w + x;
      for (int k = 0; k < 3; ++k) {
        const size_t s = static_cast<size_t>(y * gScene.h / h) * gScene.w + static_cast<size_t>(x * gScene.w / w);
        const float bg = backdrop[s * 3 + k];
        const bool inA = std::abs(x - 100) < 20 && y > 30, inB = std::abs(x - 106) < 20 && y > 30;
        const float body = 0.5f + 0.3f * std::sin(static_cast<float>(y) * 0.4f + static_cast<float>(k));
        a[d * 4 + k] = static_cast<uint8_t>(255.0f * (inA ? body : bg));
        b[d * 4 + k] = static_cast<uint8_t>(255.0f * (inB ? body : bg));
      }
      a[d * 4 + 3] = b[d * 4 + 3] = 255;
      mask[d] = std::abs(x - 100) < 20 && y > 30 ? 255 : 0;
    }
  }
  fx::RenderMotionGpu motion;
  RenderTarget scratch;
  Texture ta, tb, tm;
  std::vector<double> ms;
  if (motion.init() && scratch.create(16, 16, GL_RGBA8, false, false) && ta.create(w, h, GL_RGBA8, true, false, a.data()) &&
      tb.create(w, h, GL_RGBA8, true, false, b.data()) && tm.create(w, h, GL_R8, true, false, mask.data())) {
    for (int i = 0; i < 35; ++i) {
      glFinish();
      const auto t0 = Clock::now();
      motion.warp(tm.id, w, h, motion.estimate(ta.id, tb.id, w, h, scratch.fbo), scratch.fbo, ta.id, tb.id);
      glFinish();
      if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  tm.release(), tb.release(), ta.release();
  scratch.release();
  motion.release();
  return median(ms);
}

#if defined(QEV_HAS_VIDEO)
// A real clip played live through the plugin, at its own size, 30 fps of
// wall-clock time. Its truth is the plugin's own: the print each frame gets once
// the analysis has caught up with it, the frame held still for a few frames of
// the plugin's clock (a second instance, which tracks the people through the clip
// as the live one does). So the figures say how far the live print trails what
// the analysis makes of the same frame, not how good that analysis is.
struct ClipFigures {
  double lag = 0, iouSeen = 0, iouAligned = 0, moved = 0;
  int frames = 0, measured = 0, cuts = 0;
};

constexpr int kClipWarmup = 45;   // frames before the measured ones (the search finds the people)
constexpr int kClipHold = 8;      // frames of the plugin's clock each truth frame is held
constexpr int kClipMotionAge = 3; // the clip's own motion: truth against truth this many frames back
constexpr double kCutStep = 30.0; // mean change of green from one frame to the next that makes a cut

bool playClip(const PluginHost& host, const std::vector<HostedParam>& params, const std::string& path,
              int maxFrames, ClipFigures* out) {
  VideoReader reader;
  std::string error;
  if (!reader.open(path, &error)) {
    std::fprintf(stderr, "subject_lag: %s\n", error.c_str());
    return false;
  }
  std::vector<Image> frames;
  Image frame;
  while (static_cast<int>(frames.size()) < maxFrames && reader.read(&frame, &error)) frames.push_back(frame);
  if (!error.empty() || frames.size() <= static_cast<size_t>(kClipWarmup + kMaxShift)) {
    std::fprintf(stderr, "subject_lag: %s: %s\n", path.c_str(), error.empty() ? "too few frames" : error.c_str());
    return false;
  }
  const int n = static_cast<int>(frames.size());
  const int32_t w = frames[0].width, h = frames[0].height;
  std::vector<std::vector<uint8_t>> print(n), truth(n);

  Stage live(host);
  bool ok = live.open(w, h, params, kMaskSettings);
  const auto start = Clock::now();
  for (int f = 0; f < n && ok; ++f) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(f / kFps));
    live.upload(frames[f].rgba);
    ok = live.process(f / kFps);
    live.readAlpha(&print[f]);
  }
  live.close();

  Stage held(host);
  ok = ok && held.open(w, h, params, kMaskSettings);
  int tick = 0;
  for (int f = 0; f < n && ok; ++f) {
    held.upload(frames[f].rgba);
    const int hold = f == 0 ? kClipWarmup : kClipHold;
    for (int k = 0; k < hold && ok; ++k) {
      ok = held.process(tick++ / kFps);
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    held.readAlpha(&truth[f]);
    for (uint8_t& v : truth[f]) v = v >= 128;
  }
  held.close();
  if (!ok) return false;

  // A cut is no motion: no analysis can follow it before it has seen the new
  // shot, so the frames up to kMaxShift after one are left out.
  std::vector<bool> afterCut(static_cast<size_t>(n), false);
  for (int f = 1; f < n; ++f) {
    const std::vector<uint8_t>& a = frames[f - 1].rgba;
    const std::vector<uint8_t>& b = frames[f].rgba;
    double diff = 0;
    for (size_t i = 0; i < a.size(); i += 4) diff += std::abs(static_cast<int>(a[i + 1]) - static_cast<int>(b[i + 1]));
    if (diff / static_cast<double>(a.size() / 4) > kCutStep) {
      ++out->cuts;
      for (int k = f; k < std::min(n, f + kMaxShift + 1); ++k) afterCut[static_cast<size_t>(k)] = true;
    }
  }
  lineUp(print, truth, kClipWarmup, n, &out->lag, &out->iouSeen, &out->iouAligned, &afterCut);
  std::vector<std::vector<uint8_t>> truthBytes(truth);
  for (auto& t : truthBytes)
    for (uint8_t& v : t) v = v ? 255 : 0;
  double moved = 0;
  int counted = 0;
  for (int f = kClipWarmup; f < n; ++f) {
    if (std::none_of(truth[f - kClipMotionAge].begin(), truth[f - kClipMotionAge].end(), [](uint8_t v) { return v != 0; }))
      continue;
    moved += iou(truthBytes[f], truth[f - kClipMotionAge]);
    ++counted;
  }
  out->moved = counted ? moved / counted : 0.0;
  out->frames = n;
  out->measured = n - kClipWarmup;
  return true;
}
#endif

void usage() {
  std::fprintf(stderr,
               "usage: subject_lag [--plugin LIB] [--performer PICTURE]... [--runs N] [--fps F] [--no-cost] [--held]"
               " [--save DIR] [--far F]\n"
               "  Plays each performer live at 320x180, 30 fps, through the plugin and prints\n"
               "  the print's lag, IoU and flicker; then a 1920x1080 frame's cost.\n"
               "  --fps F paces the walk at F frames a second instead (the same 6 px a frame).\n"
               "  --held also holds each moving pose still in a second instance: the IoU the\n"
               "  analysis itself gives those poses, walking and turning.\n"
               "  --save DIR writes each performer's cut-out there (DIR/cutout-NAME.png).\n"
               "  --far F plays the walk at 640x360 with the performer at F of the height\n"
               "  (0.1 to 0.8), each step the same share of their height as at 0.8.\n"
               "  --clip FILE plays a video file live at its own size instead (--clip-frames N,\n"
               "  default 150) and prints the print's lag against the analysis of each frame.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = QEV_PLUGIN_PATH;
  std::vector<std::string> performers;
  int runs = 1;
  double fps = kFps;
  bool cost = true;
  bool heldPass = false;
  std::string saveDir;
  std::string clip;
  int clipFrames = 150;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plugin" && i + 1 < argc) {
      plugin = argv[++i];
    } else if (a == "--performer" && i + 1 < argc) {
      performers.push_back(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--save" && i + 1 < argc) {
      saveDir = argv[++i];
    } else if (a == "--fps" && i + 1 < argc) {
      fps = std::min(240.0, std::max(1.0, std::atof(argv[++i])));
    } else if (a == "--no-cost") {
      cost = false;
    } else if (a == "--held") {
      heldPass = true;
    } else if (a == "--far" && i + 1 < argc) {
      const float share = std::min(0.8f, std::max(0.1f, static_cast<float>(std::atof(argv[++i]))));
      gScene.w = 640, gScene.h = 360, gScene.height = share;
      gScene.step = 6.0f * 2.0f * share / 0.8f;
      gScene.x0 = 96.0f * 2.0f;
    } else if (a == "--clip" && i + 1 < argc) {
      clip = argv[++i];
    } else if (a == "--clip-frames" && i + 1 < argc) {
      clipFrames = std::max(1, std::atoi(argv[++i]));
    } else {
      usage();
      return 2;
    }
  }
  if (performers.empty()) performers.push_back(std::string(QEV_MEDIA_DIR) + "/astronaut.png");

  setenv("MESA_GL_VERSION_OVERRIDE", "4.1", 0);
  setenv("MESA_GLSL_VERSION_OVERRIDE", "410", 0);
  PluginLibrary library;
  std::string error;
  if (!library.open(plugin, &error)) {
    std::fprintf(stderr, "subject_lag: cannot load %s: %s\n", plugin.c_str(), error.c_str());
    return 1;
  }
  PluginHost host(library.plugMain);
  HeadlessGL gl;
  if (!host.initialise() || !gl.create(&error)) {
    std::fprintf(stderr, "subject_lag: cannot start: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", HeadlessGL::describe().c_str());
  const std::vector<HostedParam> params = host.parameters();
  int status = 0;
  if (!clip.empty()) {
#if defined(QEV_HAS_VIDEO)
    std::vector<double> lag, seen, aligned, moved;
    ClipFigures c;
    for (int r = 0; r < runs; ++r) {
      if (!playClip(host, params, clip, clipFrames, &c)) {
        status = 1;
        break;
      }
      lag.push_back(c.lag), seen.push_back(c.iouSeen), aligned.push_back(c.iouAligned), moved.push_back(c.moved);
    }
    if (!lag.empty()) {
      std::printf("clip %s: %d frames played live at 30 fps, %d measured, %d cuts (the %d frames after each left out)\n",
                  clip.c_str(), c.frames, c.measured, c.cuts, kMaxShift + 1);
      std::printf("  lag %.2f frames, IoU seen %.3f, IoU aligned %.3f (against the analysis of each frame);"
                  " the clip's own motion: IoU %.3f against %d frames back\n",
                  median(lag), median(seen), median(aligned), median(moved), kClipMotionAge);
    }
#else
    std::fprintf(stderr, "subject_lag: built without video input\n");
    status = 2;
#endif
    gl.destroy();
    host.deinitialise();
    return status;
  }
  std::printf("performers walk live at %dx%d, %.0f fps, %.2f of the height\n", gScene.w, gScene.h, fps, gScene.height);
  std::printf("%-24s %6s %9s %12s %8s %10s %14s\n", "performer", "lag", "IoU seen", "IoU aligned",
              "flicker", "IoU still", "render CPU ms");
  for (const std::string& path : performers) {
    Performer p;
    if (!cutOut(host, params, path, &p)) {
      status = 1;
      continue;
    }
    if (!saveDir.empty()) {
      Image cut;
      cut.width = p.width, cut.height = p.height;
      cut.rgba.resize(static_cast<size_t>(p.width) * p.height * 4);
      for (size_t i = 0; i < p.matte.size(); ++i) {
        for (int c = 0; c < 3; ++c) cut.rgba[i * 4 + c] = static_cast<uint8_t>(p.rgb[i * 3 + c] * 255.0f + 0.5f);
        cut.rgba[i * 4 + 3] = static_cast<uint8_t>(p.matte[i] * 255.0f + 0.5f);
      }
      std::string error;
      if (!savePng(saveDir + "/cutout-" + p.name.substr(0, p.name.find_last_of('.')) + ".png", cut, &error)) std::fprintf(stderr, "subject_lag: %s\n", error.c_str());
    }
    std::vector<double> lag, seen, aligned, flicker, standing, walking, turning, achieved, cpu, asIs, warped, still;
    std::vector<double> lowestMatch;
    std::vector<double> heldWalking, heldTurning;
    for (int r = 0; r < runs; ++r) {
      WalkFigures w;
      if (!walk(host, params, p, r, fps, heldPass, &w)) {
        status = 1;
        break;
      }
      lag.push_back(w.lag), seen.push_back(w.iouSeen), aligned.push_back(w.iouAligned);
      flicker.push_back(w.flicker), standing.push_back(w.iouStill), cpu.push_back(w.cpuMs);
      walking.push_back(w.iouWalking), turning.push_back(w.iouTurning), achieved.push_back(w.achievedFps);
      asIs.push_back(w.behindAsIs), warped.push_back(w.behindWarped), still.push_back(w.stillMoved);
      lowestMatch.push_back(w.lowestMatch);
      heldWalking.push_back(w.heldWalking), heldTurning.push_back(w.heldTurning);
    }
    if (lag.empty()) continue;
    std::printf("%-24s %6.2f %9.3f %12.3f %7.2f%% %10.3f %14.3f\n", p.name.c_str(), median(lag), median(seen),
                median(aligned), 100.0 * median(flicker), median(standing), median(cpu));
    std::printf("  IoU seen walking %.3f, turning %.3f (the turn's %d frames and %d after); %.1f frames a second"
                " achieved\n",
                median(walking), median(turning), kTurnFrames, kAfterTurn, median(achieved));
    std::printf("  motion passes on this walk: true shape %d frames back, IoU %.3f as is, %.3f warped;"
                " standing, %.2f%% of blocks given motion\n",
                kMotionAge, median(asIs), median(warped), 100.0 * median(still));
    std::printf("  their match of the frames: lowest %.3f (a cut below %.2f)\n", median(lowestMatch),
                fx::RenderMotionGpu::cutShare());
    if (heldPass) {
      std::printf("  each pose held still: IoU walking %.3f, turning %.3f (what the analysis makes of the poses)\n",
                  median(heldWalking), median(heldTurning));
    }
    std::fflush(stdout);
  }
  if (cost) {
    double gpuMs = 0, cpuMs = 0;
    if (frameCost(host, params, &gpuMs, &cpuMs)) {
      std::printf("1920x1080 frame: GPU %.2f ms (glFinish-bracketed), render-thread CPU %.3f ms\n", gpuMs, cpuMs);
      const double motionMs = motionCost();
      std::printf("motion estimate + warp at 256x144 (the reduced frame): GPU %.2f ms, %.3f of the frame above\n",
                  motionMs, motionMs / gpuMs);
    } else {
      status = 1;
    }
  }
  gl.destroy();
  host.deinitialise();
  return status;
}
