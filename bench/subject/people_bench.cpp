// The person detector and the full-body networks, run directly on the rooms
// benchmark's scenes (real people with true masks set into real photographed
// rooms, and the rooms empty; bench/subject/rooms/PROVENANCE.md), no plugin and no
// tracking: one still frame at a time, as an analysis would see it.
//
// Per group (tuned, held out) and per person height (1/2, 1/3, 1/6 of the frame;
// each person as they are and mirrored, at x = 0.2, 0.35, 0.5, 0.65, 0.8 of the
// width, in every room of the group):
// - the detector on the whole frame (letterboxed into its 224 x 224 picture) and
//   on a 3 x 3 grid of overlapping quarter-frame tiles (each half the frame's width
//   and height, at steps of a quarter; other grids by --grid): people found (a detection whose body region
//   square overlaps the true mask's box by an IoU >= 0.5, or whose hip centre is
//   inside that box), and the detections that are nobody: every detection in an
//   empty room, and in a scene with a person every detection whose region square
//   does not touch the person's box, with their scores;
// - through the region of the person's best detection (its square, axis aligned,
//   resampled bilinearly to 256 x 256, black outside the frame), pose lite and pose
//   full: the mask's IoU over the whole frame (segmentation logit >= 0, i.e. the
//   sigmoid >= 0.5, pasted back into the frame), and the presence score on the
//   true people and on the detections that are nobody;
// - score and presence thresholds, picked on the tuned group alone (the one that
//   best separates people from nobody: most of the one kept less most of the other)
//   and reported on both, with sweeps around them; rules end to end (score, the
//   network whose presence gates, presence on one pass or also on the second pass
//   through the region the network's own landmarks give, as following a person
//   does): people printed per size, empty frames left with ink; how many tiles a
//   round of analyses must run to find a person at a sixth;
// - each network's cost per run, single thread, at the machine's widest level,
//   against that level's peak multiply-add rate measured in the same run.
// The empty rooms are each seen in eight framings (as they are, mirrored, and parts
// of them zoomed in), and the real clips with nobody add one frame in --clip-step.
//
// Usage: people_bench [--held DIR] [--clips DIR] [--only SECTION[,SECTION]...]
//                     [--floor SCORE] [--clip-step N] [--runs N]
//                     [--grid N] [--tile-share F] [--area] [--save DIR]
// (--held DIR: the held-out people, rooms and clips, scripts/fetch-rooms-data.sh
// DEST puts them in DEST/held; --clips DIR: the tuned real clips, DEST/clips; what
// is missing is named and skipped. Sections: people empty clips cost. --floor: the
// lowest detector score kept, 0.3, so that thresholds above it can be studied;
// --clip-step: 5; --runs: timed runs per network, 20; --grid N --tile-share F: N x N
// tiles each F of the frame's width and height, 3 and 0.5; --area: the detector's
// picture made by area means instead of bilinear samples; --save DIR: each person
// scene's picture, truth and full network's mask as PNG files.)
// About 4 minutes with the held-out group and the clips (3 x 3 tiles).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/nn/peak.h"
#include "bench/subject/rooms_scenes.h"
#include "nn/isa.h"
#include "nn/kernels.h"
#include "nn/runner.h"
#include "subject/pose_detections.h"
#if defined(QEV_HAS_VIDEO)
#include "host/video_io.h"
#endif

namespace {

using rooms::kH;
using rooms::kW;

constexpr int32_t kSide = fx::kPoseDetectorSide;
constexpr int32_t kPoseSide = 256;
constexpr int32_t kMaxTiles = 25;
constexpr int32_t kMaxDetections = 16;

struct Options {
  std::string held, clips, only, save;
  float floor = 0.3f;
  int clipStep = 5;
  int runs = 20;
  bool areaDetector = false;  // the detector's picture by area means instead of bilinear samples
  bool wants(const char* section) const {
    return only.empty() || ("," + only + ",").find(std::string(",") + section + ",") != std::string::npos;
  }
};

// A part of the frame handed to the detector: x, y, width, height in pixels.
struct Window {
  double x, y, w, h;
};

// The tile grid: `side` x `side` tiles, each `share` of the frame's width and
// height, spread evenly from edge to edge (3 x 3 of a half: steps of a quarter).
// Set once from the options.
struct TileGrid {
  int side = 3;
  double share = 0.5;
  int count() const { return side * side; }
};
TileGrid gGrid;

Window tileWindow(int t) {
  const double w = kW * gGrid.share, h = kH * gGrid.share, steps = std::max(1, gGrid.side - 1);
  return {(t % gGrid.side) * (kW - w) / steps, (t / gGrid.side) * (kH - h) / steps, w, h};
}

// A detection in frame pixels: its score, where it came from (-1 the whole frame,
// else the tile) and its body region (centre, side of the square).
struct Det {
  float score = 0.0f;
  int source = -1;
  double cx = 0.0, cy = 0.0, size = 0.0;
  void square(double b[4]) const { b[0] = cx - size / 2, b[1] = cy - size / 2, b[2] = cx + size / 2, b[3] = cy + size / 2; }
  double windowShare() const;  // the region's side over its window's height
};

double Det::windowShare() const { return size / (source < 0 ? kH : kH * gGrid.share); }

double boxIou(const double a[4], const double b[4]) {
  const double iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  const double ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  if (iw <= 0.0 || ih <= 0.0) return 0.0;
  const double inter = iw * ih;
  return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter);
}

// A frame's colour planes sampled at (x, y) in pixels (pixel i covers [i, i + 1)):
// bilinear, with `outside` beyond the frame's edge when `clamp` is false.
float bilinear(const Plane& p, double x, double y, bool clamp, float outside) {
  const double u = x - 0.5, v = y - 0.5;
  const int32_t x0 = static_cast<int32_t>(std::floor(u)), y0 = static_cast<int32_t>(std::floor(v));
  const double tx = u - x0, ty = v - y0;
  auto at = [&](int32_t xi, int32_t yi) {
    if (clamp) return p.at(std::min(std::max(xi, 0), p.w - 1), std::min(std::max(yi, 0), p.h - 1));
    return xi < 0 || yi < 0 || xi >= p.w || yi >= p.h ? outside : p.at(xi, yi);
  };
  const double top = at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx;
  const double bottom = at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx;
  return static_cast<float>(top * (1 - ty) + bottom * ty);
}

struct Frame {
  const Plane *r, *g, *b;
};

// Where the window sits in the detector's picture: scale and padding (letterbox).
struct Letterbox {
  double scale, padX, padY;
  explicit Letterbox(const Window& w)
      : scale(std::min(kSide / w.w, kSide / w.h)), padX((kSide - w.w * scale) / 2), padY((kSide - w.h * scale) / 2) {}
};

// The networks and the decoder; one of each for the whole run.
struct Networks {
  nn::Runner detector, lite, full;
  fx::PoseDecoder decoder;
  fx::PoseDetection found[kMaxDetections];
  bool load() { return detector.load(nn::kPoseDetector) && lite.load(nn::kPoseLite) && full.load(nn::kPoseFull); }
};

// The detector on one window of the frame; its detections at or above `floor`,
// in frame pixels, appended to `out`.
void detect(Networks& n, const Frame& f, const Window& w, int source, float floor, bool area, std::vector<Det>* out) {
  const Letterbox lb(w);
  float* in = n.detector.input();
  const Plane* planes[3] = {f.r, f.g, f.b};
  for (int32_t y = 0; y < kSide; ++y) {
    for (int32_t x = 0; x < kSide; ++x) {
      const double fx = (x + 0.5 - lb.padX) / lb.scale, fy = (y + 0.5 - lb.padY) / lb.scale;
      const bool inside = fx >= 0 && fy >= 0 && fx < w.w && fy < w.h;
      for (int c = 0; c < 3; ++c) {
        float v = 0.0f;
        if (inside && area) {
          const double half = 0.5 / lb.scale;
          v = areaSample(*planes[c], w.x + fx - half, w.y + fy - half, w.x + fx + half, w.y + fy + half);
        } else if (inside) {
          v = bilinear(*planes[c], w.x + fx, w.y + fy, true, 0.0f);
        }
        in[(static_cast<size_t>(y) * kSide + x) * 3 + c] = v * 2.0f - 1.0f;
      }
    }
  }
  n.detector.run();
  fx::PoseDecodeRules rules;
  rules.minScore = floor;
  const int32_t count = n.decoder.decode(n.detector.output("regressors"), n.detector.output("scores"), n.found,
                                         kMaxDetections, rules);
  for (int32_t i = 0; i < count; ++i) {
    const fx::BodyRegion& r = n.found[i].region;
    Det d;
    d.score = n.found[i].score;
    d.source = source;
    d.cx = w.x + (r.cx * kSide - lb.padX) / lb.scale;
    d.cy = w.y + (r.cy * kSide - lb.padY) / lb.scale;
    d.size = r.size * kSide / lb.scale;
    out->push_back(d);
  }
}

// Every detection of the frame: the whole frame's, then each tile's.
std::vector<Det> detectAll(Networks& n, const Frame& f, const Options& o) {
  std::vector<Det> all;
  detect(n, f, {0, 0, double(kW), double(kH)}, -1, o.floor, o.areaDetector, &all);
  for (int t = 0; t < gGrid.count(); ++t) detect(n, f, tileWindow(t), t, o.floor, o.areaDetector, &all);
  return all;
}

// The same place seen by the whole frame and by several tiles is one detection:
// the best-scoring one stays, any other whose square overlaps it by more than 0.3
// goes (the decoder's own rule, across windows).
std::vector<Det> acrossWindows(std::vector<Det> all) {
  std::stable_sort(all.begin(), all.end(), [](const Det& a, const Det& b) { return a.score > b.score; });
  std::vector<Det> kept;
  for (const Det& d : all) {
    double a[4], b[4];
    d.square(a);
    bool merged = false;
    for (const Det& k : kept) {
      k.square(b);
      merged = merged || boxIou(a, b) > 0.3;
    }
    if (!merged) kept.push_back(d);
  }
  return kept;
}

// What a full-body network says about one region: presence and the mask over the
// whole frame (1 where the segmentation logit is >= 0).
struct PoseAnswer {
  float presence = 0.0f;
  Plane mask;
  Det next;  // the region its landmarks 33 and 34 give, as following the person would use
};

PoseAnswer poseIn(nn::Runner& net, const Frame& f, const Det& d) {
  const double left = d.cx - d.size / 2, top = d.cy - d.size / 2, step = d.size / kPoseSide;
  float* in = net.input();
  const Plane* planes[3] = {f.r, f.g, f.b};
  for (int32_t y = 0; y < kPoseSide; ++y) {
    for (int32_t x = 0; x < kPoseSide; ++x) {
      for (int c = 0; c < 3; ++c) {
        in[(static_cast<size_t>(y) * kPoseSide + x) * 3 + c] =
            bilinear(*planes[c], left + (x + 0.5) * step, top + (y + 0.5) * step, false, 0.0f);
      }
    }
  }
  net.run();
  PoseAnswer a;
  a.presence = net.output("presence")[0];
  const float* lm = net.output("landmarks");
  const float hip[2] = {float(left + lm[33 * 5] * step), float(top + lm[33 * 5 + 1] * step)};
  const float tip[2] = {float(left + lm[34 * 5] * step), float(top + lm[34 * 5 + 1] * step)};
  const fx::BodyRegion r = fx::bodyRegionOf(hip, tip, 1.25f);
  a.next = d;
  a.next.cx = r.cx, a.next.cy = r.cy, a.next.size = r.size;
  const Plane seg{kPoseSide, kPoseSide,
                  std::vector<float>(net.output("segmentation"), net.output("segmentation") + kPoseSide * kPoseSide)};
  a.mask = Plane{kW, kH, std::vector<float>(static_cast<size_t>(kW) * kH, 0.0f)};
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) {
      const double u = (x + 0.5 - left) / step, v = (y + 0.5 - top) / step;
      if (u < 0 || v < 0 || u >= kPoseSide || v >= kPoseSide) continue;
      a.mask.v[static_cast<size_t>(y) * kW + x] = bilinear(seg, u, v, true, 0.0f) >= 0.0f ? 1.0f : 0.0f;
    }
  }
  return a;
}

// ---------------------------------------------------------------- figures

// One person scene's figures.
struct PersonResult {
  int size = 0;             // 0, 1, 2: 1/2, 1/3, 1/6
  float wholeBest = -1.0f;  // best score of a matching whole-frame detection, -1 none
  float tileBest = -1.0f;   // of a matching tile detection
  float tileScore[kMaxTiles];  // each tile's best matching score, -1 none
  float best = -1.0f;       // of either: the one whose region the networks see
  double bestShare = 0.0;   // its region's side over its window's height
  double liteIou = 0.0, fullIou = 0.0;
  float litePresence = -1.0f, fullPresence = -1.0f;
  double liteNextIou = 0.0, fullNextIou = 0.0;  // again through the region its own landmarks give
  float liteNextPresence = -1.0f, fullNextPresence = -1.0f;
  // Full through the whole frame's best matching detection instead (when it found them).
  double wholeFullIou = 0.0, wholeFullNextIou = 0.0;
  float wholeFullPresence = -1.0f, wholeFullNextPresence = -1.0f;
};

// A detection that is nobody.
struct FalseDet {
  std::string where;
  Det det;
  float litePresence = 0.0f, fullPresence = 0.0f;
  float liteNextPresence = 0.0f, fullNextPresence = 0.0f;  // again through the region its landmarks give
  bool empty = true;  // in an empty room or clip frame (else beside a person)
};

struct Group {
  std::vector<PersonResult> people;
  std::vector<FalseDet> falses;
  int emptyFrames = 0, clipFrames = 0;
};

const char* const kSizeNames[3] = {"1/2", "1/3", "1/6"};
const double kSizes[3] = {1.0 / 2, 1.0 / 3, 1.0 / 6};
const double kPlaces[5] = {0.2, 0.35, 0.5, 0.65, 0.8};

bool matches(const Det& d, const int32_t truthBox[4]) {
  const double t[4] = {double(truthBox[0]), double(truthBox[1]), double(truthBox[2]), double(truthBox[3])};
  double s[4];
  d.square(s);
  const bool hipInside = d.cx >= t[0] && d.cx < t[2] && d.cy >= t[1] && d.cy < t[3];
  return hipInside || boxIou(s, t) >= 0.5;
}

bool touches(const Det& d, const int32_t truthBox[4]) {
  double s[4];
  d.square(s);
  return s[0] < truthBox[2] && s[2] > truthBox[0] && s[1] < truthBox[3] && s[3] > truthBox[1];
}

void addFalse(Networks& n, const Frame& f, const std::string& where, const Det& d, bool empty, Group* g) {
  const PoseAnswer lite = poseIn(n.lite, f, d), full = poseIn(n.full, f, d);
  FalseDet fd{where, d, lite.presence, full.presence, poseIn(n.lite, f, lite.next).presence,
              poseIn(n.full, f, full.next).presence, empty};
  g->falses.push_back(fd);
}

// One person scene: the detections, the best matching one's region through both
// networks, and the detections beside the person.
// Both networks through the region of `d`, then through the region each one's
// landmarks give.
void throughRegion(Networks& n, const Options& o, const rooms::Scene& s, const Det& d, const std::string& tag,
                   PersonResult* p) {
  const Frame f{&s.r, &s.g, &s.b};
  const PoseAnswer lite = poseIn(n.lite, f, d), full = poseIn(n.full, f, d);
  p->liteIou = iou(lite.mask, s.truth, 0);
  p->fullIou = iou(full.mask, s.truth, 0);
  p->litePresence = lite.presence;
  p->fullPresence = full.presence;
  if (!o.save.empty()) {
    std::string error, file = tag;
    std::replace(file.begin(), file.end(), ' ', '_');
    file = o.save + "/" + file;
    savePng(file + ".png", s.picture(), &error);
    savePlane(file + "_truth.png", s.truth, 1.0f);
    savePlane(file + "_full.png", full.mask, 1.0f);
  }
  const PoseAnswer liteNext = poseIn(n.lite, f, lite.next), fullNext = poseIn(n.full, f, full.next);
  p->liteNextIou = iou(liteNext.mask, s.truth, 0);
  p->fullNextIou = iou(fullNext.mask, s.truth, 0);
  p->liteNextPresence = liteNext.presence;
  p->fullNextPresence = fullNext.presence;
}

// One person scene: the detections, the best matching one's region through both
// networks (and the whole frame's best matching one's through full, when it is
// another), and the detections beside the person.
PersonResult personScene(Networks& n, const Options& o, const rooms::Scene& s, const std::string& where, int size,
                         Group* g) {
  const Frame f{&s.r, &s.g, &s.b};
  int32_t box[4];
  maskBox(s.truth, box);
  PersonResult p;
  p.size = size;
  std::fill(p.tileScore, p.tileScore + kMaxTiles, -1.0f);
  const std::vector<Det> all = detectAll(n, f, o);
  const Det *best = nullptr, *whole = nullptr;
  for (const Det& d : all) {
    if (!matches(d, box)) continue;
    float& slot = d.source < 0 ? p.wholeBest : p.tileBest;
    slot = std::max(slot, d.score);
    if (d.source >= 0) p.tileScore[d.source] = std::max(p.tileScore[d.source], d.score);
    if (!best || d.score > best->score) best = &d;
    if (d.source < 0 && (!whole || d.score > whole->score)) whole = &d;
  }
  if (best) {
    p.best = best->score;
    p.bestShare = best->windowShare();
    throughRegion(n, o, s, *best, where + " h" + std::to_string(size), &p);
  }
  if (whole) {
    PersonResult w;
    if (whole != best) throughRegion(n, Options(), s, *whole, "", &w);
    const PersonResult& from = whole != best ? w : p;
    p.wholeFullIou = from.fullIou;
    p.wholeFullPresence = from.fullPresence;
    p.wholeFullNextIou = from.fullNextIou;
    p.wholeFullNextPresence = from.fullNextPresence;
  }
  for (const Det& d : acrossWindows(all)) {
    if (!touches(d, box)) addFalse(n, f, where, d, false, g);
  }
  return p;
}

void printPerson(const std::string& where, const PersonResult& p) {
  std::string tiles;
  for (int t = 0; t < gGrid.count(); ++t) tiles += p.tileScore[t] < 0 ? '.' : char('0' + std::min(9, int(p.tileScore[t] * 10)));
  std::printf("%-34s %s whole %5.2f tiles %5.2f [%s]  lite %.2f p %.2f, next %.2f p %.2f  full %.2f p %.2f,"
              " next %.2f p %.2f\n", where.c_str(), kSizeNames[p.size], p.wholeBest, p.tileBest, tiles.c_str(),
              p.liteIou, p.litePresence, p.liteNextIou, p.liteNextPresence, p.fullIou, p.fullPresence,
              p.fullNextIou, p.fullNextPresence);
}

void runPeople(Networks& n, const Options& o, const rooms::Data& d, int g, Group* out) {
  std::printf("\n[%s] people: best matching score on the whole frame and on tiles (each tile's tenths, . none);"
              " mask IoU over the frame and presence, lite and full\n", rooms::kGroupNames[g]);
  for (const Cutout& base : d.people[g]) {
    for (const Cutout& c : {base, rooms::mirrored(base)}) {
      for (const rooms::Room& room : d.rooms[g]) {
        for (int k = 0; k < 3; ++k) {
          for (double x : kPlaces) {
            rooms::Scene s(room);
            s.place(c, kSizes[k], x, 1);
            char where[96];
            std::snprintf(where, sizeof where, "%s %s x=%.2f", c.name.c_str(), room.name.c_str(), x);
            const PersonResult p = personScene(n, o, s, where, k, out);
            printPerson(where, p);
            out->people.push_back(p);
          }
        }
      }
    }
  }
}

void printFalse(const FalseDet& f) {
  const char* src = f.det.source < 0 ? "whole" : "tile";
  std::printf("  %-34s %-5s %d score %.3f  region %4.0f px at (%3.0f, %3.0f) (%.2f of its window's height)  lite p"
              " %.3f next %.3f  full p %.3f next %.3f\n", f.where.c_str(), src, f.det.source, f.det.score, f.det.size,
              f.det.cx, f.det.cy,
              f.det.windowShare(), f.litePresence, f.liteNextPresence, f.fullPresence,
              f.fullNextPresence);
}

// Every detection in one empty frame, each with both networks' presence.
void emptyFrame(Networks& n, const Options& o, const Frame& f, const std::string& where, Group* g) {
  for (const Det& d : acrossWindows(detectAll(n, f, o))) {
    addFalse(n, f, where, d, true, g);
    printFalse(g->falses.back());
  }
}

// A framing of an empty room: the photograph as it is, mirrored, or a part of it
// (1/zoom of its width and height, at fraction fx across the rest, and 0.6 down)
// brought to the frame's size bilinearly: more views of nobody from the same rooms.
struct View {
  const char* name;
  bool mirror;
  double zoom, fx;
};
// (The places are chosen so that no two framings shift the picture by a multiple of
// a tile's step, which would hand some tiles the same picture twice.)
const View kViews[] = {{"", false, 1, 0},           {"~", true, 1, 0},             {" z1.5 left", false, 1.5, 0.15},
                       {" z1.5 mid", false, 1.5, 0.55}, {" z1.5 right", false, 1.5, 0.95}, {" z2 left", false, 2, 0.15},
                       {" z2 mid", false, 2, 0.55},  {" z2 right", false, 2, 0.95}};

rooms::Room viewOf(const rooms::Room& room, const View& v) {
  rooms::Room out = room;
  const double w = kW / v.zoom, h = kH / v.zoom, x0 = (kW - w) * v.fx, y0 = (kH - h) * 0.6;
  const Plane* in[3] = {&room.r, &room.g, &room.b};
  Plane* to[3] = {&out.r, &out.g, &out.b};
  for (int c = 0; c < 3; ++c) {
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        const int32_t xs = v.mirror ? kW - 1 - x : x;
        to[c]->v[static_cast<size_t>(y) * kW + x] =
            bilinear(*in[c], x0 + (xs + 0.5) / v.zoom, y0 + (y + 0.5) / v.zoom, true, 0.0f);
      }
    }
  }
  return out;
}

void runEmpty(Networks& n, const Options& o, const rooms::Data& d, int g, Group* out) {
  std::printf("\n[%s] empty rooms, each in %zu framings: every detection at or above %.2f (whole frame and tiles,"
              " merged)\n", rooms::kGroupNames[g], sizeof kViews / sizeof kViews[0], o.floor);
  for (const rooms::Room& room : d.rooms[g]) {
    for (const View& v : kViews) {
      const rooms::Room view = viewOf(room, v);
      emptyFrame(n, o, Frame{&view.r, &view.g, &view.b}, room.name + v.name, out);
      ++out->emptyFrames;
    }
  }
}

// The real clips with nobody in them: one frame every o.clipStep, as empty rooms.
void runClips(Networks& n, const Options& o, int g, Group* out) {
  const std::string dir = g ? o.held : o.clips;
  if (dir.empty()) return;
#if defined(QEV_HAS_VIDEO)
  // The motorway clip has a motorcyclist in view from about its picture 330 to 800
  // (a person, though nobody is on foot): those pictures are left out.
  struct Clip {
    std::string file;
    int skipFrom, skipTo;
  };
  const std::vector<Clip> files = g ? std::vector<Clip>{{"sculpture_pan.avi", 0, -1}, {"highway.mp4", 300, 830}}
                                    : std::vector<Clip>{{"tree.avi", 0, -1}};
  std::printf("\n[%s] real clips with nobody: every detection in one frame of %d\n", rooms::kGroupNames[g],
              o.clipStep);
  for (const Clip& clip : files) {
    const std::string& file = clip.file;
    VideoReader reader;
    std::string error;
    Image frame;
    if (!rooms::exists(dir + "/" + file) || !reader.open(dir + "/" + file, &error)) {
      std::printf("%s: skipped %s\n", file.c_str(), error.c_str());
      continue;
    }
    for (int i = 0; reader.read(&frame, &error); ++i) {
      if (i % o.clipStep || (i >= clip.skipFrom && i <= clip.skipTo)) continue;
      rooms::Room room;
      rooms::roomFromImage(frame, &room);
      emptyFrame(n, o, Frame{&room.r, &room.g, &room.b}, file + " #" + std::to_string(i), out);
      ++out->clipFrames;
    }
  }
#else
  (void)n, (void)o, (void)out;
  std::printf("\n[%s] this build has no video reader: the clips are skipped\n", rooms::kGroupNames[g]);
#endif
}

// ---------------------------------------------------------------- thresholds

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

template <class T, class F>
std::vector<double> valuesOf(const std::vector<T>& items, F f) {
  std::vector<double> v;
  for (const T& i : items) {
    const double x = f(i);
    if (!std::isnan(x)) v.push_back(x);
  }
  return v;
}

double shareAtLeast(const std::vector<double>& v, double t) {
  if (v.empty()) return 0.0;
  return double(std::count_if(v.begin(), v.end(), [&](double x) { return x >= t; })) / v.size();
}

// The threshold among `candidates` (ascending) that keeps the most of `yes` less
// the most of `no` (shares); of the thresholds that do equally well, the middle
// one, so that the gap between the two is shared evenly.
double separating(const std::vector<double>& yes, const std::vector<double>& no, const std::vector<double>& candidates) {
  std::vector<double> gain;
  for (double t : candidates) gain.push_back(shareAtLeast(yes, t) - (no.empty() ? 0.0 : shareAtLeast(no, t)));
  const double best = *std::max_element(gain.begin(), gain.end());
  std::vector<double> ties;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (gain[i] >= best - 1e-12) ties.push_back(candidates[i]);
  return ties[ties.size() / 2];
}

std::vector<double> steps(double from, double to, double step) {
  std::vector<double> v;
  for (double t = from; t <= to + 1e-9; t += step) v.push_back(t);
  return v;
}

// ---------------------------------------------------------------- summary

// The networks' presence as a gate: 0 lite, 1 full, 2 both (the lower of the
// two, the mask full's).
constexpr int kGateCount = 3;
const char* const kGateNames[kGateCount] = {"lite", "full", "both"};

// The gates the summary applies: a detection counts at score >= `score`, a region
// prints when its network's presence is >= `presence`.
struct Gates {
  double score = 0.5;
  double presence[kGateCount] = {0.5, 0.5, 0.5};
};

std::vector<double> peopleScores(const Group& g) {
  return valuesOf(g.people, [](const PersonResult& p) { return double(p.best); });
}

std::vector<double> falseScores(const Group& g) {
  return valuesOf(g.falses, [](const FalseDet& f) { return double(f.det.score); });
}

// Presence by gate, through the detection's region or `next` the one its landmarks give.
template <class T>
double presenceOf(const T& r, int gate, bool next) {
  const float lite = next ? r.liteNextPresence : r.litePresence, full = next ? r.fullNextPresence : r.fullPresence;
  return gate == 0 ? lite : gate == 1 ? full : std::min(lite, full);
}

// With `twice`, the lower of the two passes': the region from the detection and
// then the one from its landmarks must both say "a person".
template <class T>
double gatePresence(const T& r, int gate, bool twice) {
  const double first = presenceOf(r, gate, false);
  return twice ? std::min(first, presenceOf(r, gate, true)) : first;
}

double maskOf(const PersonResult& p, int gate, bool next) {
  return gate == 0 ? (next ? p.liteNextIou : p.liteIou) : (next ? p.fullNextIou : p.fullIou);
}

// Presence on the people found at `score` (when `goodOnly`, only those whose mask
// IoU is >= 0.8), or on the detections of nobody kept at `score`.
std::vector<double> presences(const Group& g, int gate, double score, bool people, bool twice = false,
                              bool goodOnly = false) {
  std::vector<double> v;
  if (people) {
    for (const PersonResult& p : g.people)
      if (p.best >= score && (!goodOnly || maskOf(p, gate, false) >= 0.8)) v.push_back(gatePresence(p, gate, twice));
  } else {
    for (const FalseDet& f : g.falses)
      if (f.det.score >= score) v.push_back(gatePresence(f, gate, twice));
  }
  return v;
}

void printDetection(const Group& grp, const char* name, double t) {
  std::printf("\n[%s] people found, of the scenes at each size (score >= %.2f): whole frame / tiles / either;"
              " best score median, lowest\n", name, t);
  for (int k = 0; k < 3; ++k) {
    int n = 0, whole = 0, tiles = 0, either = 0;
    std::vector<double> best;
    for (const PersonResult& p : grp.people) {
      if (p.size != k) continue;
      ++n;
      whole += p.wholeBest >= t;
      tiles += p.tileBest >= t;
      either += p.best >= t;
      best.push_back(p.best);
    }
    std::printf("  %s  %3d / %3d / %3d of %3d   best score median %.3f, lowest %.3f\n", kSizeNames[k], whole, tiles,
                either, n, median(best), best.empty() ? 0.0 : *std::min_element(best.begin(), best.end()));
  }
  int kinds[3] = {0, 0, 0}, kept[3] = {0, 0, 0};
  double most[3] = {0, 0, 0};
  for (const FalseDet& f : grp.falses) {
    const int kind = !f.empty ? 2 : f.where.find(" #") != std::string::npos ? 1 : 0;
    ++kinds[kind];
    kept[kind] += f.det.score >= t;
    most[kind] = std::max(most[kind], double(f.det.score));
  }
  std::printf("  detections of nobody (>= %.2f / >= %.2f, highest score): %d empty rooms: %d / %d, %.3f;"
              " %d clip frames: %d / %d, %.3f; beside a person: %d / %d, %.3f\n", 0.0, t, grp.emptyFrames,
              kinds[0], kept[0], most[0], grp.clipFrames, kinds[1], kept[1], most[1], kinds[2], kept[2], most[2]);
}

// Mask IoU over the whole frame per size, for one gate's network (through the
// detection's region, or `next` through the one its landmarks give): 0 where the
// detector (score) did not find the person or, `gated`, the presence gate (on that
// pass) took them out.
void printMasks(const Group& grp, int gate, const Gates& gates, bool gated, bool next) {
  std::printf("  %s%s%s:", kGateNames[gate], next ? " next" : "     ", gated ? " gated" : "      ");
  for (int k = 0; k < 3; ++k) {
    std::vector<double> v, shownOnly;
    for (const PersonResult& p : grp.people) {
      if (p.size != k) continue;
      const bool shown = p.best >= gates.score && (!gated || presenceOf(p, gate, next) >= gates.presence[gate]);
      v.push_back(shown ? maskOf(p, gate, next) : 0.0);
      if (shown) shownOnly.push_back(v.back());
    }
    std::printf("  %s median %.3f, >= 0.80 %.2f, worst %.2f (where printed: median %.3f)", kSizeNames[k], median(v),
                shareAtLeast(v, 0.8), v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()), median(shownOnly));
  }
  std::printf("\n");
}

void printPresence(const Group& grp, int gate, double score, double threshold) {
  const std::vector<double> yes = presences(grp, gate, score, true), no = presences(grp, gate, score, false);
  const std::vector<double> good = presences(grp, gate, score, true, false, true);
  const int rejected = static_cast<int>(no.size()) - static_cast<int>(std::lround(shareAtLeast(no, threshold) * no.size()));
  std::printf("  %s presence: people lowest %.3f, 5th pct %.3f, median %.3f; nobody highest %.3f, 95th pct %.3f,"
              " median %.3f; at %.2f: %.2f of people kept (%.2f of those with a mask IoU >= 0.8), %d of %zu nobody"
              " rejected\n", kGateNames[gate], yes.empty() ? 0.0 : quantile(yes, 0.0), quantile(yes, 0.05),
              median(yes), no.empty() ? 0.0 : quantile(no, 1.0), quantile(no, 0.95), median(no), threshold,
              shareAtLeast(yes, threshold), shareAtLeast(good, threshold), rejected, no.size());
}

// Analysed frames until a round-robin over the tiles, `perFrame` of them each
// analysed frame in raster order, runs a tile that finds the person: the worst
// over where the round stands when the person appears. 0: no tile finds them.
int framesToFind(const PersonResult& p, double score, int perFrame) {
  int worst = 0;
  const int tiles = gGrid.count();
  for (int phase = 0; phase < tiles; ++phase) {
    int frames = 0;
    for (int j = 0; j < tiles && !frames; ++j) {
      if (p.tileScore[(phase + j) % tiles] >= score) frames = j / perFrame + 1;
    }
    if (!frames) return 0;
    worst = std::max(worst, frames);
  }
  return worst;
}

void printTileRounds(const Group& grp, double score) {
  std::vector<double> finders;
  for (const PersonResult& p : grp.people) {
    if (p.size != 2) continue;
    finders.push_back(double(std::count_if(p.tileScore, p.tileScore + gGrid.count(), [&](float s) { return s >= score; })));
  }
  std::printf("  a sixth: tiles that find the person: median %.0f, fewest %.0f of %d;", median(finders),
              finders.empty() ? 0.0 : *std::min_element(finders.begin(), finders.end()), gGrid.count());
  for (int perFrame : {1, 2, 3, 5, gGrid.count()}) {
    std::vector<double> frames;
    int never = 0;
    for (const PersonResult& p : grp.people) {
      if (p.size != 2) continue;
      const int f = framesToFind(p, score, perFrame);
      never += f == 0;
      if (f) frames.push_back(f);
    }
    std::printf("  %d a frame: worst %.0f analysed frames%s", perFrame,
                frames.empty() ? 0.0 : *std::max_element(frames.begin(), frames.end()),
                never ? (" (" + std::to_string(never) + " never)").c_str() : "");
  }
  std::printf("\n");
}

// The gates picked on the tuned group: the detector score, then each network's
// presence on what that score keeps.
Gates pickGates(const Group& tuned, float floor) {
  Gates g;
  g.score = separating(peopleScores(tuned), falseScores(tuned), steps(std::max(0.5, double(floor)), 0.99, 0.01));
  for (int gate = 0; gate < kGateCount; ++gate) {
    g.presence[gate] = separating(presences(tuned, gate, g.score, true), presences(tuned, gate, g.score, false),
                                  steps(0.01, 0.99, 0.01));
  }
  return g;
}

// People found per size and detections of nobody kept, at detector scores from
// 0.5 up; then each network's presence: people kept and nobody rejected.
void printSweeps(const Group groups[2], const Gates& gates) {
  std::printf("\ndetector score: people found at 1/2, 1/3, 1/6 (whole frame or tiles) and detections of nobody kept,"
              " tuned | held out\n");
  for (double t : steps(0.4, 0.85, 0.05)) {
    std::printf("  >= %.2f", t);
    for (int g = 0; g < 2; ++g) {
      int found[3] = {0, 0, 0}, n[3] = {0, 0, 0};
      for (const PersonResult& p : groups[g].people) ++n[p.size], found[p.size] += p.best >= t;
      const std::vector<double> no = falseScores(groups[g]);
      std::printf("  %s%3d/%d %3d/%d %3d/%d, nobody %3.0f of %zu", g ? "| " : "", found[0], n[0], found[1], n[1],
                  found[2], n[2], shareAtLeast(no, t) * no.size(), no.size());
    }
    std::printf("\n");
  }
  std::printf("presence (on what the detector keeps at >= %.2f): share of people kept, share of those with a mask"
              " IoU >= 0.8 kept / detections of nobody rejected, tuned | held out\n", gates.score);
  for (bool twice : {false, true}) {
    if (twice) std::printf("the same, both passes (the detection's region, then its landmarks' region) at or above it\n");
    for (double t : {0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.75, 0.8, 0.9, 0.95}) {
      std::printf("  >= %.2f", t);
      for (int gate = 0; gate < kGateCount; ++gate) {
        std::printf("  %s", kGateNames[gate]);
        for (int g = 0; g < 2; ++g) {
          const std::vector<double> yes = presences(groups[g], gate, gates.score, true, twice);
          const std::vector<double> good = presences(groups[g], gate, gates.score, true, twice, true);
          const std::vector<double> no = presences(groups[g], gate, gates.score, false, twice);
          std::printf(" %s%.2f %.2f / %3.0f of %zu", g ? "| " : "", shareAtLeast(yes, t), shareAtLeast(good, t),
                      (1.0 - shareAtLeast(no, t)) * no.size(), no.size());
        }
      }
      std::printf("\n");
    }
  }
}

// One rule end to end: a detection at score >= t, its region through a gate's
// network, printed when presence >= p (on both passes when `twice`).
struct Rule {
  double score;
  int gate;
  double presence;
  bool twice;
  double maxShare = 1e9;  // a region larger than this share of its window's height is not taken
};

// Per size, the people printed (found and kept) and those printed with a mask IoU
// >= 0.8; the empty frames (rooms and clips) left with any detection printed, and
// the detections of nobody printed.
void printRule(const Group& grp, const Rule& r) {
  int printed[3] = {0, 0, 0}, good[3] = {0, 0, 0}, n[3] = {0, 0, 0};
  for (const PersonResult& p : grp.people) {
    ++n[p.size];
    const bool kept = p.best >= r.score && p.bestShare <= r.maxShare && gatePresence(p, r.gate, r.twice) >= r.presence;
    printed[p.size] += kept;
    good[p.size] += kept && maskOf(p, r.gate, r.twice) >= 0.8;
  }
  int nobody = 0;
  std::vector<std::string> frames;
  for (const FalseDet& f : grp.falses) {
    if (f.det.score < r.score || f.det.windowShare() > r.maxShare || gatePresence(f, r.gate, r.twice) < r.presence)
      continue;
    ++nobody;
    if (f.empty && std::find(frames.begin(), frames.end(), f.where) == frames.end()) frames.push_back(f.where);
  }
  std::printf("  %2d/%2d %2d/%2d %2d/%2d  good %2d %2d %2d  empty frames inked %2zu of %3d, nobody printed %3d",
              printed[0], n[0], printed[1], n[1], printed[2], n[2], good[0], good[1], good[2], frames.size(),
              grp.emptyFrames + grp.clipFrames, nobody);
}

// The rules side by side, tuned | held out: the detector's own 0.5 and the picked
// score, each gate, presence 0.5 and the picked one, once and on both passes.
void printRules(const Group groups[2], const Gates& gates) {
  std::printf("\nrules end to end: people printed at 1/2, 1/3, 1/6 (of the scenes), of them with a mask IoU >= 0.8"
              " (\"good\"; the second pass's mask when both passes gate), empty frames with ink, detections of nobody"
              " printed; tuned | held out\n");
  for (double score : {0.5, gates.score}) {
    for (int gate = 0; gate < kGateCount; ++gate) {
      for (double presence : {0.5, gates.presence[gate]}) {
        for (bool twice : {false, true}) {
          const Rule r{score, gate, presence, twice};
          std::printf("score >= %.2f %s presence >= %.2f%s", score, kGateNames[gate], presence,
                      twice ? " twice" : "      ");
          printRule(groups[0], r);
          std::printf("  |");
          printRule(groups[1], r);
          std::printf("\n");
        }
      }
    }
  }
  std::printf("the same for full, presence >= %.2f on both passes, leaving out regions larger than a share of their"
              " window's height\n", gates.presence[1]);
  for (double score : {0.5, gates.score}) {
    for (double share : {1.0, 1.2, 1.5, 2.0}) {
      const Rule r{score, 1, gates.presence[1], true, share};
      std::printf("score >= %.2f region <= %.1f window       ", score, share);
      printRule(groups[0], r);
      std::printf("  |");
      printRule(groups[1], r);
      std::printf("\n");
    }
  }
}

// Where the whole frame found the person (score >= 0.5) and so did a tile with a
// higher score: full through the whole frame's region against through the tile's.
void printWholeFirst(const Group& grp, const char* name, double presence) {
  std::vector<double> viaBest, viaWhole, keptBest, keptWhole;
  for (const PersonResult& p : grp.people) {
    if (p.wholeBest < 0.5f || p.best <= p.wholeBest) continue;
    viaBest.push_back(p.fullNextIou);
    viaWhole.push_back(p.wholeFullNextIou);
    keptBest.push_back(std::min(p.fullPresence, p.fullNextPresence));
    keptWhole.push_back(std::min(p.wholeFullPresence, p.wholeFullNextPresence));
  }
  std::printf("[%s] %zu scenes where the whole frame found the person (>= 0.50) and a tile scored higher: full's"
              " second-pass mask IoU through the tile's region median %.3f (>= 0.8: %.2f), through the whole frame's"
              " %.3f (%.2f); kept by presence >= %.2f twice: %.2f and %.2f\n", name, viaBest.size(), median(viaBest),
              shareAtLeast(viaBest, 0.8), median(viaWhole), shareAtLeast(viaWhole, 0.8), presence,
              shareAtLeast(keptBest, presence), shareAtLeast(keptWhole, presence));
}

void printGroup(const Group& grp, int g, const Gates& gates) {
  const char* name = rooms::kGroupNames[g];
  printDetection(grp, name, gates.score);
  std::printf("[%s] through the best matching detection's region (found at >= %.2f; 0 when not found)\n", name,
              gates.score);
  for (bool next : {false, true})
    for (int net = 0; net < 2; ++net) printMasks(grp, net, gates, false, next);
  std::printf("[%s] presence (people found at >= %.2f, nobody kept at >= %.2f), and the masks it lets through\n",
              name, gates.score, gates.score);
  for (int gate = 0; gate < kGateCount; ++gate) printPresence(grp, gate, gates.score, gates.presence[gate]);
  for (bool next : {false, true})
    for (int gate = 0; gate < kGateCount; ++gate) printMasks(grp, gate, gates, true, next);
  std::printf("[%s] presence at the decoder's own 0.50 instead:\n", name);
  for (int gate = 0; gate < kGateCount; ++gate) printPresence(grp, gate, 0.5, gates.presence[gate]);
  printWholeFirst(grp, name, gates.presence[1]);
  for (double score : {0.5, gates.score}) {
    std::printf("[%s] tiles at score >= %.2f\n", name, score);
    printTileRounds(grp, score);
  }
}

// ---------------------------------------------------------------- cost

double threadMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e3 * double(ts.tv_sec) + 1e-6 * double(ts.tv_nsec);
}

// Multiply-adds a second of one core at `level`, the best of five rounds.
double peakRate(nn::Isa level) {
  double best = 0.0;
  for (int round = 0; round < 5; ++round) {
    const double t0 = threadMs();
    const int64_t macs = level == nn::Isa::Avx512 ? nn_bench::peakLoop_avx512(20'000'000)
                         : level == nn::Isa::Avx2 ? nn_bench::peakLoop_avx2(20'000'000)
                                                  : nn_bench::peakLoop_sse2(20'000'000);
    best = std::max(best, double(macs) / ((threadMs() - t0) * 1e-3));
  }
  return best;
}

void runCost(Networks& n, const Options& o) {
  const nn::Isa level = nn::bestIsa();
  const double peak = peakRate(level);
  std::printf("\ncost per run, this thread's CPU time, %s (peak %.1f GMAC/s a core at that level, same run)\n",
              nn::isaName(level), peak * 1e-9);
  struct Net {
    const char* name;
    nn::Runner* runner;
    const nn::NetDesc* desc;
  };
  for (const Net& net : {Net{"pose-detector", &n.detector, &nn::kPoseDetector}, Net{"pose-lite", &n.lite, &nn::kPoseLite},
                         Net{"pose-full", &n.full, &nn::kPoseFull}}) {
    net.runner->setIsa(level);
    std::vector<double> ms;
    net.runner->run();
    for (int i = 0; i < o.runs; ++i) {
      const double t0 = threadMs();
      net.runner->run();
      ms.push_back(threadMs() - t0);
    }
    const double macs = double(nn::netMultiplyAdds(*net.desc)), fastest = *std::min_element(ms.begin(), ms.end());
    std::printf("  %-14s median %6.2f ms, fastest %6.2f ms (%d runs), %.0f M multiply-adds, %.2f of peak at the "
                "fastest\n", net.name, median(ms), fastest, o.runs, macs * 1e-6, macs / (fastest * 1e-3) / peak);
  }
}

int run(const Options& o) {
  rooms::Data d;
  if (!rooms::loadData("people_bench", QEV_ROOMS_DIR, o.held, &d)) return 1;
  auto n = std::make_unique<Networks>();
  if (!n->load()) {
    std::fprintf(stderr, "people_bench: a network did not load\n");
    return 1;
  }
  Group groups[2];
  for (int g = 0; g < 2; ++g) {
    if (o.wants("people")) runPeople(*n, o, d, g, &groups[g]);
    if (o.wants("empty")) runEmpty(*n, o, d, g, &groups[g]);
    if (o.wants("clips")) runClips(*n, o, g, &groups[g]);
  }
  if (!groups[0].people.empty() || !groups[0].falses.empty()) {
    const Gates gates = pickGates(groups[0], o.floor);
    std::printf("\npicked on the tuned group: detector score >= %.2f; presence >= %.2f (lite), >= %.2f (full),"
                " >= %.2f (both)\n", gates.score, gates.presence[0], gates.presence[1], gates.presence[2]);
    for (int g = 0; g < 2; ++g) printGroup(groups[g], g, gates);
    printSweeps(groups, gates);
    printRules(groups, gates);
  }
  if (o.wants("cost")) runCost(*n, o);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--held" && more) {
      o.held = argv[++i];
    } else if (a == "--clips" && more) {
      o.clips = argv[++i];
    } else if (a == "--only" && more) {
      o.only = argv[++i];
    } else if (a == "--floor" && more) {
      o.floor = static_cast<float>(std::atof(argv[++i]));
    } else if (a == "--clip-step" && more) {
      o.clipStep = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--grid" && more) {
      gGrid.side = std::min(5, std::max(1, std::atoi(argv[++i])));
    } else if (a == "--tile-share" && more) {
      gGrid.share = std::min(1.0, std::max(0.1, std::atof(argv[++i])));
    } else if (a == "--save" && more) {
      o.save = argv[++i];
    } else if (a == "--area") {
      o.areaDetector = true;
    } else if (a == "--runs" && more) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: people_bench [--held DIR] [--clips DIR] [--only people,empty,clips,cost]"
                           " [--floor SCORE] [--clip-step N] [--runs N] [--grid N] [--tile-share F] [--area] [--save DIR]\n");
      return 2;
    }
  }
  return run(o);
}
