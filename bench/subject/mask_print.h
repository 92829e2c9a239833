// What the subject benchmarks share: the plugin driven through its exports as a
// host drives it, set so that its output alpha is the person mask (Person = AI
// Person, Paper = Transparent, Offset 0, Ink Density full), pictures as float
// planes, and people cut out and set into a frame.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/image_io.h"
#include "host/plugin_host.h"

// A plane of floats, rows top-down.
struct Plane {
  int32_t w = 0, h = 0;
  std::vector<float> v;
  float at(int32_t x, int32_t y) const { return v[static_cast<size_t>(y) * w + x]; }
};

// A person cut out: straight colour and alpha planes of the same size.
struct Cutout {
  std::string name;
  bool heldOut = false;
  Plane r, g, b, a;
};

using PluginSettings = std::vector<std::pair<uint32_t, float>>;

// The parameter values that make the output alpha the mask; false with `error` set
// when the plugin lacks one of them.
bool maskSettings(const PluginHost& host, PluginSettings* settings, std::string* error);

// One instance fed a sequence of frames in wall-clock time, as a host plays a clip:
// frame(t) waits until t seconds after open() before handing the picture over, so
// a gap in t is the host not drawing the clip for that long.
class PrintSession {
 public:
  PrintSession(const PluginHost& host, const PluginSettings& settings) : host_(host), settings_(settings) {}
  ~PrintSession() { close(); }
  PrintSession(const PrintSession&) = delete;
  PrintSession& operator=(const PrintSession&) = delete;

  bool open(int32_t width, int32_t height);
  // `picture` (RGBA8 straight, rows top-down, the size given to open) as the frame
  // at `seconds`; the output alpha (0..1, rows top-down) into `alpha` when given.
  bool frame(const Image& picture, double seconds, Plane* alpha);
  void close();

 private:
  const PluginHost& host_;
  const PluginSettings& settings_;
  void* instance_ = nullptr;
  int32_t w_ = 0, h_ = 0, texW_ = 0, texH_ = 0;
  uint32_t tex_[2] = {0, 0}, fbo_ = 0;
  double startSeconds_ = 0.0;  // steady clock at open()
  std::vector<uint8_t> padded_, out_;
};

// The output alpha of `picture` printed by a new instance after `frames` frames
// at 30 fps.
bool printStill(const PluginHost& host, const PluginSettings& settings, const Image& picture, int frames,
                Plane* alpha);

Plane channel(const Image& img, int c);
Image cropImage(const Image& in, const int32_t c[4]);  // x0, y0, x1, y1; all zero: the whole picture
// Box of the values >= 0.5: x0, y0, x1, y1 (exclusive); empty when x1 <= x0.
void maskBox(const Plane& m, int32_t box[4]);
// The mean of `src` over [fx0, fx1) x [fy0, fy1) in its pixels.
float areaSample(const Plane& src, double fx0, double fy0, double fx1, double fy1);
double median(std::vector<double> v);
// IoU of mask >= 0.5 against truth == k (k = 0: anyone, truth > 0) over columns
// [x0, x1) (x1 < 0: the whole width).
double iou(const Plane& mask, const Plane& truth, int k, int32_t x0 = 0, int32_t x1 = -1);
void savePlane(const std::string& path, const Plane& p, float scale);

// Sets `c` scaled by `scale` with its top left at (x0, y0) into the straight colour
// planes, by area means of its premultiplied colour (the edge colour is the
// person's own); `truth` becomes `k` where the scaled alpha is >= 0.5.
void placeCutout(const Cutout& c, double scale, double x0, double y0, int k, Plane* r, Plane* g, Plane* b,
                 Plane* truth);
// RGBA8 of straight colour planes, opaque.
Image planesToImage(const Plane& r, const Plane& g, const Plane& b);

// Loads the plugin library, makes a GL 4.1 core context current and calls `run`
// with a host on its plugMain, then takes them down; the status of `run`, or 1 with
// a message naming `tool` when the library or the context cannot be had.
int withPlugin(const char* tool, const std::string& path, const std::function<int(const PluginHost&)>& run);
