/*
 * Drives the plugin the way a host would and turns its output alpha into a mask that can be
 * measured, with the plane and picture helpers that build test scenes and score them. A caller
 * enters through withPlugin, which sets up the library and the GL context, resolves its settings
 * once with maskSettings, and then prints pictures through printStill or a PrintSession. A session
 * must be opened before frames are handed to it, and its GL objects live until close. Pictures and
 * planes are stored top row first, while GL textures are bottom row first, so frame flips rows on
 * the way in and again on the way out. Masks count as person from 0.5 upwards throughout.
 */
#include "bench/subject/mask_print.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gl/gl_api.h"
#include "host/headless_gl.h"
#include "host/plugin_library.h"

namespace {

// Monotonic, so a change of the system clock cannot disturb the pacing of frames.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Looks the settings up by text in the plugin's own parameter list, so no index is fixed here. The
// first one that fails to parse ends the call, leaving only the earlier ones in `settings`.
bool maskSettings(const PluginHost& host, PluginSettings* settings, std::string* error) {
  const std::vector<HostedParam> params = host.parameters();
  settings->clear();
  for (const char* text : {"Person=AI Person", "Paper=Transparent", "Offset=0", "Ink Density=1", "Mix=1"}) {
    uint32_t index;
    float value;
    if (!parseAssignment(params, text, &index, &value, error)) return false;
    settings->emplace_back(index, value);
  }
  return true;
}

// Closes a session still open, so one object can be reopened at another size. If the plugin gives
// no instance, it returns before any GL object is made, and close then has nothing to free.
bool PrintSession::open(int32_t width, int32_t height) {
  close();
  w_ = width;
  h_ = height;
  const ffgl::Viewport viewport{0, 0, static_cast<uint32_t>(w_), static_cast<uint32_t>(h_)};
  instance_ = host_.instantiate(viewport);
  if (!instance_) return false;
  for (const auto& s : settings_) host_.setParameter(instance_, s.first, s.second);
  // The input in a texture larger than the picture, as hosts often hand it over.
  texW_ = (w_ / 128 + 1) * 128;
  // Both sizes go to the next multiple of 128 strictly above the picture's: 640 x 360 becomes 768
  // x 384. An exact multiple still gains a whole step, so there is padding on both axes.
  texH_ = (h_ / 128 + 1) * 128;
  padded_.assign(static_cast<size_t>(texW_) * texH_ * 4, 0);
  out_.assign(static_cast<size_t>(w_) * h_ * 4, 0);
  glGenTextures(2, tex_);
  glBindTexture(GL_TEXTURE_2D, tex_[0]);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, texW_, texH_, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, tex_[1]);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w_, h_, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_[1], 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Taken last, so the time spent on set-up does not eat into the first frames' schedule.
  startSeconds_ = steadySeconds();
  return true;
}

// `seconds` counts from open. The picture must have the size given to open, because the buffers
// and textures were made for it. A null `alpha` still runs the plugin but skips the readback.
bool PrintSession::frame(const Image& picture, double seconds, Plane* alpha) {
  if (!instance_ || picture.width != w_ || picture.height != h_) return false;
  // Premultiplied and bottom-up, edge pixels repeated into the padding.
  for (int32_t y = 0; y < texH_; ++y) {
    // Texture row 0 takes the picture's bottom row, and rows from h_ - 1 upwards all take its top
    // row.
    const int32_t sy = h_ - 1 - std::min(y, h_ - 1);
    for (int32_t x = 0; x < texW_; ++x) {
      const uint8_t* src = &picture.rgba[(static_cast<size_t>(sy) * w_ + std::min(x, w_ - 1)) * 4];
      uint8_t* dst = &padded_[(static_cast<size_t>(y) * texW_ + x) * 4];
      // Adding 127 rounds to nearest instead of down; at alpha 255 the colour comes through
      // unchanged.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * src[3] + 127) / 255);
      dst[3] = src[3];
    }
  }
  glBindTexture(GL_TEXTURE_2D, tex_[0]);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texW_, texH_, GL_RGBA, GL_UNSIGNED_BYTE, padded_.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  // Waits only when early. A late frame goes out at once, still carrying its nominal time.
  const double wait = startSeconds_ + seconds - steadySeconds();
  if (wait > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  const ffgl::TextureInfo input{static_cast<uint32_t>(w_), static_cast<uint32_t>(h_), static_cast<uint32_t>(texW_),
                                static_cast<uint32_t>(texH_), tex_[0]};
  host_.setTime(instance_, seconds);
  if (!host_.process(instance_, input, fbo_)) return false;
  if (!alpha) return true;
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w_, h_, GL_RGBA, GL_UNSIGNED_BYTE, out_.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  alpha->w = w_;
  alpha->h = h_;
  alpha->v.resize(static_cast<size_t>(w_) * h_);
  for (int32_t y = 0; y < h_; ++y) {
    for (int32_t x = 0; x < w_; ++x) {
      alpha->v[static_cast<size_t>(y) * w_ + x] = out_[(static_cast<size_t>(h_ - 1 - y) * w_ + x) * 4 + 3] / 255.0f;
    }
  }
  return true;
}

// Does nothing without an instance, so repeated calls are harmless. The GL context must still be
// current here.
void PrintSession::close() {
  if (!instance_) return;
  host_.deinstantiate(instance_);
  instance_ = nullptr;
  glDeleteFramebuffers(1, &fbo_);
  glDeleteTextures(2, tex_);
  fbo_ = tex_[0] = tex_[1] = 0;
}

// Feeds the same still at 30 fps in real time and reads back only the last frame: with 40 frames
// that one is due at 39 / 30 = 1.3 s. The waiting gives the plugin time to work between frames, so
// handing them over faster could change the result.
bool printStill(const PluginHost& host, const PluginSettings& settings, const Image& picture, int frames,
                Plane* alpha) {
  PrintSession session(host, settings);
  if (!session.open(picture.width, picture.height)) return false;
  for (int f = 0; f < frames; ++f) {
    if (!session.frame(picture, f / 30.0, f + 1 == frames ? alpha : nullptr)) return false;
  }
  return true;
}

Plane channel(const Image& img, int c) {
  Plane p{img.width, img.height, std::vector<float>(static_cast<size_t>(img.width) * img.height)};
  for (size_t i = 0; i < p.v.size(); ++i) p.v[i] = img.rgba[i * 4 + c] / 255.0f;
  return p;
}

// An empty or inverted rectangle, such as all zeros, returns the whole picture. Otherwise it must
// lie inside the picture, since rows are copied without clipping.
Image cropImage(const Image& in, const int32_t c[4]) {
  if (c[2] <= c[0] || c[3] <= c[1]) return in;
  Image out;
  out.width = c[2] - c[0];
  out.height = c[3] - c[1];
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int32_t y = 0; y < out.height; ++y) {
    std::memcpy(&out.rgba[static_cast<size_t>(y) * out.width * 4],
                &in.rgba[(static_cast<size_t>(y + c[1]) * in.width + c[0]) * 4], static_cast<size_t>(out.width) * 4);
  }
  return out;
}

// The box is half-open: x1 and y1 lie one past the last person pixel. With nobody in the mask it
// stays inverted (w, h, 0, 0), which callers detect by box[2] <= box[0].
void maskBox(const Plane& m, int32_t box[4]) {
  box[0] = m.w, box[1] = m.h, box[2] = 0, box[3] = 0;
  for (int32_t y = 0; y < m.h; ++y) {
    for (int32_t x = 0; x < m.w; ++x) {
      if (m.at(x, y) < 0.5f) continue;
      box[0] = std::min(box[0], x);
      box[1] = std::min(box[1], y);
      box[2] = std::max(box[2], x + 1);
      box[3] = std::max(box[3], y + 1);
    }
  }
}

float areaSample(const Plane& src, double fx0, double fy0, double fx1, double fy1) {
  double sum = 0.0, wsum = 0.0;
  for (int32_t y = static_cast<int32_t>(std::floor(fy0)); y < static_cast<int32_t>(std::ceil(fy1)); ++y) {
    if (y < 0 || y >= src.h) continue;
    const double wy = std::min(fy1, y + 1.0) - std::max(fy0, static_cast<double>(y));
    for (int32_t x = static_cast<int32_t>(std::floor(fx0)); x < static_cast<int32_t>(std::ceil(fx1)); ++x) {
      if (x < 0 || x >= src.w) continue;
      const double wgt = wy * (std::min(fx1, x + 1.0) - std::max(fx0, static_cast<double>(x)));
      sum += wgt * src.at(x, y);
      wsum += wgt;
    }
  }
  return wsum > 0.0 ? static_cast<float>(sum / wsum) : 0.0f;
}

// Takes a copy because it sorts. An even count averages the middle two, and an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Scores columns x0 up to but not including x1, a negative x1 meaning the full width. With k of 0
// any performer counts as truth; otherwise another performer's pixels count as background. If
// neither plane has anyone there, the score is 1.
double iou(const Plane& mask, const Plane& truth, int k, int32_t x0, int32_t x1) {
  if (x1 < 0) x1 = mask.w;
  int64_t both = 0, either = 0;
  for (int32_t y = 0; y < mask.h; ++y) {
    for (int32_t x = x0; x < x1; ++x) {
      const float t = truth.at(x, y);
      const bool p = mask.at(x, y) >= 0.5f, isT = k ? t == static_cast<float>(k) : t > 0.0f;
      both += p && isT;
      either += p || isT;
    }
  }
  return either ? static_cast<double>(both) / static_cast<double>(either) : 1.0;
}

void savePlane(const std::string& path, const Plane& p, float scale) {
  Image img;
  img.width = p.w;
  img.height = p.h;
  img.rgba.resize(static_cast<size_t>(p.w) * p.h * 4);
  for (size_t i = 0; i < p.v.size(); ++i) {
    const uint8_t v = static_cast<uint8_t>(std::lround(std::min(1.0f, std::max(0.0f, p.v[i] * scale)) * 255.0f));
    img.rgba[i * 4] = img.rgba[i * 4 + 1] = img.rgba[i * 4 + 2] = v;
    img.rgba[i * 4 + 3] = 255;
  }
  std::string error;
  savePng(path, img, &error);
}

// Walks the destination pixels and averages the source area behind each, so shrinking does not
// skip source pixels. Where cut-outs overlap, the later one is blended on top and takes over the
// truth label.
void placeCutout(const Cutout& c, double scale, double x0, double y0, int k, Plane* r, Plane* g, Plane* b,
                 Plane* truth) {
  const double dw = c.a.w * scale, dh = c.a.h * scale;
  const int32_t w = r->w, h = r->h;
  for (int32_t y = std::max(0, static_cast<int32_t>(std::floor(y0)));
       y < std::min(h, static_cast<int32_t>(std::ceil(y0 + dh))); ++y) {
    for (int32_t x = std::max(0, static_cast<int32_t>(std::floor(x0)));
         x < std::min(w, static_cast<int32_t>(std::ceil(x0 + dw))); ++x) {
      // Source footprint of this pixel, clipped to the cut-out's extent.
      const double fx0 = (x - x0) / scale, fx1 = (x + 1 - x0) / scale;
      // At scale 0.5 with y0 = 10, row 12 covers source rows 4 to 6.
      const double fy0 = (y - y0) / scale, fy1 = (y + 1 - y0) / scale;
      double acc[4] = {0, 0, 0, 0}, wsum = 0.0;
      for (int32_t sy = static_cast<int32_t>(std::floor(fy0)); sy < static_cast<int32_t>(std::ceil(fy1)); ++sy) {
        if (sy < 0 || sy >= c.a.h) continue;
        const double wy = std::min(fy1, sy + 1.0) - std::max(fy0, static_cast<double>(sy));
        for (int32_t sx = static_cast<int32_t>(std::floor(fx0)); sx < static_cast<int32_t>(std::ceil(fx1)); ++sx) {
          if (sx < 0 || sx >= c.a.w) continue;
          const double wgt = wy * (std::min(fx1, sx + 1.0) - std::max(fx0, static_cast<double>(sx)));
          const double a = c.a.at(sx, sy);
          // Weighting colour by alpha keeps the old background behind transparent source pixels
          // from bleeding into the edge.
          acc[0] += wgt * a * c.r.at(sx, sy);
          acc[1] += wgt * a * c.g.at(sx, sy);
          acc[2] += wgt * a * c.b.at(sx, sy);
          acc[3] += wgt * a;
          wsum += wgt;
        }
      }
      if (wsum <= 0.0) continue;
      const double a = acc[3] / wsum;
      const size_t i = static_cast<size_t>(y) * w + x;
      // acc is already multiplied by alpha, so only the stage is scaled, by 1 - a.
      r->v[i] = static_cast<float>(r->v[i] * (1.0 - a) + acc[0] / wsum);
      g->v[i] = static_cast<float>(g->v[i] * (1.0 - a) + acc[1] / wsum);
      b->v[i] = static_cast<float>(b->v[i] * (1.0 - a) + acc[2] / wsum);
      if (a >= 0.5) truth->v[i] = static_cast<float>(k);
    }
  }
}

// Clamps before the cast, as noise or bright light can push values outside 0 to 1. Alpha is full,
// so the premultiplying in PrintSession::frame leaves these colours alone.
Image planesToImage(const Plane& r, const Plane& g, const Plane& b) {
  Image img;
  img.width = r.w;
  img.height = r.h;
  img.rgba.resize(static_cast<size_t>(r.w) * r.h * 4);
  for (size_t i = 0; i < r.v.size(); ++i) {
    const float c[3] = {r.v[i], g.v[i], b.v[i]};
    for (int k = 0; k < 3; ++k) {
      img.rgba[i * 4 + k] = static_cast<uint8_t>(std::lround(std::min(1.0f, std::max(0.0f, c[k])) * 255.0f));
    }
    img.rgba[i * 4 + 3] = 255;
  }
  return img;
}

// Returns what `run` returns, or 1 when the library or the GL context cannot be set up.
int withPlugin(const char* tool, const std::string& path, const std::function<int(const PluginHost&)>& run) {
  // A host with exactly OpenGL 4.1 / GLSL 4.10; a value already set wins.
  setenv("MESA_GL_VERSION_OVERRIDE", "4.1", 0);
  setenv("MESA_GLSL_VERSION_OVERRIDE", "410", 0);
  PluginLibrary library;
  std::string error;
  if (!library.open(path, &error)) {
    std::fprintf(stderr, "%s: cannot load %s: %s\n", tool, path.c_str(), error.c_str());
    return 1;
  }
  HeadlessGL gl;
  if (!gl.create(&error)) {
    std::fprintf(stderr, "%s: cannot create the GL context: %s\n", tool, error.c_str());
    return 1;
  }
  int status;
  {
    // The inner scope ends the host while the context and the library it calls into still exist;
    // both are torn down only afterwards.
    const PluginHost host(library.plugMain);
    status = run(host);
    host.deinitialise();
  }
  gl.destroy();
  library.close();
  return status;
}
