#include "subject/subject_regions.h"

#include "subject/connected_areas.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace fx {
namespace {

constexpr float kMarginShare = 0.25f;      // of the people's height, on every side
constexpr float kMinRegionHeight = 0.25f;  // of the frame: four times zoom at most
constexpr float kMinCloserHeight = 1.0f / 6;  // a closer look: six times at most
constexpr float kWholeAbove = 0.9f;        // a region this share of the frame is the whole frame
constexpr float kTileHeight = 1.0f / 3.0f; // search tiles: zoomed three times
constexpr float kWideTileHeight = 2.0f / 3.0f;  // and wide ones zoomed one and a half times
constexpr float kMinPersonShare = 0.0005f; // of the mask's pixels: smaller areas are noise
constexpr float kSeedLevel = 0.3f;         // a faint person, worth a closer look
// Output pixels a frame pixel averages along one axis, at most: a look's output is
// never shrunk by more than this (beyond it the mean is of the first ones only).
constexpr int32_t kMaxTaps = 24;

// The frame pixels whose centres lie in `r`: columns [x0, x1), rows (top-down) [r0, r1).
struct Span {
  int32_t x0, x1, r0, r1;
};

Span pixelSpan(const RegionRect& r, int32_t fw, int32_t fh) {
  Span s;
  s.x0 = std::max(0, static_cast<int32_t>(std::ceil(static_cast<double>(r.x0) * fw - 0.5)));
  s.x1 = std::min(fw, static_cast<int32_t>(std::ceil(static_cast<double>(r.x1) * fw - 0.5)));
  s.r0 = std::max(0, static_cast<int32_t>(std::floor((1.0 - r.y1) * fh - 0.5)) + 1);
  s.r1 = std::min(fh, static_cast<int32_t>(std::floor((1.0 - r.y0) * fh - 0.5)) + 1);
  return s;
}

RegionRect unite(const RegionRect& a, const RegionRect& b) {
  return RegionRect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool overlap(const RegionRect& a, const RegionRect& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

bool contains(const RegionRect& r, float x, float y) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; }

// Whether people whose box was `a` and is now `b` have hardly moved: their centre
// by a tenth of their height at most, their height by a tenth.
bool hardlyMoved(const RegionRect& a, const RegionRect& b, float frameAspect) {
  const float tol = 0.1f * a.height();
  return std::fabs(0.5f * (a.y0 + a.y1 - b.y0 - b.y1)) <= tol &&
         std::fabs(0.5f * (a.x0 + a.x1 - b.x0 - b.x1)) * frameAspect <= tol && std::fabs(b.height() - a.height()) <= tol;
}

// The region for a tracked box under a cap on its height (none when `cap` is 0):
// no taller than the cap, its top the margin above the box's (the part of the
// people the network saw is their upper part), centred across.
RegionRect cappedRegion(const RegionRect& box, float cap, float frameAspect, float networkAspect) {
  const RegionRect fresh = regionAround(box, frameAspect, networkAspect);
  if (!(cap > 0.0f) || fresh.height() <= cap) return fresh;
  const float wUv = cap * networkAspect / frameAspect;
  if (!(wUv < 1.0f) || !(cap < 1.0f)) return fresh;
  const float cx = 0.5f * (box.x0 + box.x1), ox = kRegionOverhang * wUv;
  const float top = box.y1 + cap * kMarginShare / (1.0f + 2.0f * kMarginShare);
  const float x0 = std::min(std::max(cx - 0.5f * wUv, -ox), 1.0f + ox - wUv);
  const float y0 = std::min(std::max(top - cap, 0.0f), 1.0f - cap);
  return RegionRect{x0, y0, x0 + wUv, y0 + cap};
}

// The region for a tracked box: the last one while the box stays well inside it
// (half the margin on every side not at the frame's border, the bottom aside
// under a cap: the people go on below it), a new region for it would lie no
// further than half the margin from it, and its size still fits; else the new
// one. A person standing still keeps a region that does not wander with the
// mask's pixel noise, so the mask does not either; a person on the move is
// looked at from a region that moves with them, since the network loses people
// near the side of its picture long before they leave it.
RegionRect steadyRegion(const RegionRect& last, const RegionRect& box, float cap, float frameAspect,
                        float networkAspect) {
  const RegionRect fresh = cappedRegion(box, cap, frameAspect, networkAspect);
  if (last.isWholeFrame() || fresh.isWholeFrame()) return fresh;
  const float my = 0.5f * kMarginShare * std::min(box.height(), fresh.height()), mx = my / frameAspect;
  const bool holds = (box.x0 - last.x0 >= mx || last.x0 <= 0.0f) && (last.x1 - box.x1 >= mx || last.x1 >= 1.0f) &&
                     (box.y0 - last.y0 >= my || last.y0 <= 0.0f || cap > 0.0f) &&
                     (last.y1 - box.y1 >= my || last.y1 >= 1.0f);
  const bool centred = std::fabs(0.5f * (fresh.x0 + fresh.x1 - last.x0 - last.x1)) <= mx &&
                       std::fabs(0.5f * (fresh.y0 + fresh.y1 - last.y0 - last.y1)) <= my;
  const float ratio = fresh.height() / last.height();
  return holds && centred && ratio >= 0.8f && ratio <= 1.25f ? last : fresh;
}

// The output pixels [first, first + count) that the interval [f0, f1) of output
// coordinates covers, clipped to [0, size), each with the length it covers.
struct Taps {
  int32_t first = 0, count = 0;
  double weight[kMaxTaps];
  double total = 0.0;
};

Taps taps(double f0, double f1, int32_t size) {
  Taps t;
  f0 = std::max(f0, 0.0);
  f1 = std::min(f1, static_cast<double>(size));
  if (!(f1 > f0)) return t;
  t.first = static_cast<int32_t>(f0);
  const int32_t last = std::min(size - 1, static_cast<int32_t>(std::ceil(f1)) - 1);
  for (int32_t i = t.first; i <= last && t.count < kMaxTaps; ++i) {
    const double w = std::min(f1, i + 1.0) - std::max(f0, static_cast<double>(i));
    t.weight[t.count++] = w > 0.0 ? w : 0.0;
    t.total += t.weight[t.count - 1];
  }
  return t;
}

// The mean of `out` over the taps' rectangle: a separable box filter.
float areaMean(const float* out, int32_t ow, const Taps& tx, const Taps& ty) {
  double sum = 0.0;
  for (int32_t j = 0; j < ty.count; ++j) {
    const float* o = out + static_cast<size_t>(ty.first + j) * static_cast<size_t>(ow) + tx.first;
    double rowSum = 0.0;
    for (int32_t i = 0; i < tx.count; ++i) rowSum += tx.weight[i] * o[i];
    sum += ty.weight[j] * rowSum;
  }
  const double total = tx.total * ty.total;
  return total > 0.0 ? static_cast<float>(sum / total) : 0.0f;
}

// Whether a whole-frame output (ow x oh, rows top-down) has a value >= `level`
// inside `box`.
bool anyAbove(const float* out, int32_t ow, int32_t oh, const RegionRect& box, float level) {
  const Span s = pixelSpan(box, ow, oh);
  for (int32_t r = s.r0; r < s.r1; ++r) {
    const float* row = out + static_cast<size_t>(r) * static_cast<size_t>(ow);
    for (int32_t x = s.x0; x < s.x1; ++x) {
      if (row[x] >= level) return true;
    }
  }
  return false;
}

// The region around `box` with `margin` of its height on every side, at least
// `minHeight` tall.
RegionRect regionWithMargin(const RegionRect& box, float margin, float minHeight, float frameAspect,
                            float networkAspect) {
  const RegionRect whole;
  const float bh = box.height(), bw = box.width() * frameAspect;  // in frame heights
  if (!(bh > 0.0f) || !(bw > 0.0f) || !(frameAspect > 0.0f) || !(networkAspect > 0.0f)) return whole;
  float h = std::max(bh * (1.0f + 2.0f * margin), minHeight);
  float w = bw + 2.0f * margin * bh;
  if (w < h * networkAspect) {
    w = h * networkAspect;
  } else {
    h = w / networkAspect;
  }
  const float wUv = w / frameAspect;
  if (h >= kWholeAbove || wUv >= kWholeAbove) return whole;
  const float cx = 0.5f * (box.x0 + box.x1), cy = 0.5f * (box.y0 + box.y1);
  const float ox = kRegionOverhang * wUv;
  const float x0 = std::min(std::max(cx - 0.5f * wUv, -ox), 1.0f + ox - wUv);
  const float y0 = std::min(std::max(cy - 0.5f * h, 0.0f), 1.0f - h);
  return RegionRect{x0, y0, x0 + wUv, y0 + h};
}

}  // namespace

RegionRect regionAround(const RegionRect& box, float frameAspect, float networkAspect) {
  return regionWithMargin(box, kMarginShare, kMinRegionHeight, frameAspect, networkAspect);
}

RegionRect closerRegion(const RegionRect& box, float frameAspect, float networkAspect) {
  return regionWithMargin(box, 0.5f * (1.0f / kCloserFill - 1.0f), kMinCloserHeight, frameAspect, networkAspect);
}

RegionRect searchTile(int32_t index, float frameAspect, float networkAspect) {
  // Performers stand on the floor: the row above the floor first, then the floor,
  // then upwards, the top last; in each row the centre first, then outwards. Every
  // fourth tile is a wide one until all of them have had their turn, so a
  // performer of a third of the frame's height is looked at early in the round.
  static const int32_t kRowOrder[RegionTracker::kSearchRows] = {3, 4, 2, 1, 0};
  static const int32_t kColumnOrder[RegionTracker::kSearchColumns] = {3, 2, 4, 1, 5, 0, 6};
  static const int32_t kWideRowOrder[RegionTracker::kWideSearchRows] = {1, 0};
  static const int32_t kWideColumnOrder[RegionTracker::kWideSearchColumns] = {1, 0, 2};
  constexpr int32_t kWideTiles = RegionTracker::kWideSearchColumns * RegionTracker::kWideSearchRows;
  const int32_t i = ((index % RegionTracker::kSearchTiles) + RegionTracker::kSearchTiles) % RegionTracker::kSearchTiles;
  const bool wide = i % 4 == 0 && i / 4 < kWideTiles;
  int32_t columns = RegionTracker::kSearchColumns, rows = RegionTracker::kSearchRows, row = 0, col = 0;
  float th = kTileHeight;
  if (wide) {
    columns = RegionTracker::kWideSearchColumns;
    rows = RegionTracker::kWideSearchRows;
    th = kWideTileHeight;
    row = kWideRowOrder[(i / 4) / columns];
    col = kWideColumnOrder[(i / 4) % columns];
  } else {
    const int32_t k = i - std::min(i / 4 + 1, kWideTiles);  // the small tiles in their own order
    row = kRowOrder[k / columns];
    col = kColumnOrder[k % columns];
  }
  float tw = th * networkAspect / frameAspect;
  if (!(tw <= 1.0f)) {
    tw = 1.0f;
    th = frameAspect / networkAspect;
  }
  // Row 0 is the top row.
  const float x0 = static_cast<float>(col) * (1.0f - tw) / static_cast<float>(columns - 1);
  const float y0 = static_cast<float>(rows - 1 - row) * (1.0f - th) / static_cast<float>(rows - 1);
  return RegionRect{x0, y0, x0 + tw, y0 + th};
}

void mapLookOutput(const float* out, int32_t ow, int32_t oh, const RegionRect& rect, float* frame, int32_t fw,
                   int32_t fh, bool combineMax) {
  if (ow <= 0 || oh <= 0 || fw <= 0 || fh <= 0) return;
  const size_t n = static_cast<size_t>(fw) * static_cast<size_t>(fh);
  if (rect.x0 == 0.0f && rect.y0 == 0.0f && rect.x1 == 1.0f && rect.y1 == 1.0f && ow == fw && oh == fh) {
    if (!combineMax) {
      std::memcpy(frame, out, n * sizeof(float));
    } else {
      for (size_t i = 0; i < n; ++i) frame[i] = std::max(frame[i], out[i]);
    }
    return;
  }
  const Span s = pixelSpan(rect, fw, fh);
  const double rw = static_cast<double>(rect.x1) - rect.x0, rh = static_cast<double>(rect.y1) - rect.y0;
  const double sx = ow / rw / fw, sy = oh / rh / fh;  // output pixels per frame pixel
  const double halfX = 0.5 * std::max(sx, 1.0), halfY = 0.5 * std::max(sy, 1.0);
  for (int32_t r = s.r0; r < s.r1; ++r) {
    // Output rows are top-down from the rectangle's top edge.
    const double cy = (rect.y1 - (1.0 - (r + 0.5) / fh)) * oh / rh;
    const Taps ty = taps(cy - halfY, cy + halfY, oh);
    float* row = frame + static_cast<size_t>(r) * static_cast<size_t>(fw);
    for (int32_t x = s.x0; x < s.x1; ++x) {
      const double cx = ((x + 0.5) / fw - rect.x0) * ow / rw;
      const Taps tx = taps(cx - halfX, cx + halfX, ow);
      const float v = ty.count && tx.count ? areaMean(out, ow, tx, ty) : 0.0f;
      row[x] = combineMax ? std::max(row[x], v) : v;
    }
  }
}

void RegionTracker::reset(float frameAspect, float networkAspect) {
  frameAspect_ = frameAspect > 0.0f ? frameAspect : 1.0f;
  networkAspect_ = networkAspect > 0.0f ? networkAspect : 1.0f;
  seeded_ = false;
  lost_ = false;
  searchLookedNow_ = false;
  sinceWhole_ = 0;
  nextTile_ = 0;
  nextTurn_ = 0;
  trackCount_ = 0;
  seedCount_ = 0;
  rejectedCount_ = 0;
  for (Held& h : held_) h.id = -1;
  plan_.count = 0;
}

const RegionPlan& RegionTracker::plan() {
  plan_.count = 0;
  const auto add = [this](LookKind kind, const RegionRect& rect, int32_t id) {
    Look& l = plan_.looks[plan_.count++];
    l.kind = kind;
    l.rect = rect;
    l.id = id;
  };
  const bool wholeTrack = trackCount_ == 1 && tracks_[0].region.isWholeFrame();
  const bool wholeDue = !seeded_ || wholeTrack || trackCount_ == 0 || lost_ || sinceWhole_ + 1 >= kWholeEvery;
  if (wholeDue) {
    add(LookKind::WholeFrame, RegionRect{}, -1);
    sinceWhole_ = 0;
  } else {
    ++sinceWhole_;
  }
  // Before the first mask, and while the whole frame is the region, the whole
  // frame alone: as without regions.
  if (!seeded_ || wholeTrack) return plan_;
  // A track not looked at yet (found by the whole frame or a tile) has no output
  // of its own to show while it takes a turn off (at most the tile's): it goes
  // first.
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t k = 0; k < trackCount_ && plan_.count < kMaxRegionRuns; ++k) {
      const Track& t = tracks_[(nextTurn_ + k) % trackCount_];
      const Held* held = heldFor(t.id);
      if ((held == nullptr || !held->ownLook) != (pass == 0)) continue;
      if (closerDue(t, held)) {
        add(LookKind::Closer, closerRegion(t.box, frameAspect_, networkAspect_), t.id);
      } else {
        add(LookKind::Track, t.region, t.id);
      }
    }
  }
  if (trackCount_ > 0) nextTurn_ = (nextTurn_ + 1) % trackCount_;
  if (plan_.count < kMaxRegionRuns && trackCount_ < kMaxTracks) {
    add(LookKind::Search, searchTile(nextTile_, frameAspect_, networkAspect_), nextTile_);
    nextTile_ = (nextTile_ + 1) % kSearchTiles;
  }
  return plan_;
}

RegionTracker::Held* RegionTracker::heldFor(int32_t id) {
  for (Held& h : held_) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

// The track's held output, or a free one given to it (with no closer look yet).
RegionTracker::Held* RegionTracker::claimHeld(int32_t id) {
  if (Held* h = heldFor(id)) return h;
  Held* h = heldFor(-1);
  if (h) {
    h->id = id;
    h->sees = false;
    h->closerFrame = -1;
    h->closerSees = false;
  }
  return h;
}

// Whether the track's next look is the closer one: its own look saw it in the
// last analysed frame (so that output stands in the mask meanwhile), its people
// hardly moved then, it has a region of its own, the closer region is clearly
// smaller, and it is not looking again at the height that saw its people. Every
// other analysed frame, then.
bool RegionTracker::closerDue(const Track& t, const Held* held) const {
  if (!held || !held->ownLook || held->frame + 1 != updates_) return false;
  if (!t.confirmed || t.retried || !hardlyMoved(t.lastBox, t.box, frameAspect_)) return false;
  return mayLookCloser(t);
}

// Whether closer looks are for this track at all.
bool RegionTracker::mayLookCloser(const Track& t) const {
  if (t.closerOff || t.region.isWholeFrame()) return false;
  const RegionRect closer = closerRegion(t.box, frameAspect_, networkAspect_);
  return !closer.isWholeFrame() && closer.height() < 0.9f * t.region.height();
}

// The track's closer output for this frame, and whether its wider output `*out`
// (this frame's own look, or the last analysed frame's, `outNow` false) stands
// beside it. Each output a frame old stands beside the other only while the look
// that gave this frame's saw the performer hardly moved since its previous turn
// two analysed frames ago: on the move either would trail behind them. A closer
// look in this frame that saw nobody: nothing of the track (`missedCloser`).
// Without a look of its own in this frame, the track shows what the last
// analysed frame gave it.
const float* RegionTracker::closerOutputFor(const RegionPlan& plan, const float* const* outputs, int32_t ow,
                                            int32_t oh, Track& track, bool outNow, const float** out,
                                            RegionRect* rect) {
  const size_t n = static_cast<size_t>(ow) * static_cast<size_t>(oh);
  Held* held = heldFor(track.id);
  const float* now = nullptr;
  for (int32_t i = 0; i < plan.count; ++i) {
    if (plan.looks[i].kind != LookKind::Closer || plan.looks[i].id != track.id) continue;
    now = outputs[i];
    *rect = plan.looks[i].rect;
  }
  if (now) {
    RegionRect box;
    const bool sees = personBox(now, ow, oh, *rect, &box);
    bool still = false;
    if (held) {
      still = sees && held->closerSees && held->closerFrame + 2 == updates_ &&
              hardlyMoved(held->closerBox, box, frameAspect_);
      held->closerRect = *rect;
      held->closerFrame = updates_;
      held->closerBox = box;
      held->closerSees = sees;
      held->closerOutput.resize(n);
      std::memcpy(held->closerOutput.data(), now, n * sizeof(float));
    }
    track.missedCloser = !sees;
    if (!still) *out = nullptr;
    return sees ? now : nullptr;
  }
  if (!held || held->closerFrame + 1 != updates_ || held->closerOutput.size() != n) return nullptr;
  if (outNow && !held->still) return nullptr;
  *rect = held->closerRect;
  return held->closerOutput.data();
}

// The box of the largest person in a look's output (ow x oh, the picture of
// `rect`), in frame uv; false when it shows nobody.
bool RegionTracker::personBox(const float* out, int32_t ow, int32_t oh, const RegionRect& rect, RegionRect* box) {
  Blob b;
  if (findBlobs(out, ow, oh, 0.5f, rect, &b, 1) == 0) return false;
  *box = b.box;
  return true;
}

void RegionTracker::assemble(const RegionPlan& plan, const float* const* outputs, int32_t ow, int32_t oh,
                             float* frame, int32_t fw, int32_t fh) {
  const size_t n = static_cast<size_t>(fw) * static_cast<size_t>(fh);
  // The whole frame and the search tile: the whole frame's output as it is, the
  // tile's over it by max; zero where neither looked.
  bool written = false;
  for (int32_t i = 0; i < plan.count; ++i) {
    if (plan.looks[i].kind != LookKind::WholeFrame) continue;
    mapLookOutput(outputs[i], ow, oh, plan.looks[i].rect, frame, fw, fh, false);
    written = true;
  }
  if (!written) std::fill(frame, frame + n, 0.0f);
  // Where the whole frame or a tile saw someone faintly: the network's answer for a
  // person small in its picture is often well below one half.
  seedCount_ = 0;
  searchLookedNow_ = false;
  for (int32_t i = 0; i < plan.count; ++i) {
    if (plan.looks[i].kind == LookKind::Search) {
      searchLooked_ = plan.looks[i].rect;
      searchLookedNow_ = true;
      searchOutput_.resize(static_cast<size_t>(ow) * static_cast<size_t>(oh));
      std::memcpy(searchOutput_.data(), outputs[i], searchOutput_.size() * sizeof(float));
    }
    if (plan.looks[i].kind == LookKind::Track || plan.looks[i].kind == LookKind::Closer) continue;
    seedCount_ += findBlobs(outputs[i], ow, oh, kSeedLevel, plan.looks[i].rect, seeds_ + seedCount_,
                            kMaxCandidates - seedCount_);
  }
  for (int32_t i = 0; i < plan.count; ++i) {
    if (plan.looks[i].kind != LookKind::Search) continue;
    mapLookOutput(outputs[i], ow, oh, plan.looks[i].rect, frame, fw, fh, true);
  }
  if (trackCount_ == 0) return;

  // The tracks decide inside their regions, the largest where regions touch; a
  // track that took its turn off shows its last output.
  trackMask_.resize(n);
  covered_.resize(n);
  std::fill(trackMask_.begin(), trackMask_.end(), 0.0f);
  std::fill(covered_.begin(), covered_.end(), uint8_t{0});
  bool anyTrack = false;
  for (int32_t t = 0; t < trackCount_; ++t) {
    const int32_t id = tracks_[t].id;
    const float* out = nullptr;
    RegionRect rect;
    for (int32_t i = 0; i < plan.count; ++i) {
      if (plan.looks[i].kind == LookKind::Track && plan.looks[i].id == id) {
        out = outputs[i];
        rect = plan.looks[i].rect;
      }
    }
    Track& track = tracks_[t];
    track.lookedNow = out != nullptr;
    track.looked = rect;
    track.wholeSees = false;
    if (track.capHeight > 0.0f) {
      for (int32_t i = 0; i < plan.count && !track.wholeSees; ++i) {
        if (plan.looks[i].kind == LookKind::WholeFrame) {
          track.wholeSees = anyAbove(outputs[i], ow, oh, track.box, 0.5f);
        }
      }
    }
    // A region grown past the height that saw its people, and nobody in it: the
    // track looks again at that height, and meanwhile shows its last output.
    Blob anyone;
    track.missedGrown = out && track.confirmed && track.hasSeen && !track.retried &&
                        rect.height() > 1.05f * track.seen.height() &&
                        findBlobs(out, ow, oh, 0.5f, rect, &anyone, 1) == 0;
    Held* held = heldFor(id);
    // The output of the last analysed frame, for a frame that shows it again.
    const bool heldFresh = held && held->frame + 1 == updates_ &&
                           held->output.size() == static_cast<size_t>(ow) * static_cast<size_t>(oh);
    if (track.missedGrown) {
      out = heldFresh ? held->output.data() : nullptr;
      if (heldFresh) rect = held->rect;
    } else if (out) {
      held = claimHeld(id);
      if (held) {
        // Where closer looks take turns with this one, where it saw the person.
        RegionRect box;
        const bool sees = mayLookCloser(track) && personBox(out, ow, oh, rect, &box);
        held->still = sees && held->sees && held->frame + 2 == updates_ && hardlyMoved(held->box, box, frameAspect_);
        held->box = box;
        held->sees = sees;
        held->rect = rect;
        held->frame = updates_;
        held->ownLook = true;
        held->output.resize(static_cast<size_t>(ow) * static_cast<size_t>(oh));
        std::memcpy(held->output.data(), out, held->output.size() * sizeof(float));
      }
    } else if (heldFresh && !track.region.isWholeFrame()) {
      // Only the last analysed frame's output, and only while the track has a
      // region of its own: once the whole frame is its region (the performer came
      // close, or the frame's look took them in), the whole-frame look is theirs,
      // and an older output would hold the print where they no longer are.
      out = held->output.data();
      rect = held->rect;
    }
    RegionRect closerRect;
    const bool outNow = track.lookedNow && !track.missedGrown;
    const float* closer = track.region.isWholeFrame()
                              ? nullptr
                              : closerOutputFor(plan, outputs, ow, oh, track, outNow, &out, &closerRect);
    const float* looks[2] = {out, closer};
    const RegionRect rects[2] = {rect, closerRect};
    for (int32_t k = 0; k < 2; ++k) {
      if (!looks[k]) continue;
      mapLookOutput(looks[k], ow, oh, rects[k], trackMask_.data(), fw, fh, true);
      const Span s = pixelSpan(rects[k], fw, fh);
      for (int32_t r = s.r0; r < s.r1; ++r) {
        std::fill(covered_.begin() + static_cast<std::ptrdiff_t>(r) * fw + s.x0,
                  covered_.begin() + static_cast<std::ptrdiff_t>(r) * fw + s.x1, uint8_t{1});
      }
      anyTrack = true;
    }
  }
  if (!anyTrack) return;
  for (size_t i = 0; i < n; ++i) {
    if (covered_[i]) frame[i] = trackMask_[i];
  }
}

// The areas of values >= `level` in `m` (w x h, rows top-down, the picture of
// `rect`) large enough to follow, the largest `capacity` of them, as boxes in
// frame uv.
int32_t RegionTracker::findBlobs(const float* m, int32_t fw, int32_t fh, float level, const RegionRect& rect,
                                 Blob* out, int32_t capacity) {
  ConnectedArea areas[kMaxCandidates];
  const AreaSearch search{m, fw, fh, level, minTrackedArea(fw * fh)};
  const int32_t count = findConnectedAreas(search, &labels_, &stack_, areas, std::min(capacity, kMaxCandidates));
  const float rw = rect.width(), rh = rect.height();
  for (int32_t k = 0; k < count; ++k) {
    const ConnectedArea& a = areas[k];
    out[k].count = a.count;
    out[k].box = RegionRect{rect.x0 + rw * static_cast<float>(a.minX) / static_cast<float>(fw),
                            rect.y1 - rh * static_cast<float>(a.maxY + 1) / static_cast<float>(fh),
                            rect.x0 + rw * static_cast<float>(a.maxX + 1) / static_cast<float>(fw),
                            rect.y1 - rh * static_cast<float>(a.minY) / static_cast<float>(fh)};
  }
  return count;
}

void RegionTracker::addTrack(int32_t id, const RegionRect& box, bool confirmed) {
  if (trackCount_ == kMaxCandidates) settleRegions();
  Track& t = tracks_[trackCount_++];
  t.id = id;
  t.confirmed = confirmed;
  t.box = box;
  t.region = regionAround(box, frameAspect_, networkAspect_);
  t.hasSeen = false;
  t.capHeight = 0.0f;
  t.retried = false;
  t.lookedNow = false;
  t.wholeSees = false;
  t.missedGrown = false;
  t.fromTile = false;
  t.lastBox = box;
  t.missedCloser = false;
  t.closerOff = false;
}

void RegionTracker::mergeTracks(int32_t keep, int32_t drop) {
  Track& k = tracks_[keep];
  k.id = std::min(k.id, tracks_[drop].id);
  k.confirmed = k.confirmed || tracks_[drop].confirmed;
  k.box = unite(k.box, tracks_[drop].box);
  k.capHeight = 0.0f;  // people together: a region for them all
  k.region = regionAround(k.box, frameAspect_, networkAspect_);
  tracks_[drop] = tracks_[--trackCount_];
}

// Two tracks whose regions would overlap and whose merged region is hardly larger than
// either of theirs (a fifth more height at most): one look sees both as well.
// Overlapping regions of people further apart stay apart; the mask takes the
// larger value where they overlap.
bool RegionTracker::closeTogether(const Track& a, const Track& b) const {
  // The regions their boxes would have now: a region kept while its person walks
  // inside it lags behind them.
  const RegionRect ra = regionAround(a.box, frameAspect_, networkAspect_);
  const RegionRect rb = regionAround(b.box, frameAspect_, networkAspect_);
  if (!overlap(ra, rb)) return false;
  const RegionRect merged = regionAround(unite(a.box, b.box), frameAspect_, networkAspect_);
  return merged.height() <= 1.2f * std::min(ra.height(), rb.height());
}

// Tracks standing close together merged; past kMaxTracks the pair whose merged
// region is smallest merged; everyone in one whole-frame track once any region is
// the whole frame.
void RegionTracker::settleRegions() {
  for (;;) {
    bool merged = false;
    for (int32_t i = 0; i < trackCount_ && !merged; ++i) {
      for (int32_t j = i + 1; j < trackCount_ && !merged; ++j) {
        if (closeTogether(tracks_[i], tracks_[j])) {
          mergeTracks(i, j);
          merged = true;
        }
      }
    }
    if (merged) continue;
    if (trackCount_ <= kMaxTracks) break;
    int32_t bi = 0, bj = 1;
    float bestArea = 2.0f;
    for (int32_t i = 0; i < trackCount_; ++i) {
      for (int32_t j = i + 1; j < trackCount_; ++j) {
        const RegionRect r = regionAround(unite(tracks_[i].box, tracks_[j].box), frameAspect_, networkAspect_);
        const float area = r.width() * r.height();
        if (area < bestArea) {
          bestArea = area;
          bi = i;
          bj = j;
        }
      }
    }
    mergeTracks(bi, bj);
  }
  for (int32_t i = 0; i < trackCount_; ++i) {
    if (!tracks_[i].region.isWholeFrame()) continue;
    while (trackCount_ > 1) mergeTracks(0, trackCount_ - 1);
    tracks_[0].region = RegionRect{};
    break;
  }
}

void RegionTracker::update(const float* frame, int32_t fw, int32_t fh) {
  if (fw <= 0 || fh <= 0) return;
  seeded_ = true;
  lost_ = false;
  ++updates_;
  int32_t stillRejected = 0;
  for (int32_t k = 0; k < rejectedCount_; ++k) {
    if (rejected_[k].until > updates_) rejected_[stillRejected++] = rejected_[k];
  }
  rejectedCount_ = stillRejected;
  const int32_t blobCount = findBlobs(frame, fw, fh, 0.5f, RegionRect{}, blobs_, kMaxCandidates);
  bool claimed[kMaxCandidates] = {};

  // Each track keeps the people whose centres lie in its region, or is dropped.
  int32_t kept = 0;
  for (int32_t t = 0; t < trackCount_; ++t) {
    Track track = tracks_[t];
    bool found = false;
    for (int32_t b = 0; b < blobCount; ++b) {
      const RegionRect& box = blobs_[b].box;
      if (claimed[b] || !contains(track.region, 0.5f * (box.x0 + box.x1), 0.5f * (box.y0 + box.y1))) continue;
      claimed[b] = true;
      track.box = found ? unite(track.box, box) : box;
      found = true;
    }
    track.lastBox = tracks_[t].box;
    const bool missedCloser = track.missedCloser;
    track.missedCloser = false;
    if (missedCloser && !found) {
      // Its closer look saw nobody: its own look decides in the next frame.
      track.closerOff = true;
      tracks_[kept++] = track;
      continue;
    }
    if (track.missedGrown) {
      // The region grew and lost them: once more at the height that saw them.
      track.capHeight = track.seen.height();
      track.retried = true;
      track.region = cappedRegion(track.box, track.capHeight, frameAspect_, networkAspect_);
      tracks_[kept++] = track;
      continue;
    }
    if (!found) {
      if (track.confirmed) {
        lost_ = true;
      } else if (rejectedCount_ < kMaxCandidates) {
        // A faint answer its own look did not confirm: not started again for a
        // while, so that it does not take the search's runs.
        rejected_[rejectedCount_++] = Rejected{track.box, updates_ + kSearchTiles};
      }
      continue;
    }
    track.confirmed = true;
    track.retried = false;
    if (track.lookedNow) {
      track.seen = track.looked;
      track.hasSeen = true;
    }
    if (track.wholeSees) track.capHeight = 0.0f;  // come close: the whole frame sees them
    track.region = steadyRegion(tracks_[t].region, track.box, track.capHeight, frameAspect_, networkAspect_);
    tracks_[kept++] = track;
  }
  trackCount_ = kept;
  for (int32_t b = 0; b < blobCount; ++b) {
    if (claimed[b]) continue;
    addTrack(nextId_++, blobs_[b].box, true);
    // Seen by the search tile: the tile's height saw them.
    const RegionRect& box = blobs_[b].box;
    if (searchLookedNow_ && contains(searchLooked_, 0.5f * (box.x0 + box.x1), 0.5f * (box.y0 + box.y1))) {
      Track& fresh = tracks_[trackCount_ - 1];
      fresh.seen = searchLooked_;
      fresh.hasSeen = true;
      fresh.fromTile = true;
    }
  }
  // Faint people the whole frame or a tile saw where nobody is followed: a region
  // of their own looks at them closer, and keeps them or lets them go.
  for (int32_t k = 0; k < seedCount_; ++k) {
    const RegionRect& seed = seeds_[k].box;
    const float cx = 0.5f * (seed.x0 + seed.x1), cy = 0.5f * (seed.y0 + seed.y1);
    bool known = false;
    for (int32_t t = 0; t < trackCount_ && !known; ++t) {
      known = overlap(seed, tracks_[t].box) || contains(tracks_[t].region, cx, cy);
    }
    for (int32_t r = 0; r < rejectedCount_ && !known; ++r) known = overlap(seed, rejected_[r].box);
    if (!known) addTrack(nextId_++, seed, false);
  }
  seedCount_ = 0;
  settleRegions();

  // Outputs of tracks that are gone are let go.
  for (Held& h : held_) {
    bool live = false;
    for (int32_t t = 0; t < trackCount_; ++t) live = live || tracks_[t].id == h.id;
    if (!live) h.id = -1;
  }
  // A track the search tile found keeps the tile's output as its last one, for a
  // first look of its own that misses them.
  for (int32_t t = 0; t < trackCount_; ++t) {
    Track& track = tracks_[t];
    if (!track.fromTile) continue;
    track.fromTile = false;
    if (searchOutput_.empty()) continue;
    Held* held = claimHeld(track.id);
    if (!held) continue;
    held->rect = searchLooked_;
    held->frame = updates_ - 1;  // as if looked at in this analysed frame
    held->ownLook = false;
    held->output.resize(searchOutput_.size());
    std::memcpy(held->output.data(), searchOutput_.data(), searchOutput_.size() * sizeof(float));
  }
}

}  // namespace fx
