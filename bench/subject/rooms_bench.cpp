// The rooms benchmark: real people with true masks set into real photographed
// rooms, the rooms empty, and clips, printed through the plugin library's exports
// as a host drives it (the output alpha is the mask: Person = AI Person, Paper =
// Transparent, Offset 0, Ink Density full). IoU is over the whole frame: ink
// anywhere counts against the print. bench/subject/rooms/PROVENANCE.md says where
// every picture comes from and which are held out.
//
// Scenes: each person alone at half, a third and a sixth of the frame's height in
// three places, and close up; two people at a quarter each on their own half; the
// rooms empty; a hard cut; a newcomer at a sixth walking in; a performer standing
// still; a clip drawn again after its worker left, and one drawn once every 2.1 s;
// a walk across the room at a third, slow and fast. The composite clips slide the
// cut-out over a still room photograph. Real clips too, where they are given: with
// nobody in them (ink on nobody), with a crowd always in view (bare frames), and a
// hard cut from a crowd to nobody (ink after the cut).
//
// Usage: rooms_bench [--held DIR] [--clips DIR] [--frames N] [--still-frames N]
//                    [--only SECTION[,SECTION]...] [--save DIR] [--plugin FILE]
// (--held DIR: the held-out people, rooms and clips, scripts/fetch-rooms-data.sh
// DEST puts them in DEST/held; --clips DIR: the tuned real clips, DEST/clips; what
// is missing is named and skipped. Sections: stills pairs empty cut newcomer still
// idle walk clips. --frames: frames a still scene is shown, 45; --still-frames:
// frames of the standing performer, 300.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/subject/mask_print.h"
#include "bench/subject/rooms_scenes.h"
#if defined(QEV_HAS_VIDEO)
#include "host/video_io.h"
#endif

namespace {

using rooms::Data;
using rooms::kGroupNames;
using rooms::kH;
using rooms::kW;
using rooms::Room;
using rooms::Scene;
using rooms::exists;
using rooms::mirrored;
using rooms::roomFromImage;

constexpr double kFps = 30.0;
constexpr float kPrinted = 0.5f;  // IoU at which a person counts as printed

struct Options {
  std::string held, clips, save, only;
  std::string plugin = QEV_PLUGIN_PATH;
  int frames = 45;
  int stillFrames = 300;
  bool wants(const char* section) const {
    return only.empty() || ("," + only + ",").find(std::string(",") + section + ",") != std::string::npos;
  }
};

// The box of person k in the frame: whether all of them is in view.
bool whollyInView(const Cutout& c, double height, double centreX) {
  const double halfW = c.a.w * height * kH / c.a.h / 2.0;
  return centreX * kW - halfW >= 0.0 && centreX * kW + halfW <= kW;
}

// Share of the frame inked where `truth` (when given) has nobody.
double inkOnNobody(const Plane& mask, const Plane* truth) {
  int64_t n = 0;
  for (size_t i = 0; i < mask.v.size(); ++i) n += mask.v[i] >= 0.5f && (!truth || truth->v[i] == 0.0f);
  return static_cast<double>(n) / static_cast<double>(mask.v.size());
}

struct Summary {
  std::vector<double> sizes[4];  // IoU at 1/2, 1/3, 1/6, close-up
  std::vector<double> pairs, emptyInk, cutFrames, newcomer, stillWorst, walkIou, walkBare, walkStrobe, idle;
  int newcomerNever = 0, pairsLost = 0, stillNever = 0;
  std::string redraw;
};

const double kSizes[3] = {1.0 / 2, 1.0 / 3, 1.0 / 6};
const char* const kSizeNames[4] = {"1/2", "1/3", "1/6", "close"};
const double kPlaces[3] = {0.2, 0.5, 0.8};

void saveScene(const Options& o, const std::string& tag, const Scene& s, const Plane& mask) {
  if (o.save.empty()) return;
  std::string error;
  savePng(o.save + "/" + tag + ".png", s.picture(), &error);
  savePlane(o.save + "/" + tag + "_mask.png", mask, 1.0f);
}

bool runStills(const Options& o, const PluginHost& host, const PluginSettings& set, const Data& d, int g,
               Summary* sum) {
  std::printf("\n[%s] one person, IoU over the whole frame at x = 0.2 / 0.5 / 0.8\n", kGroupNames[g]);
  for (const Cutout& c : d.people[g]) {
    for (const Room& room : d.rooms[g]) {
      std::printf("%-11s %-14s", c.name.c_str(), room.name.c_str());
      for (int k = 0; k < 3; ++k) {
        std::printf("  %s", kSizeNames[k]);
        for (double x : kPlaces) {
          Scene s(room);
          s.place(c, kSizes[k], x, 1);
          Plane mask;
          if (!printStill(host, set, s.picture(), o.frames, &mask)) return false;
          const double v = iou(mask, s.truth, 0);
          sum->sizes[k].push_back(v);
          std::printf(" %.2f", v);
          std::fflush(stdout);
          saveScene(o, "still_" + c.name + "_" + room.name + "_" + std::to_string(k) + "_" +
                           std::to_string(static_cast<int>(x * 10)), s, mask);
        }
      }
      Scene s(room);
      s.place(c, 0.97, 0.5, 1);
      Plane mask;
      if (!printStill(host, set, s.picture(), o.frames, &mask)) return false;
      sum->sizes[3].push_back(iou(mask, s.truth, 0));
      std::printf("  close %.2f\n", sum->sizes[3].back());
    }
  }
  return true;
}

bool runPairs(const Options& o, const PluginHost& host, const PluginSettings& set, const Data& d, int g,
              Summary* sum) {
  if (d.people[g].empty()) return true;
  std::printf("\n[%s] two people at a quarter, each on their own half (left, right)\n", kGroupNames[g]);
  const Cutout& left = d.people[g][0];
  const Cutout right = mirrored(d.people[g].size() > 1 ? d.people[g][1] : d.people[g][0]);
  for (const Room& room : d.rooms[g]) {
    Scene s(room);
    s.place(left, 0.25, 0.25, 1);
    s.place(right, 0.25, 0.75, 2);
    Plane mask;
    if (!printStill(host, set, s.picture(), o.frames, &mask)) return false;
    const double a = iou(mask, s.truth, 1, 0, kW / 2), b = iou(mask, s.truth, 2, kW / 2, kW);
    sum->pairs.insert(sum->pairs.end(), {a, b});
    sum->pairsLost += (a < 0.1) + (b < 0.1);
    std::printf("%-14s %s + %s  %.3f  %.3f\n", room.name.c_str(), left.name.c_str(), right.name.c_str(), a, b);
    saveScene(o, "pair_" + room.name, s, mask);
  }
  return true;
}

bool runEmpty(const Options& o, const PluginHost& host, const PluginSettings& set, const Data& d, int g,
              Summary* sum) {
  std::printf("\n[%s] empty rooms: share of the frame inked, worst over frames 15..%d and at the last\n",
              kGroupNames[g], 2 * o.frames - 1);
  for (const Room& room : d.rooms[g]) {
    const Scene s(room);
    const Image pic = s.picture();
    PrintSession session(host, set);
    if (!session.open(kW, kH)) return false;
    double worst = 0.0, last = 0.0;
    Plane mask;
    for (int f = 0; f < 2 * o.frames; ++f) {
      if (!session.frame(pic, f / kFps, &mask)) return false;
      last = inkOnNobody(mask, nullptr);
      if (f >= 15) worst = std::max(worst, last);
    }
    sum->emptyInk.push_back(worst);
    std::printf("%-14s worst %6.2f %%  last %6.2f %%\n", room.name.c_str(), 100.0 * worst, 100.0 * last);
    saveScene(o, "empty_" + room.name, s, mask);
  }
  return true;
}

// ---------------------------------------------------------------- clips

// A performer's path: where they stand at each frame (frame fraction).
struct Walk {
  double fromX, toX, seconds;  // from fromX to toX in `seconds`, then standing at toX
  double at(int frame) const {
    const double t = std::min(1.0, frame / kFps / std::max(seconds, 1e-6));
    return fromX + (toX - fromX) * t;
  }
};

// One instance plays `frames` frames of `c` walking in `room` (or nobody when c is
// null); the IoU of each frame's print against that frame's truth.
bool playWalk(const PluginHost& host, const PluginSettings& set, const Room& room, const Cutout* c, double height,
              const Walk& walk, int frames, std::vector<double>* ious, std::vector<bool>* inView) {
  PrintSession session(host, set);
  if (!session.open(kW, kH)) return false;
  Plane mask;
  for (int f = 0; f < frames; ++f) {
    Scene s(room);
    const double x = walk.at(f);
    if (c) s.place(*c, height, x, 1);
    if (!session.frame(s.picture(), f / kFps, &mask)) return false;
    ious->push_back(c ? iou(mask, s.truth, 0) : 1.0 - inkOnNobody(mask, nullptr));
    inView->push_back(c && whollyInView(*c, height, x));
  }
  return true;
}

// The old shot's place: where its person was, the new shot has nobody, and the new
// shot printed alone (a fresh instance, 60 frames) has no ink of its own; a pixel
// count, the old person's area, and `place` set per pixel.
int64_t oldPlace(const PluginHost& host, const PluginSettings& set, const Scene& before, const Scene& after,
                 std::vector<bool>* place, int64_t* oldArea) {
  Plane alone;
  if (!printStill(host, set, after.picture(), 60, &alone)) return -1;
  place->assign(alone.v.size(), false);
  int64_t n = 0;
  *oldArea = 0;
  for (size_t p = 0; p < alone.v.size(); ++p) {
    if (before.truth.v[p] == 0.0f) continue;
    ++*oldArea;
    (*place)[p] = after.truth.v[p] == 0.0f && alone.v[p] < 0.5f;
    n += (*place)[p];
  }
  return n;
}

// Frames of the first ten from the cut (a third of a second) on which at least a
// fifth of the old shot's place is inked; ink there later is the new shot's own
// (the marks show the whole second).
bool runCut(const PluginHost& host, const PluginSettings& set, const Data& d, int g, Summary* sum) {
  if (d.people[g].empty() || d.rooms[g].size() < 2) return true;
  std::printf("\n[%s] a hard cut after 2 s: frames of the old shot's ink after it\n", kGroupNames[g]);
  const Cutout& c = d.people[g][0];
  const Cutout other = mirrored(c);
  const size_t n = d.rooms[g].size();
  for (size_t i = 0; i < std::min<size_t>(3, n - 1); ++i) {
    const Room& a = d.rooms[g][i];
    const Room& b = d.rooms[g][i + 1];
    const bool nobodyAfter = i % 2 == 1;
    Scene before(a), after(b);
    before.place(c, 1.0 / 3, 0.3, 1);
    if (!nobodyAfter) after.place(other, 1.0 / 3, 0.75, 1);
    std::vector<bool> place;
    int64_t oldArea = 0;
    const int64_t area = oldPlace(host, set, before, after, &place, &oldArea);
    if (area < 0) return false;
    std::printf("%-14s -> %-14s%s", a.name.c_str(), b.name.c_str(), nobodyAfter ? " (empty)" : "        ");
    if (area * 2 < oldArea) {  // the new shot inks most of it by itself
      std::printf("  not judged: the new shot alone inks %lld of the old person's %lld pixels\n",
                  static_cast<long long>(oldArea - area), static_cast<long long>(oldArea));
      continue;
    }
    const Image pa = before.picture(), pb = after.picture();
    PrintSession session(host, set);
    if (!session.open(kW, kH)) return false;
    Plane mask;
    std::string marks;
    int old = 0;
    for (int f = 0; f < 90; ++f) {
      if (!session.frame(f < 60 ? pa : pb, f / kFps, &mask)) return false;
      if (f < 60) continue;
      int64_t inked = 0;
      for (size_t p = 0; p < mask.v.size(); ++p) inked += place[p] && mask.v[p] >= 0.5f;
      const bool stale = inked * 5 >= area;
      old += stale && f < 70;
      marks += stale ? '#' : '.';
    }
    sum->cutFrames.push_back(old);
    std::printf("  old ink on %2d of the first 10 frames; the second after the cut %s\n", old, marks.c_str());
  }
  return true;
}

// A newcomer at a sixth walks in from the nearer side to a place and stays: the
// time from wholly in view to printed (IoU >= 0.5).
bool runNewcomer(const PluginHost& host, const PluginSettings& set, const Data& d, int g, Summary* sum) {
  if (d.people[g].empty() || d.rooms[g].empty()) return true;
  std::printf("\n[%s] a newcomer at a sixth walking in (a frame width in 4 s): wholly in view to printed\n",
              kGroupNames[g]);
  const double places[] = {0.15, 0.35, 0.5, 0.65, 0.85};
  for (size_t i = 0; i < sizeof places / sizeof places[0]; ++i) {
    const double x = places[i];
    const bool fromLeft = x <= 0.5;
    const Cutout c = fromLeft ? d.people[g][0] : mirrored(d.people[g][0]);
    const Room& room = d.rooms[g][i % d.rooms[g].size()];
    const double start = fromLeft ? -0.08 : 1.08;
    const Walk walk{start, x, std::fabs(x - start) * 4.0};
    std::vector<double> ious;
    std::vector<bool> inView;
    const int frames = static_cast<int>((walk.seconds + 4.0) * kFps);
    if (!playWalk(host, set, room, &c, 1.0 / 6, walk, frames, &ious, &inView)) return false;
    const int seen = static_cast<int>(std::find(inView.begin(), inView.end(), true) - inView.begin());
    int printed = -1;
    for (int f = seen; f < frames && printed < 0; ++f) {
      if (ious[f] >= kPrinted) printed = f;
    }
    std::printf("x %.2f from the %-5s in %-14s", x, fromLeft ? "left" : "right", room.name.c_str());
    if (printed < 0) {
      ++sum->newcomerNever;
      std::printf("  never printed in 4 s\n");
    } else {
      sum->newcomer.push_back((printed - seen) / kFps);
      std::printf("  printed %.2f s after wholly in view\n", sum->newcomer.back());
    }
  }
  return true;
}

// A performer at a sixth standing still: frames printed once first found, and the
// longest bare run after that.
bool runStill(const Options& o, const PluginHost& host, const PluginSettings& set, const Data& d, int g,
              Summary* sum) {
  if (d.people[g].empty() || d.rooms[g].empty()) return true;
  std::printf("\n[%s] a performer at a sixth standing still for %d frames\n", kGroupNames[g], o.stillFrames);
  const double places[] = {0.2, 0.35, 0.5, 0.65, 0.8};
  double worst = 1.0;
  for (size_t i = 0; i < sizeof places / sizeof places[0]; ++i) {
    const Room& room = d.rooms[g][(i + 1) % d.rooms[g].size()];
    std::vector<double> ious;
    std::vector<bool> inView;
    const Walk still{places[i], places[i], 0.0};
    if (!playWalk(host, set, room, &d.people[g][0], 1.0 / 6, still, o.stillFrames, &ious, &inView)) return false;
    int found = -1, printed = 0, run = 0, longest = 0;
    for (int f = 0; f < o.stillFrames; ++f) {
      const bool p = ious[f] >= kPrinted;
      if (p && found < 0) found = f;
      if (found < 0) continue;
      printed += p;
      run = p ? 0 : run + 1;
      longest = std::max(longest, run);
    }
    std::printf("x %.2f in %-14s", places[i], room.name.c_str());
    if (found < 0) {
      ++sum->stillNever;
      std::printf("  never found\n");
      continue;
    }
    const int n = o.stillFrames - found;
    worst = std::min(worst, static_cast<double>(printed) / n);
    std::printf("  found at frame %d, then printed in %d of %d frames, longest bare run %d\n", found, printed, n,
                longest);
  }
  if (sum->stillNever < 5) sum->stillWorst.push_back(worst);  // found somewhere
  return true;
}

// A performer at a sixth: the clip drawn for 3 s, not drawn for 2.5 s (the worker's
// idle exit is 2.1 s), drawn again; then a new instance drawn once every 2.1 s.
bool runIdle(const PluginHost& host, const PluginSettings& set, const Data& d, int g, Summary* sum) {
  if (d.people[g].empty() || d.rooms[g].empty()) return true;
  std::printf("\n[%s] a clip drawn again after its worker left, and one drawn once every 2.1 s\n", kGroupNames[g]);
  const Room& room = d.rooms[g][0];
  Scene s(room);
  s.place(d.people[g][0], 1.0 / 6, 0.6, 1);
  const Image pic = s.picture();
  Plane mask;
  {
    PrintSession session(host, set);
    if (!session.open(kW, kH)) return false;
    bool wasPrinted = false;
    int bare = -1;
    for (int f = 0; f < 150; ++f) {
      const double t = f < 90 ? f / kFps : f / kFps + 2.5;
      if (!session.frame(pic, t, &mask)) return false;
      const bool p = iou(mask, s.truth, 0) >= kPrinted;
      if (f < 90) wasPrinted = wasPrinted || p;
      if (f >= 90 && bare < 0 && p) bare = f - 90;
    }
    sum->idle.push_back(bare < 0 ? 60 : bare);
    std::printf("drawn again after 2.5 s: %s; bare frames after the return: %s\n",
                wasPrinted ? "printed before the gap" : "never printed before the gap",
                bare < 0 ? "all 60" : std::to_string(bare).c_str());
  }
  PrintSession session(host, set);
  if (!session.open(kW, kH)) return false;
  std::string draws;
  int first = -1;
  for (int k = 0; k < 8; ++k) {
    if (!session.frame(pic, k * 2.1, &mask)) return false;
    const bool p = iou(mask, s.truth, 0) >= kPrinted;
    draws += p ? '#' : '.';
    if (p && first < 0) first = k + 1;
  }
  sum->redraw = first < 0 ? "never" : "from draw " + std::to_string(first);
  std::printf("drawn once every 2.1 s, 8 draws: %s (%s)\n", draws.c_str(), sum->redraw.c_str());
  return true;
}

// A walk across the room at a third, slow (6 s) and fast (2 s): over the frames the
// walker is wholly in view, the median IoU, bare frames (IoU < 0.1) and strobes
// (printed, then bare).
bool runWalk(const PluginHost& host, const PluginSettings& set, const Data& d, int g, Summary* sum) {
  if (d.people[g].empty() || d.rooms[g].empty()) return true;
  std::printf("\n[%s] a walk across the room at a third of the height\n", kGroupNames[g]);
  for (double seconds : {6.0, 2.0}) {
    for (size_t r = 0; r < std::min<size_t>(2, d.rooms[g].size()); ++r) {
      const Room& room = d.rooms[g][r + 2 < d.rooms[g].size() ? r + 2 : r];
      std::vector<double> ious, inside;
      std::vector<bool> inView;
      const Walk walk{-0.1, 1.1, seconds};
      if (!playWalk(host, set, room, &d.people[g][0], 1.0 / 3, walk, static_cast<int>(seconds * kFps), &ious,
                    &inView)) {
        return false;
      }
      int bare = 0, strobes = 0;
      bool wasPrinted = false;
      for (size_t f = 0; f < ious.size(); ++f) {
        if (!inView[f]) continue;
        inside.push_back(ious[f]);
        const bool isBare = ious[f] < 0.1;
        bare += isBare;
        strobes += wasPrinted && isBare;
        wasPrinted = !isBare;
      }
      const double m = median(inside);
      if (seconds > 3.0) {
        sum->walkIou.push_back(m);
        sum->walkBare.push_back(bare);
      } else {
        sum->walkStrobe.push_back(strobes);
      }
      std::printf("%.0f s across %-14s median IoU %.3f over %zu frames in view, %d bare, %d strobes\n", seconds,
                  room.name.c_str(), m, inside.size(), bare, strobes);
    }
  }
  return true;
}

struct ClipFigures {
  int nobodyInked = 0, nobodyFrames = 0, crowdBare = 0, crowdFrames = 0, cutInked = -1;
  double nobodyMax = 0.0;
  bool ran() const { return nobodyFrames > 0 || crowdFrames > 0 || cutInked >= 0; }
};

#if defined(QEV_HAS_VIDEO)
// Real clips one after the other (a hard cut between them), each scaled to cover
// the frame and played at 30 fps in wall-clock time, each of its frames shown for
// as long as its own rate gives; at most `seconds` of each. The share of the frame
// inked, per frame.
bool playClips(const PluginHost& host, const PluginSettings& set, const std::vector<std::string>& paths,
               double seconds, std::vector<double>* ink, std::string* error) {
  PrintSession session(host, set);
  if (!session.open(kW, kH)) return false;
  Image frame, scaled;
  Room room;
  Plane mask;
  int f = 0;
  for (const std::string& path : paths) {
    // Some files hold fewer pictures than packets (a repeated picture stored as an
    // empty packet): each picture is held for the file's length over their count.
    VideoReader counter, reader;
    if (!counter.open(path, error) || !reader.open(path, error)) return false;
    int64_t pictures = 0;
    while (counter.read(&frame, error)) ++pictures;
    if (!error->empty() || pictures == 0) return false;
    const double rate = reader.info().fps() * pictures / std::max<int64_t>(reader.info().frames, pictures);
    const int first = f;
    for (int64_t i = 0; reader.read(&frame, error); ++i) {
      roomFromImage(frame, &room);
      const Image pic = planesToImage(room.r, room.g, room.b);
      for (; (f - first) / kFps < (i + 1) / rate && (f - first) / kFps < seconds; ++f) {
        if (!session.frame(pic, f / kFps, &mask)) return false;
        ink->push_back(inkOnNobody(mask, nullptr));
      }
      if ((f - first) / kFps >= seconds) break;
    }
    if (!error->empty()) return false;
  }
  return true;
}
#endif

// The real clips of group g: with nobody in them (frames inked), with a crowd
// always in view (bare frames), and a cut from the crowd to nobody (frames inked
// from the cut on).
bool runClips(const Options& o, const PluginHost& host, const PluginSettings& set, int g, ClipFigures* cf) {
  const std::string dir = g ? o.held : o.clips;
  if (dir.empty()) {
    std::printf("\n[%s] no %s DIR: the real clips are skipped (scripts/fetch-rooms-data.sh DEST puts them in "
                "DEST/%s)\n", kGroupNames[g], g ? "--held" : "--clips", g ? "held" : "clips");
    return true;
  }
#if defined(QEV_HAS_VIDEO)
  struct Clip {
    const char* file;
    bool crowd;
  };
  const std::vector<Clip> clips = g ? std::vector<Clip>{{"sculpture_pan.avi", false}, {"highway.mp4", false},
                                                        {"marathon.mp4", true}}
                                    : std::vector<Clip>{{"tree.avi", false}, {"vtest.avi", true}};
  const std::vector<std::string> cut = g ? std::vector<std::string>{"marathon.mp4", "highway.mp4"}
                                         : std::vector<std::string>{"vtest.avi", "tree.avi"};
  std::printf("\n[%s] real clips\n", kGroupNames[g]);
  for (const Clip& c : clips) {
    const std::string path = dir + "/" + c.file;
    std::vector<double> ink;
    std::string error;
    if (!exists(path)) {
      std::printf("missing %s: skipped\n", path.c_str());
      continue;
    }
    if (!playClips(host, set, {path}, 1e9, &ink, &error)) {
      std::fprintf(stderr, "rooms_bench: %s: %s\n", path.c_str(), error.c_str());
      return false;
    }
    int count = 0;
    for (double v : ink) count += c.crowd ? v < 0.0005 : v > 0.005;
    const double most = ink.empty() ? 0.0 : *std::max_element(ink.begin(), ink.end());
    if (c.crowd) {
      cf->crowdBare += count;
      cf->crowdFrames += static_cast<int>(ink.size());
      std::printf("%-18s a crowd always in view: bare (< 0.05 %% inked) in %d of %zu frames, median ink %.2f %%\n",
                  c.file, count, ink.size(), 100.0 * median(ink));
    } else {
      cf->nobodyInked += count;
      cf->nobodyFrames += static_cast<int>(ink.size());
      cf->nobodyMax = std::max(cf->nobodyMax, most);
      std::printf("%-18s nobody in it: ink on > 0.5 %% of the frame in %d of %zu frames, at most %.2f %%\n", c.file,
                  count, ink.size(), 100.0 * most);
    }
  }
  std::vector<std::string> paths;
  for (const std::string& file : cut) {
    if (exists(dir + "/" + file)) paths.push_back(dir + "/" + file);
  }
  if (paths.size() == 2) {
    std::vector<double> ink;
    std::string error;
    if (!playClips(host, set, paths, 3.0, &ink, &error)) {
      std::fprintf(stderr, "rooms_bench: the cut: %s\n", error.c_str());
      return false;
    }
    // The old shot's ink is the run of inked frames from the cut on; ink after the
    // first bare frame is the new shot's own.
    std::string marks;
    cf->cutInked = -1;
    for (size_t f = 90; f < std::min<size_t>(ink.size(), 120); ++f) {
      const bool inked = ink[f] > 0.005;
      if (!inked && cf->cutInked < 0) cf->cutInked = static_cast<int>(f - 90);
      marks += inked ? '#' : '.';
    }
    if (cf->cutInked < 0) cf->cutInked = static_cast<int>(marks.size());
    std::printf("cut %s -> %s (3 s each): inked > 0.5 %% on %d frames from the cut on; the second after it %s\n",
                cut[0].c_str(), cut[1].c_str(), cf->cutInked, marks.c_str());
  }
#else
  std::printf("\n[%s] this build has no video reader: the real clips are skipped\n", kGroupNames[g]);
#endif
  return true;
}

// ---------------------------------------------------------------- the table

std::string fmt(const char* format, double a, double b = 0.0, double c = 0.0) {
  char cell[96];
  std::snprintf(cell, sizeof cell, format, a, b, c);
  return cell;
}

double share(const std::vector<double>& v, double atLeast) {
  if (v.empty()) return 0.0;
  return static_cast<double>(std::count_if(v.begin(), v.end(), [&](double x) { return x >= atLeast; })) / v.size();
}

double worstOf(const std::vector<double>& v, bool highest) {
  if (v.empty()) return 0.0;
  return highest ? *std::max_element(v.begin(), v.end()) : *std::min_element(v.begin(), v.end());
}

// One row per goal of the issue, a column per group; "-" where the group did not run.
void printTable(const Summary sum[2], const ClipFigures cf[2]) {
  struct Row {
    const char* goal;
    std::string cell[2];
  };
  std::vector<Row> rows;
  auto add = [&](const char* goal, auto cellOf, auto ran) {
    Row r{goal, {}};
    for (int g = 0; g < 2; ++g) r.cell[g] = ran(sum[g]) ? cellOf(sum[g]) : "-";
    rows.push_back(r);
  };
  add("empty rooms: ink <= 0.5 % of the frame in every room",
      [](const Summary& s) { return fmt("up to %.1f %%", 100.0 * worstOf(s.emptyInk, true)); },
      [](const Summary& s) { return !s.emptyInk.empty(); });
  add("people in rooms, IoU whole frame: median >= 0.92 / 0.92 / 0.90 (1/2, 1/3, 1/6)",
      [](const Summary& s) { return fmt("%.2f / %.2f / %.2f", median(s.sizes[0]), median(s.sizes[1]), median(s.sizes[2])); },
      [](const Summary& s) { return !s.sizes[0].empty(); });
  add("  at least 9 in 10 >= 0.80 at every size (share at 1/2, 1/3, 1/6)",
      [](const Summary& s) {
        return fmt("%.2f / %.2f / %.2f", share(s.sizes[0], 0.8), share(s.sizes[1], 0.8), share(s.sizes[2], 0.8));
      },
      [](const Summary& s) { return !s.sizes[0].empty(); });
  add("  worst (1/2, 1/3, 1/6)",
      [](const Summary& s) {
        return fmt("%.2f / %.2f / %.2f", worstOf(s.sizes[0], false), worstOf(s.sizes[1], false),
                   worstOf(s.sizes[2], false));
      },
      [](const Summary& s) { return !s.sizes[0].empty(); });
  add("two people at a quarter: median >= 0.92, none lost",
      [](const Summary& s) { return fmt("%.2f, worst %.2f, %.0f lost", median(s.pairs), worstOf(s.pairs, false), s.pairsLost); },
      [](const Summary& s) { return !s.pairs.empty(); });
  add("a cut: the old shot's ink on <= 1 frame",
      [](const Summary& s) { return fmt("%.0f-%.0f frames", worstOf(s.cutFrames, false), worstOf(s.cutFrames, true)); },
      [](const Summary& s) { return !s.cutFrames.empty(); });
  add("a newcomer at a sixth printed within 0.5 s of wholly in view, every place",
      [](const Summary& s) {
        return fmt("%.2f-%.2f s", worstOf(s.newcomer, false), worstOf(s.newcomer, true)) +
               (s.newcomerNever ? fmt(", never at %.0f of 5 places", s.newcomerNever) : "");
      },
      [](const Summary& s) { return !s.newcomer.empty() || s.newcomerNever; });
  add("  no strobing on a fast walk (strobes, 2 s across at a third)",
      [](const Summary& s) { return fmt("%.0f-%.0f", worstOf(s.walkStrobe, false), worstOf(s.walkStrobe, true)); },
      [](const Summary& s) { return !s.walkStrobe.empty(); });
  add("a performer standing still: printed in every frame once found",
      [](const Summary& s) {
        return (s.stillWorst.empty() ? std::string("-") : fmt("%.0f %% of frames at worst", 100.0 * s.stillWorst[0])) +
               (s.stillNever ? fmt(", never found at %.0f of 5 places", s.stillNever) : "");
      },
      [](const Summary& s) { return !s.stillWorst.empty() || s.stillNever; });
  add("drawn again after its worker left / every 2.1 s: printed from its first frame",
      [](const Summary& s) { return fmt("%.0f frames bare; ", worstOf(s.idle, true)) + s.redraw; },
      [](const Summary& s) { return !s.idle.empty(); });
  add("close-up: IoU >= 0.93",
      [](const Summary& s) { return fmt("median %.2f, worst %.2f", median(s.sizes[3]), worstOf(s.sizes[3], false)); },
      [](const Summary& s) { return !s.sizes[3].empty(); });
  add("a walk across a room at a third: median IoU >= 0.85, no bare frame",
      [](const Summary& s) {
        return fmt("%.2f, %.0f bare", worstOf(s.walkIou, false), worstOf(s.walkBare, true));
      },
      [](const Summary& s) { return !s.walkIou.empty(); });
  std::printf("\n%-84s | %-36s | %s\n", "goal (figures on the rooms benchmark)", "today, tuned", "today, held out");
  for (const Row& r : rows) std::printf("%-84s | %-36s | %s\n", r.goal, r.cell[0].c_str(), r.cell[1].c_str());
  auto clipRow = [&](const char* goal, auto cellOf) {
    std::string cells[2];
    for (int g = 0; g < 2; ++g) cells[g] = cf[g].ran() ? cellOf(cf[g]) : "-";
    std::printf("%-84s | %-36s | %s\n", goal, cells[0].c_str(), cells[1].c_str());
  };
  clipRow("real clips with nobody: frames inked > 0.5 % (at most)", [](const ClipFigures& c) {
    return fmt("%.0f of %.0f (%.1f %%)", c.nobodyInked, c.nobodyFrames, 100.0 * c.nobodyMax);
  });
  clipRow("real clips of a crowd always in view: bare frames",
          [](const ClipFigures& c) { return fmt("%.0f of %.0f", c.crowdBare, c.crowdFrames); });
  clipRow("a real cut, crowd to nobody: frames inked from the cut on (the old shot's ink)",
          [](const ClipFigures& c) { return c.cutInked < 0 ? std::string("-") : fmt("%.0f frames", c.cutInked); });
  std::printf("(the motion benchmark's lag and IoU seen: subject_lag)\n");
}

int run(const Options& o, const PluginHost& host) {
  if (!host.initialise()) {
    std::fprintf(stderr, "rooms_bench: the plugin refused to initialise\n");
    return 1;
  }
  PluginSettings set;
  std::string error;
  if (!maskSettings(host, &set, &error)) {
    std::fprintf(stderr, "rooms_bench: %s\n", error.c_str());
    return 1;
  }
  Data d;
  if (!rooms::loadData("rooms_bench", QEV_ROOMS_DIR, o.held, &d)) return 1;
  for (int g = 0; g < 2; ++g) {
    std::printf("%s: %zu people, %zu rooms\n", kGroupNames[g], d.people[g].size(), d.rooms[g].size());
  }
  Summary sum[2];
  ClipFigures cf[2];
  bool ok = true;
  for (int g = 0; g < 2 && ok; ++g) {
    if (o.wants("stills")) ok = ok && runStills(o, host, set, d, g, &sum[g]);
    if (o.wants("pairs")) ok = ok && runPairs(o, host, set, d, g, &sum[g]);
    if (o.wants("empty")) ok = ok && runEmpty(o, host, set, d, g, &sum[g]);
    if (o.wants("cut")) ok = ok && runCut(host, set, d, g, &sum[g]);
    if (o.wants("newcomer")) ok = ok && runNewcomer(host, set, d, g, &sum[g]);
    if (o.wants("still")) ok = ok && runStill(o, host, set, d, g, &sum[g]);
    if (o.wants("idle")) ok = ok && runIdle(host, set, d, g, &sum[g]);
    if (o.wants("walk")) ok = ok && runWalk(host, set, d, g, &sum[g]);
  }
  for (int g = 0; g < 2 && ok; ++g) {
    if (o.wants("clips")) ok = runClips(o, host, set, g, &cf[g]);
  }
  if (!ok) {
    std::fprintf(stderr, "rooms_bench: the plugin did not print a frame\n");
    return 1;
  }
  printTable(sum, cf);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it goes, also into a file
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--held" && more) {
      o.held = argv[++i];
    } else if (a == "--clips" && more) {
      o.clips = argv[++i];
    } else if (a == "--frames" && more) {
      o.frames = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--still-frames" && more) {
      o.stillFrames = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--only" && more) {
      o.only = argv[++i];
    } else if (a == "--save" && more) {
      o.save = argv[++i];
    } else if (a == "--plugin" && more) {
      o.plugin = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: rooms_bench [--held DIR] [--clips DIR] [--frames N] [--still-frames N]"
                   " [--only stills,pairs,empty,cut,newcomer,still,idle,walk,clips] [--save DIR] [--plugin FILE]\n");
      return 2;
    }
  }
  return withPlugin("rooms_bench", o.plugin, [&](const PluginHost& host) { return run(o, host); });
}
