// The distance benchmark: how well the person mask holds as a performer stands
// further from the camera. Each person is cut out of a picture by the plugin's own
// close-up print, set on a dark stage in a 640 x 360 frame at heights from the
// whole frame down to a sixth of it, alone and in pairs (a quarter of the height
// each, left and right), and the plugin's output alpha (Person = AI Person,
// Paper = Transparent, Offset 0, Ink Density full: the alpha is then the mask) is
// scored by IoU against the cut-out's own shape.
//
// The plugin is driven only through its exports, as a host drives it: one new
// instance per scene, frames handed over at 30 fps in wall-clock time for long
// enough that the worker has published its mask several times.
//
// With the region-of-interest experiment on (--roi-experiment) every scene below the
// whole frame's height is also scored the way a region around each performer
// would see it: the region (the performer's box with a margin, at 16:9, inside
// the frame) is cut out of the stage picture, enlarged to the frame, printed, and
// its mask is shrunk back into the region of a 640 x 360 mask (zero elsewhere).
//
// Usage: distance_bench [--frames N] [--held PATH[@x0,y0,x1,y1]]... [--only NAME] [--roi-experiment]
//                       [--roi-fill F] [--roi-from-print] [--light F] [--across] [--each-place] [--save DIR]
//                       [--plugin FILE]
// (--roi-fill F: the region experiment with the performer filling F of the
// region's height instead of the tracker's two thirds; --roi-from-print: each
// performer alone framed around the box of the plugin's own print of the scene
// instead of their true box, zero where the print shows nobody; the pairs keep
// the true boxes)
// (--held: one more held-out person, a picture kept outside the project, or the
// part of it given in pixels)
// (--light F: the stage F times as bright; the figures are for the dark stage)
// (--across: also each performer at a third, a quarter and a sixth of the height
// in six places across the stage, the median and the worst of them; --each-place:
// the same with every place's figure)
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/subject/mask_print.h"
#include "host/image_io.h"
#include "host/plugin_host.h"

namespace {

constexpr int32_t kW = 640, kH = 360;

struct Person {
  std::string name;
  std::string path;
  int32_t crop[4];       // x0, y0, x1, y1 of the picture; all zero: the whole picture
  bool heldOut;
};

// The held-out people are reported apart; nothing is to be tuned on them. More of
// them come from the command line (--held), pictures kept outside the project.
std::vector<Person> bundledPeople() {
  const std::string people = QEV_PEOPLE_DIR, media = QEV_MEDIA_DIR;
  return {
      {"astronaut", media + "/astronaut.png", {0, 0, 0, 0}, false},
      {"cameraman", people + "/cameraman.png", {0, 0, 0, 0}, false},
      {"goldsuit", people + "/elvis_shop.jpg", {0, 0, 160, 438}, false},
      {"redsuit", people + "/elvis_shop.jpg", {330, 0, 480, 438}, false},
      {"couple", people + "/couple.jpg", {0, 0, 0, 0}, false},
      {"hug", people + "/hug.jpg", {0, 0, 0, 0}, false},
      {"player", people + "/basketball1.png", {0, 0, 250, 480}, true},
      {"shirt", people + "/basketball1.png", {420, 0, 640, 480}, true},
  };
}

// A new instance per scene, as distance_bench has always printed.
struct Printer {
  Printer(const PluginHost& h, const PluginSettings& s) : host(h), settings(s) {}
  bool print(const Image& picture, int frames, Plane* alpha) const {
    return printStill(host, settings, picture, frames, alpha);
  }
  const PluginHost& host;
  const PluginSettings& settings;
};

const float kHeights[] = {1.0f, 1.0f / 2, 1.0f / 3, 1.0f / 4, 1.0f / 6};
const char* const kHeightNames[] = {"100%", "1/2", "1/3", "1/4", "1/6"};
constexpr int kHeightCount = 5;

struct Options {
  int frames = 40;
  bool roi = false;
  std::vector<Person> held;
  std::string only;  // one person alone (a look at one case)
  float light = 1.0f;  // the stage's brightness, times
  std::string save;
  std::string plugin = QEV_PLUGIN_PATH;
  bool across = false;  // also the small heights at places across the stage
  bool eachPlace = false;  // and every place's figure, not only the median and the worst
  double roiScale = 1.5;  // the region experiment's region height over the performer's (1 / --roi-fill)
  bool roiFromPrint = false;   // the region around the box of the plugin's own print, not the true one
};

int fail(const std::string& message) {
  std::fprintf(stderr, "distance_bench: %s\n", message.c_str());
  return 1;
}

// ---------------------------------------------------------------- pictures

// The stage: a dark back wall, a dimly lit floor, a spot around each performer and
// a little deterministic sensor noise. Straight RGB planes.
struct Stage {
  Plane r, g, b, truth;  // truth: 0 nobody, k: performer k (1-based)

  Stage(const std::vector<float>& spotsX, float light) {
    for (Plane* p : {&r, &g, &b, &truth}) *p = Plane{kW, kH, std::vector<float>(static_cast<size_t>(kW) * kH)};
    uint32_t seed = 12345u;
    for (int32_t y = 0; y < kH; ++y) {
      const float fy = (y + 0.5f) / kH;
      for (int32_t x = 0; x < kW; ++x) {
        const float fx = (x + 0.5f) / kW;
        float base = fy < 0.78f ? 0.05f + 0.04f * fy : 0.11f + 0.05f * (fy - 0.78f);
        for (float sx : spotsX) {
          const float dx = (fx - sx) * 16.0f / 9.0f, dy = fy - 0.55f;
          base += 0.10f * std::exp(-(dx * dx) / 0.02f - (dy * dy) / 0.12f);
        }
        seed = seed * 1664525u + 1013904223u;
        const float noise = ((seed >> 8) & 0xFF) / 255.0f * 0.016f - 0.008f;
        const size_t i = static_cast<size_t>(y) * kW + x;
        base *= light;
        r.v[i] = base * 1.05f + noise;
        g.v[i] = base * 0.95f + noise;
        b.v[i] = base * 1.15f + noise;
      }
    }
  }

  // Sets `c` (index k, 1-based) with its box `height` of the frame tall, centred
  // at `centreX` (frame fraction), feet on the floor.
  void place(const Cutout& c, float height, float centreX, int k) {
    const double s = height * kH / c.a.h;
    const double dw = c.a.w * s, dh = c.a.h * s;
    const double x0 = centreX * kW - dw / 2.0;
    const double bottom = kH - (kH - dh) * 0.25;
    placeCutout(c, s, x0, bottom - dh, k, &r, &g, &b, &truth);
  }

  Image picture() const { return planesToImage(r, g, b); }
};

// The region a tracker would look at for a performer with box `box` (frame
// pixels): the box with a margin (`scale` times its height; the tracker's margin
// gives 1.5), at the frame's aspect, shifted inside the frame; the whole frame
// when that is larger than the frame.
void regionFor(const int32_t box[4], double scale, double region[4]) {
  const double bw = box[2] - box[0], bh = box[3] - box[1];
  double h = std::max(bh * scale, bw * 1.3 * (scale / 1.5) * kH / kW);
  double w = h * kW / kH;
  if (w >= kW || h >= kH) {
    region[0] = 0, region[1] = 0, region[2] = kW, region[3] = kH;
    return;
  }
  const double cx = (box[0] + box[2]) / 2.0, cy = (box[1] + box[3]) / 2.0;
  const double x0 = std::min(std::max(cx - w / 2.0, 0.0), kW - w);
  const double y0 = std::min(std::max(cy - h / 2.0, 0.0), kH - h);
  region[0] = x0, region[1] = y0, region[2] = x0 + w, region[3] = y0 + h;
}

// The region of `stage` enlarged to a frame (bilinear), printed, and its mask
// shrunk back into the region of a frame-sized mask.
bool printRegion(const Printer& printer, const Stage& stage, const double region[4], int frames, Plane* mask) {
  const double sx = (region[2] - region[0]) / kW, sy = (region[3] - region[1]) / kH;
  Image zoom;
  zoom.width = kW;
  zoom.height = kH;
  zoom.rgba.resize(static_cast<size_t>(kW) * kH * 4);
  const Plane* planes[3] = {&stage.r, &stage.g, &stage.b};
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) {
      const double px = std::min(std::max(region[0] + (x + 0.5) * sx - 0.5, 0.0), kW - 1.0);
      const double py = std::min(std::max(region[1] + (y + 0.5) * sy - 0.5, 0.0), kH - 1.0);
      const int32_t ix = std::min(static_cast<int32_t>(px), kW - 2), iy = std::min(static_cast<int32_t>(py), kH - 2);
      const double fx = px - ix, fy = py - iy;
      for (int k = 0; k < 3; ++k) {
        const Plane& p = *planes[k];
        const double v = (p.at(ix, iy) * (1 - fx) + p.at(ix + 1, iy) * fx) * (1 - fy) +
                         (p.at(ix, iy + 1) * (1 - fx) + p.at(ix + 1, iy + 1) * fx) * fy;
        zoom.rgba[(static_cast<size_t>(y) * kW + x) * 4 + k] =
            static_cast<uint8_t>(std::lround(std::min(1.0, std::max(0.0, v)) * 255.0));
      }
      zoom.rgba[(static_cast<size_t>(y) * kW + x) * 4 + 3] = 255;
    }
  }
  Plane zoomMask;
  if (!printer.print(zoom, frames, &zoomMask)) return false;
  *mask = Plane{kW, kH, std::vector<float>(static_cast<size_t>(kW) * kH, 0.0f)};
  for (int32_t y = static_cast<int32_t>(std::floor(region[1])); y < static_cast<int32_t>(std::ceil(region[3])); ++y) {
    for (int32_t x = static_cast<int32_t>(std::floor(region[0])); x < static_cast<int32_t>(std::ceil(region[2]));
         ++x) {
      const double fx0 = (std::max<double>(x, region[0]) - region[0]) / sx;
      const double fx1 = (std::min<double>(x + 1, region[2]) - region[0]) / sx;
      const double fy0 = (std::max<double>(y, region[1]) - region[1]) / sy;
      const double fy1 = (std::min<double>(y + 1, region[3]) - region[1]) / sy;
      mask->v[static_cast<size_t>(y) * kW + x] = areaSample(zoomMask, fx0, fy0, fx1, fy1);
    }
  }
  return true;
}

// `mask` as a 256 x 144 mask would hold it (area means), enlarged back to the
// frame bilinearly: what a region's print keeps when it goes back through a mask
// of the analysis frame's size (the plugin's refinement against the picture then
// does better than bilinear).
Plane throughAnalysisSize(const Plane& mask) {
  constexpr int32_t aw = 256, ah = 144;
  Plane small{aw, ah, std::vector<float>(static_cast<size_t>(aw) * ah)};
  const double fx = static_cast<double>(mask.w) / aw, fy = static_cast<double>(mask.h) / ah;
  for (int32_t y = 0; y < ah; ++y) {
    for (int32_t x = 0; x < aw; ++x) {
      small.v[static_cast<size_t>(y) * aw + x] = areaSample(mask, x * fx, y * fy, (x + 1) * fx, (y + 1) * fy);
    }
  }
  Plane out{mask.w, mask.h, std::vector<float>(mask.v.size())};
  for (int32_t y = 0; y < mask.h; ++y) {
    const double py = std::min(std::max((y + 0.5) / fy - 0.5, 0.0), ah - 1.0);
    const int32_t iy = std::min(static_cast<int32_t>(py), ah - 2);
    const double wy = py - iy;
    for (int32_t x = 0; x < mask.w; ++x) {
      const double px = std::min(std::max((x + 0.5) / fx - 0.5, 0.0), aw - 1.0);
      const int32_t ix = std::min(static_cast<int32_t>(px), aw - 2);
      const double wx = px - ix;
      out.v[static_cast<size_t>(y) * mask.w + x] = static_cast<float>(
          (small.at(ix, iy) * (1 - wx) + small.at(ix + 1, iy) * wx) * (1 - wy) +
          (small.at(ix, iy + 1) * (1 - wx) + small.at(ix + 1, iy + 1) * wx) * wy);
    }
  }
  return out;
}

int run(const Options& o, const PluginHost& host) {
  if (!host.initialise()) return fail("the plugin refused to initialise");
  PluginSettings settings;
  std::string settingsError;
  if (!maskSettings(host, &settings, &settingsError)) return fail(settingsError);
  const Printer printer(host, settings);

  // The cut-outs, by each picture's own close-up print.
  std::vector<Person> people = bundledPeople();
  people.insert(people.end(), o.held.begin(), o.held.end());
  if (!o.only.empty()) {
    people.erase(std::remove_if(people.begin(), people.end(), [&](const Person& p) { return p.name != o.only; }),
                 people.end());
    if (people.empty()) return fail("nobody called " + o.only);
    people.push_back(people[0]);  // the pairs need two
  }
  const int peopleCount = static_cast<int>(people.size());
  std::vector<Cutout> cutouts;
  for (const Person& p : people) {
    Image picture;
    std::string error;
    if (!loadImage(p.path, &picture, &error)) return fail(error);
    picture = cropImage(picture, p.crop);
    Plane alpha;
    if (!printer.print(picture, o.frames, &alpha)) return fail("the plugin did not print " + p.name);
    int32_t box[4];
    maskBox(alpha, box);
    if (box[2] <= box[0]) return fail("the close-up print of " + p.name + " has nobody in it");
    Cutout c;
    c.name = p.name;
    c.heldOut = p.heldOut;
    const Plane planes[3] = {channel(picture, 0), channel(picture, 1), channel(picture, 2)};
    Plane* outs[4] = {&c.r, &c.g, &c.b, &c.a};
    for (int k = 0; k < 4; ++k) {
      const Plane& src = k < 3 ? planes[k] : alpha;
      *outs[k] = Plane{box[2] - box[0], box[3] - box[1], {}};
      for (int32_t y = box[1]; y < box[3]; ++y) {
        for (int32_t x = box[0]; x < box[2]; ++x) outs[k]->v.push_back(src.at(x, y));
      }
    }
    std::printf("cut-out %-10s %3d x %3d of a %d x %d picture%s\n", p.name.c_str(), c.a.w, c.a.h, picture.width,
                picture.height, p.heldOut ? " (held out)" : "");
    if (!o.save.empty()) savePlane(o.save + "/cutout_" + p.name + ".png", c.a, 1.0f);
    cutouts.push_back(std::move(c));
  }

  // One performer at a time.
  std::vector<std::array<double, kHeightCount>> whole(people.size()), roi(people.size()), roiCoarse(people.size());
  for (int i = 0; i < peopleCount; ++i) {
    for (int hIdx = 0; hIdx < kHeightCount; ++hIdx) {
      Stage stage({0.5f}, o.light);
      stage.place(cutouts[i], kHeights[hIdx], 0.5f, 1);
      Plane mask;
      if (!printer.print(stage.picture(), o.frames, &mask)) return fail("the plugin did not print a scene");
      whole[i][hIdx] = iou(mask, stage.truth, 1, 0, kW);
      roi[i][hIdx] = -1.0;
      roiCoarse[i][hIdx] = -1.0;
      const std::string tag = cutouts[i].name + "_" + std::to_string(hIdx);
      if (!o.save.empty()) {
        std::string error;
        savePng(o.save + "/stage_" + tag + ".png", stage.picture(), &error);
        savePlane(o.save + "/mask_" + tag + ".png", mask, 1.0f);
      }
      if (o.roi && hIdx > 0) {
        int32_t box[4];
        maskBox(o.roiFromPrint ? mask : stage.truth, box);
        if (box[2] <= box[0] || box[3] <= box[1]) {  // the print has nobody to frame
          roi[i][hIdx] = roiCoarse[i][hIdx] = 0.0;
        } else {
          double region[4];
          regionFor(box, o.roiScale, region);
          Plane roiMask;
          if (!printRegion(printer, stage, region, o.frames, &roiMask)) return fail("the plugin did not print a region");
          roi[i][hIdx] = iou(roiMask, stage.truth, 1, 0, kW);
          roiCoarse[i][hIdx] = iou(throughAnalysisSize(roiMask), stage.truth, 1, 0, kW);
          if (!o.save.empty()) savePlane(o.save + "/roimask_" + tag + ".png", roiMask, 1.0f);
        }
      }
      std::fflush(stdout);
    }
  }

  std::printf("\nIoU, one performer centre stage (the plugin%s)\n", o.roi ? " / region experiment" : "");
  std::printf("%-12s", "person");
  for (const char* n : kHeightNames) std::printf(" %14s", n);
  std::printf("\n");
  for (int i = 0; i < peopleCount; ++i) {
    std::printf("%-12s", (cutouts[i].name + (cutouts[i].heldOut ? "*" : "")).c_str());
    for (int hIdx = 0; hIdx < kHeightCount; ++hIdx) {
      if (roi[i][hIdx] >= 0.0) {
        std::printf("    %.3f/%.3f", whole[i][hIdx], roi[i][hIdx]);
      } else {
        std::printf("          %.3f", whole[i][hIdx]);
      }
    }
    std::printf("\n");
  }
  for (int group = 0; group < 2; ++group) {
    std::printf("%-12s", group ? "median held" : "median tuned");
    for (int hIdx = 0; hIdx < kHeightCount; ++hIdx) {
      std::vector<double> w, r;
      for (int i = 0; i < peopleCount; ++i) {
        if (cutouts[i].heldOut != (group == 1)) continue;
        w.push_back(whole[i][hIdx]);
        if (roi[i][hIdx] >= 0.0) r.push_back(roi[i][hIdx]);
      }
      if (!r.empty()) {
        std::printf("    %.3f/%.3f", median(w), median(r));
      } else {
        std::printf("          %.3f", median(w));
      }
    }
    std::printf("\n");
  }
  std::printf("(* held out)\n");
  if (o.roi) {
    std::printf("\nIoU of the region experiment through a 256 x 144 mask (bilinear back to the frame)\n");
    for (int i = 0; i < peopleCount; ++i) {
      std::printf("%-12s", (cutouts[i].name + (cutouts[i].heldOut ? "*" : "")).c_str());
      for (int hIdx = 1; hIdx < kHeightCount; ++hIdx) std::printf(" %s %.3f", kHeightNames[hIdx], roiCoarse[i][hIdx]);
      std::printf("\n");
    }
  }

  // One performer at the small heights in places across the stage, none of them
  // the centre: the search and the regions must not depend on where someone stands.
  if (o.across) {
    const float places[] = {0.12f, 0.27f, 0.42f, 0.61f, 0.76f, 0.9f};
    const int smallHeights[] = {2, 3, 4};
    std::printf("\nIoU, one performer at places across the stage (median over %zu places / worst)\n",
                sizeof places / sizeof places[0]);
    std::printf("%-12s", "person");
    for (int hIdx : smallHeights) std::printf(" %14s", kHeightNames[hIdx]);
    std::printf("\n");
    std::vector<double> groupMedians[2][3];
    for (int i = 0; i < peopleCount; ++i) {
      std::printf("%-12s", (cutouts[i].name + (cutouts[i].heldOut ? "*" : "")).c_str());
      std::string each;
      for (int k = 0; k < 3; ++k) {
        std::vector<double> at;
        for (float x : places) {
          Stage stage({x}, o.light);
          stage.place(cutouts[i], kHeights[smallHeights[k]], x, 1);
          Plane mask;
          if (!printer.print(stage.picture(), o.frames, &mask)) return fail("the plugin did not print a scene");
          at.push_back(iou(mask, stage.truth, 1, 0, kW));
        }
        const double m = median(at);
        groupMedians[cutouts[i].heldOut ? 1 : 0][k].push_back(m);
        std::printf("    %.3f/%.3f", m, *std::min_element(at.begin(), at.end()));
        std::fflush(stdout);
        each += std::string("\n  ") + kHeightNames[smallHeights[k]] + " at";
        for (size_t j = 0; j < at.size(); ++j) {
          char cell[32];
          std::snprintf(cell, sizeof cell, " %.2f: %.3f", places[j], at[j]);
          each += cell;
        }
      }
      std::printf("%s\n", o.eachPlace ? each.c_str() : "");
    }
    for (int group = 0; group < 2; ++group) {
      std::printf("%-12s", group ? "median held" : "median tuned");
      for (int k = 0; k < 3; ++k) {
        std::printf("          %.3f", groupMedians[group][k].empty() ? 0.0 : median(groupMedians[group][k]));
      }
      std::printf("\n");
    }
  }

  // Two performers, a quarter of the height each, left and right.
  // The first two tuned people both ways round; in each group every person with
  // the next one.
  std::vector<std::array<int, 2>> pairs = {{1, 0}};
  for (bool held : {false, true}) {
    std::vector<int> group;
    for (int i = 0; i < peopleCount; ++i) {
      if (cutouts[i].heldOut == held) group.push_back(i);
    }
    for (size_t k = 0; group.size() >= 2 && k < group.size(); ++k) {
      if (group.size() == 2 && k == 1) break;  // the same pair the other way round
      pairs.push_back({group[k], group[(k + 1) % group.size()]});
    }
  }
  std::printf("\nIoU, two performers at 1/4 height (left, right)\n");
  double worst[2] = {1.0, 1.0}, best[2] = {0.0, 0.0};
  std::vector<double> pairIou[2];
  for (size_t p = 0; p < pairs.size(); ++p) {
    Stage stage({0.25f, 0.75f}, o.light);
    stage.place(cutouts[pairs[p][0]], 0.25f, 0.25f, 1);
    stage.place(cutouts[pairs[p][1]], 0.25f, 0.75f, 2);
    Plane mask;
    if (!printer.print(stage.picture(), o.frames, &mask)) return fail("the plugin did not print a scene");
    const double left = iou(mask, stage.truth, 1, 0, kW / 2), right = iou(mask, stage.truth, 2, kW / 2, kW);
    std::printf("%-10s + %-10s %.3f  %.3f", cutouts[pairs[p][0]].name.c_str(), cutouts[pairs[p][1]].name.c_str(),
                left, right);
    if (o.roi) {  // each performer through a region of their own
      double regionIou[2];
      for (int k = 0; k < 2; ++k) {
        Plane only = stage.truth;
        for (float& v : only.v) v = v == static_cast<float>(k + 1) ? 1.0f : 0.0f;
        int32_t box[4];
        maskBox(only, box);
        double region[4];
        regionFor(box, o.roiScale, region);
        Plane roiMask;
        if (!printRegion(printer, stage, region, o.frames, &roiMask)) return fail("the plugin did not print a region");
        regionIou[k] = iou(roiMask, stage.truth, k + 1, k == 0 ? 0 : kW / 2, k == 0 ? kW / 2 : kW);
      }
      std::printf("  / region experiment %.3f  %.3f", regionIou[0], regionIou[1]);
    }
    const int g = cutouts[pairs[p][0]].heldOut ? 1 : 0;
    std::printf("  (%s)\n", g ? "held out" : "tuned");
    worst[g] = std::min({worst[g], left, right});
    best[g] = std::max({best[g], left, right});
    pairIou[g].insert(pairIou[g].end(), {left, right});
    if (!o.save.empty()) {
      std::string error;
      savePng(o.save + "/pair_" + std::to_string(p) + ".png", stage.picture(), &error);
      savePlane(o.save + "/pairmask_" + std::to_string(p) + ".png", mask, 1.0f);
    }
    std::fflush(stdout);
  }
  std::printf("pairs tuned:    worst %.3f, best %.3f, median %.3f\n", worst[0], best[0], median(pairIou[0]));
  std::printf("pairs held out: worst %.3f, best %.3f, median %.3f\n", worst[1], best[1], median(pairIou[1]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) {
      o.frames = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--light" && i + 1 < argc) {
      o.light = static_cast<float>(std::atof(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--across") {
      o.across = true;
    } else if (a == "--each-place") {
      o.across = o.eachPlace = true;
    } else if (a == "--roi-experiment") {
      o.roi = true;
    } else if (a == "--roi-from-print") {
      o.roi = true;
      o.roiFromPrint = true;
    } else if (a == "--roi-fill" && i + 1 < argc) {
      o.roi = true;
      o.roiScale = 1.0 / std::min(1.0, std::max(0.1, std::atof(argv[++i])));
    } else if (a == "--held" && i + 1 < argc) {
      // PATH, or PATH@x0,y0,x1,y1 for a part of the picture.
      const std::string given = argv[++i];
      Person p{"", given, {0, 0, 0, 0}, true};
      const size_t at = given.rfind('@');
      if (at != std::string::npos) {
        p.path = given.substr(0, at);
        if (std::sscanf(given.c_str() + at + 1, "%d,%d,%d,%d", &p.crop[0], &p.crop[1], &p.crop[2], &p.crop[3]) != 4) {
          std::fprintf(stderr, "distance_bench: --held %s: the part is x0,y0,x1,y1\n", given.c_str());
          return 2;
        }
      }
      const size_t slash = p.path.find_last_of('/');
      p.name = p.path.substr(slash == std::string::npos ? 0 : slash + 1);
      p.name = p.name.substr(0, p.name.find('.'));
      o.held.push_back(p);
    } else if (a == "--save" && i + 1 < argc) {
      o.save = argv[++i];
    } else if (a == "--plugin" && i + 1 < argc) {
      o.plugin = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: distance_bench [--frames N] [--held PATH[@x0,y0,x1,y1]]... [--only NAME] [--roi-experiment]"
                   " [--roi-fill F] [--roi-from-print] [--light F] [--across] [--each-place]"
                   " [--save DIR] [--plugin FILE]\n");
      return 2;
    }
  }
  return withPlugin("distance_bench", o.plugin, [&](const PluginHost& host) { return run(o, host); });
}
