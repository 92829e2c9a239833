#include "subject/region_tracker.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "subject/connected_areas.h"

namespace fx {
namespace {

constexpr float kPersonLevel = 0.5f;  // what counts as a person in an output or the mask
// A detection this much taller than its track's box: the track's region cuts them.
constexpr float kGrownDetection = 1.25f;

}  // namespace

void RegionTracker::reset(float frameAspect, float networkAspect) {
  frameAspect_ = frameAspect > 0.0f ? frameAspect : 1.0f;
  networkAspect_ = networkAspect > 0.0f ? networkAspect : 1.0f;
  seeded_ = false;
  lost_ = false;
  sinceWhole_ = 0;
  nextTile_ = 0;
  nextTurn_ = 0;
  trackCount_ = 0;
  sightings_ = Sightings{};
  for (Held& h : held_) h.id = -1;
  plan_.count = 0;
}

RegionTracker::Memory RegionTracker::leave() {
  for (Held& h : held_) h.id = -1;
  sightings_ = Sightings{};
  // No track has an output to show while it takes its turn off: with as many
  // tracks as runs, a whole-frame look due waits for the frame after.
  if (trackCount_ >= kMaxRegionRuns) {
    sinceWhole_ = 0;
    lost_ = false;
  }
  Memory m;
  m.plan = plan();
  m.frameAspect = frameAspect_;
  m.networkAspect = networkAspect_;
  m.seeded = seeded_;
  m.lost = lost_;
  m.sinceWhole = sinceWhole_;
  m.nextTile = nextTile_;
  m.nextTurn = nextTurn_;
  m.nextId = nextId_;
  m.updates = updates_;
  m.trackCount = std::min(trackCount_, kMaxTracks);
  std::copy(tracks_, tracks_ + m.trackCount, m.tracks);
  return m;
}

void RegionTracker::resume(const Memory& m) {
  reset(m.frameAspect, m.networkAspect);
  seeded_ = m.seeded;
  lost_ = m.lost;
  sinceWhole_ = m.sinceWhole;
  nextTile_ = m.nextTile;
  nextTurn_ = m.nextTurn;
  nextId_ = m.nextId;
  updates_ = m.updates;
  trackCount_ = std::max(0, std::min(m.trackCount, kMaxTracks));
  std::copy(m.tracks, m.tracks + trackCount_, tracks_);
  plan_ = m.plan;
}

// ------------------------------------------------------------ the plan

const RegionPlan& RegionTracker::plan() {
  plan_.count = 0;
  const auto add = [this](LookKind kind, const RegionRect& rect, int32_t id, bool detect) {
    Look& l = plan_.looks[plan_.count++];
    l.kind = kind;
    l.rect = rect;
    l.id = id;
    l.detect = detect;
    l.candidate = false;
  };
  // The detector looks at the whole frame at the start, after a track lost its
  // people and every `every` analysed frames; a close-up's whole-frame look, its
  // track's own, runs every frame.
  plan_.detectFrame = false;
  // A candidate is looked at through its own region, the whole frame too, until confirmed.
  const bool wholeTrack = trackCount_ == 1 && tracks_[0].region.isWholeFrame() && tracks_[0].confirmed;
  const int32_t every = trackCount_ == 0 ? kWholeEveryAlone : kWholeEvery;
  const bool detectWhole = !seeded_ || lost_ || sinceWhole_ + 1 >= every;
  sinceWhole_ = detectWhole ? 0 : sinceWhole_ + 1;
  // With a track for every run, the tracks keep their looks and the detector
  // alone looks at the whole frame.
  if (detectWhole && seeded_ && !wholeTrack && trackCount_ >= kMaxRegionRuns) {
    plan_.detectFrame = true;
  } else if (detectWhole || wholeTrack) {
    add(LookKind::WholeFrame, RegionRect{}, -1, detectWhole);
  }
  // Before the first mask, and while the whole frame is the region, the whole
  // frame alone: as without regions.
  if (!seeded_ || wholeTrack) return plan_;
  // A track not looked at yet (found by the detector) has no output of its own
  // to show while it takes a turn off: it goes first.
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t k = 0; k < trackCount_ && plan_.count < kMaxRegionRuns; ++k) {
      const Track& t = tracks_[(nextTurn_ + k) % trackCount_];
      const Held* held = heldFor(t.id);
      if ((held == nullptr || !held->ownLook) != (pass == 0)) continue;
      if (closerDue(t, held)) {
        add(LookKind::Closer, closerRegion(t.box, frameAspect_, networkAspect_), t.id, false);
      } else {
        add(LookKind::Track, t.region, t.id, false);
        plan_.looks[plan_.count - 1].candidate = !t.confirmed;
      }
    }
  }
  if (trackCount_ > 0) nextTurn_ = (nextTurn_ + 1) % trackCount_;
  // The detector runs once per analysed frame at most: on the whole frame when
  // it is looked at, else on the next tile.
  if (!detectWhole && plan_.count < kMaxRegionRuns && trackCount_ < kMaxTracks) {
    add(LookKind::Search, searchTile(nextTile_, frameAspect_, networkAspect_), nextTile_, true);
    nextTile_ = (nextTile_ + 1) % kSearchTiles;
  }
  return plan_;
}

// Whether the track's next look is the closer one: its own look saw it in the
// last analysed frame (so that output stands in the mask meanwhile), its people
// hardly moved then, and it is not looking again at the height that saw its
// people. Every other analysed frame, then.
bool RegionTracker::closerDue(const Track& t, const Held* held) const {
  if (!held || !held->ownLook || held->frame + 1 != updates_) return false;
  if (!hardlyMoved(t.lastBox, t.box, frameAspect_)) return false;
  return mayLookCloser(t);
}

// Whether closer looks are for this track at all: it has a region of its own, it
// has not given them up, and the closer region is clearly smaller.
bool RegionTracker::mayLookCloser(const Track& t) const {
  if (t.closerOff || t.region.isWholeFrame()) return false;
  const RegionRect closer = closerRegion(t.box, frameAspect_, networkAspect_);
  return !closer.isWholeFrame() && closer.height() < 0.9f * t.region.height();
}

// ------------------------------------------------------------ the tracks' outputs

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

// ------------------------------------------------------------ assembling the mask

void RegionTracker::assemble(const RegionPlan& plan, const float* const* outputs, int32_t ow, int32_t oh,
                             const FoundPeople& found, float* frame, int32_t fw, int32_t fh) {
  const Looks looks{plan, outputs, ow, oh};
  composeUntrackedLooks(plan, outputs, ow, oh, frame, fw, fh);
  sightings_.found = found;
  keepConfirmed(looks, frame, fw, fh);
  sightings_.trackCount = trackCount_;
  if (trackCount_ == 0) return;
  // The tracks decide inside their regions; a track that took its turn off shows
  // its last output.
  tracked_.begin(fw, fh);
  for (int32_t t = 0; t < trackCount_; ++t) {
    sightings_.tracks[t] = Sighting{};
    showTrack(looks, tracks_[t], &sightings_.tracks[t]);
  }
  tracked_.pasteInto(frame);
}

// The whole-frame look's people where someone confirms them: a track (its people's
// box; a close-up's track, whose region is the whole frame, all of it, so that its
// mask stays the network's bit for bit) or a person the detector found (their
// body region). A floor or a lamp the network takes for a person prints nothing.
void RegionTracker::keepConfirmed(const Looks& looks, float* frame, int32_t fw, int32_t fh) {
  bool whole = false;
  for (int32_t i = 0; i < looks.plan.count; ++i) whole = whole || looks.plan.looks[i].kind == LookKind::WholeFrame;
  if (!whole) return;
  RegionRect confirmed[kMaxCandidates + FoundPeople::kMaxFound];
  int32_t n = 0;
  for (int32_t t = 0; t < trackCount_; ++t) {
    if (tracks_[t].confirmed) confirmed[n++] = tracks_[t].region.isWholeFrame() ? tracks_[t].region : tracks_[t].box;
  }
  const FoundPeople& found = sightings_.found;
  for (int32_t k = 0; k < found.count; ++k) {
    const FoundPerson& p = found.people[k];
    if (!(p.score >= kConfirmScore)) continue;
    // A close-up (their region would be the whole frame) has the whole frame.
    const bool closeUp = regionAround(p.box, frameAspect_, networkAspect_).isWholeFrame();
    confirmed[n++] = closeUp ? RegionRect{} : p.region;
  }
  keepConfirmedAreas(frame, fw, fh, confirmed, n, &labels_, &stack_, &tracked_.scratch());
}

// What the track's looks saw in this frame, and the outputs shown for it: its
// own look's (or the last one's) and its closer look's.
void RegionTracker::showTrack(const Looks& looks, const Track& track, Sighting* seen) {
  Shown own;
  for (int32_t i = 0; i < looks.plan.count; ++i) {
    const Look& look = looks.plan.looks[i];
    if (look.kind == LookKind::Track && look.id == track.id) own = Shown{looks.outputs[i], look.rect};
  }
  seen->ownLook = own.out != nullptr;
  seen->looked = own.rect;
  if (!track.confirmed) {
    // A candidate shows nothing: what its look found decides in update().
    seen->candidateSees = own.out && personBox(own.out, looks.ow, looks.oh, own.rect, &seen->candidateBox);
    return;
  }
  Shown wider = widerOutput(looks, track, own);
  Shown closer;
  if (!track.region.isWholeFrame()) closer = closerOutput(looks, track, seen->ownLook, &wider, &seen->missedCloser);
  for (const Shown* shown : {&wider, &closer}) {
    if (shown->out) tracked_.add(shown->out, looks.ow, looks.oh, shown->rect);
  }
}

// The output the track's wider look shows: this frame's own look's, which is held
// for the frames that follow; the last analysed frame's when it took its turn off
// (its closer look ran instead).
RegionTracker::Shown RegionTracker::widerOutput(const Looks& looks, const Track& track, const Shown& own) {
  const size_t n = static_cast<size_t>(looks.ow) * static_cast<size_t>(looks.oh);
  Held* held = heldFor(track.id);
  const bool heldFresh = held && held->frame + 1 == updates_ && held->output.size() == n;
  if (own.out) {
    held = claimHeld(track.id);
    if (held) {
      // Where closer looks take turns with this one, where it saw the person.
      RegionRect box;
      const bool sees = mayLookCloser(track) && personBox(own.out, looks.ow, looks.oh, own.rect, &box);
      held->still = sees && held->sees && held->frame + 2 == updates_ && hardlyMoved(held->box, box, frameAspect_);
      held->box = box;
      held->sees = sees;
      held->rect = own.rect;
      held->frame = updates_;
      held->ownLook = true;
      held->output.resize(n);
      std::memcpy(held->output.data(), own.out, n * sizeof(float));
    }
    return own;
  }
  // Only the last analysed frame's output, and only while the track has a region
  // of its own: once the whole frame is its region (the performer came close, or
  // the frame's look took them in), the whole-frame look is theirs, and an older
  // output would hold the print where they no longer are.
  if (heldFresh && !track.region.isWholeFrame()) return Shown{held->output.data(), held->rect};
  return own;
}

// The track's closer output for this frame, and whether its wider output `*wider`
// (this frame's own look's, `ownNow`, or the last analysed frame's) stands beside
// it. Each output a frame old stands beside the other only while the look that
// gave this frame's saw the performer hardly moved since its previous turn two
// analysed frames ago: on the move either would trail behind them. A closer look
// in this frame that saw nobody shows nothing of the track (`*missed`). Without a
// closer look in this frame, the last analysed frame's closer output.
RegionTracker::Shown RegionTracker::closerOutput(const Looks& looks, const Track& track, bool ownNow, Shown* wider,
                                                 bool* missed) {
  const size_t n = static_cast<size_t>(looks.ow) * static_cast<size_t>(looks.oh);
  Held* held = heldFor(track.id);
  Shown now;
  for (int32_t i = 0; i < looks.plan.count; ++i) {
    const Look& look = looks.plan.looks[i];
    if (look.kind == LookKind::Closer && look.id == track.id) now = Shown{looks.outputs[i], look.rect};
  }
  if (now.out) {
    RegionRect box;
    const bool sees = personBox(now.out, looks.ow, looks.oh, now.rect, &box);
    bool still = false;
    if (held) {
      still = sees && held->closerSees && held->closerFrame + 2 == updates_ &&
              hardlyMoved(held->closerBox, box, frameAspect_);
      held->closerRect = now.rect;
      held->closerFrame = updates_;
      held->closerBox = box;
      held->closerSees = sees;
      held->closerOutput.resize(n);
      std::memcpy(held->closerOutput.data(), now.out, n * sizeof(float));
    }
    *missed = !sees;
    if (!still) wider->out = nullptr;
    return sees ? now : Shown{};
  }
  if (!held || held->closerFrame + 1 != updates_ || held->closerOutput.size() != n) return Shown{};
  if (ownNow && !held->still) return Shown{};
  return Shown{held->closerOutput.data(), held->closerRect};
}

// ------------------------------------------------------------ people in a mask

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

// The box of the largest person in a look's output (ow x oh, the picture of
// `rect`), in frame uv; false when it shows nobody.
bool RegionTracker::personBox(const float* out, int32_t ow, int32_t oh, const RegionRect& rect, RegionRect* box) {
  Blob b;
  if (findBlobs(out, ow, oh, kPersonLevel, rect, &b, 1) == 0) return false;
  *box = b.box;
  return true;
}

// ------------------------------------------------------------ following the people

void RegionTracker::update(const float* frame, int32_t fw, int32_t fh) {
  if (fw <= 0 || fh <= 0) return;
  seeded_ = true;
  lost_ = false;
  ++updates_;
  const int32_t blobCount = findBlobs(frame, fw, fh, kPersonLevel, RegionRect{}, blobs_, kMaxCandidates);
  bool claimed[kMaxCandidates] = {};
  // The sightings are of the tracks as assemble() found them, which are these.
  const bool sighted = sightings_.trackCount == trackCount_;
  int32_t kept = 0;
  for (int32_t t = 0; t < trackCount_; ++t) {
    Track track = tracks_[t];
    const Sighting seen = sighted ? sightings_.tracks[t] : Sighting{};
    if (!track.confirmed) {
      if (followCandidate(track, seen, tracks_[t].region)) tracks_[kept++] = track;
      continue;
    }
    const bool found = claimPeople(blobCount, claimed, &track);
    track.lastBox = tracks_[t].box;
    if (followTrack(track, seen, found, tracks_[t].region)) tracks_[kept++] = track;
  }
  trackCount_ = kept;
  takeNewcomers(blobCount, claimed);
  settleRegions();
  releaseGoneOutputs();
  sightings_ = Sightings{};  // used up
}

// The track takes the people whose centres lie in its region and no other track
// took before it; false when there are none.
bool RegionTracker::claimPeople(int32_t blobCount, bool* claimed, Track* track) const {
  bool found = false;
  for (int32_t b = 0; b < blobCount; ++b) {
    const RegionRect& box = blobs_[b].box;
    if (claimed[b] || !holdsCentre(track->region, box)) continue;
    claimed[b] = true;
    track->box = found ? unite(track->box, box) : box;
    found = true;
  }
  return found;
}

// The track after this frame's mask: true when it stays. `lastRegion` is where it
// was looked at.
bool RegionTracker::followTrack(Track& track, const Sighting& seen, bool found, const RegionRect& lastRegion) {
  const bool closerMissedThem = seen.missedCloser && !found;
  if (closerMissedThem) {
    // Its own look decides in the next frame, and it looks no closer again: a
    // performer only the wider look sees drops out of the print once at most.
    track.closerOff = true;
    return true;
  }
  if (!found) {
    lost_ = true;
    return false;
  }
  track.region = steadyRegion(lastRegion, track.box, frameAspect_, networkAspect_);
  return true;
}

// A candidate: kept while its own looks find its people, confirmed after
// kCandidateLooks of them in a row, dropped at the first that does not (quietly:
// nobody printed was lost).
bool RegionTracker::followCandidate(Track& track, const Sighting& seen, const RegionRect& lastRegion) {
  if (!seen.ownLook) return true;
  if (!seen.candidateSees) return false;
  track.lastBox = track.box;
  track.box = seen.candidateBox;
  track.confirmed = ++track.candidateLooks >= kCandidateLooks;
  track.region = steadyRegion(lastRegion, track.box, frameAspect_, networkAspect_);
  return true;
}

// People the detector found whom no track follows get tracks: of the people of
// the mask in their body region, or, where the mask shows nobody (a far performer
// only a tile saw), of the box the detection gives. The mask's people nobody
// found start no track.
void RegionTracker::takeNewcomers(int32_t blobCount, bool* claimed) {
  const FoundPeople& found = sightings_.found;
  for (int32_t k = 0; k < found.count; ++k) {
    const FoundPerson& p = found.people[k];
    int32_t known = -1;
    for (int32_t t = 0; t < trackCount_ && known < 0; ++t) {
      if (overlap(p.box, tracks_[t].box) || holdsCentre(tracks_[t].region, p.box)) known = t;
    }
    if (known >= 0) {
      // A performer come closer than their region, which cuts them: the region
      // takes in the body the detector saw.
      Track& t = tracks_[known];
      if (p.box.height() > kGrownDetection * t.box.height()) {
        t.box = unite(t.box, p.box);
        t.region = regionAround(t.box, frameAspect_, networkAspect_);
      }
      continue;
    }
    RegionRect box = p.box;
    bool fromMask = false;
    for (int32_t b = 0; b < blobCount; ++b) {
      if (claimed[b] || !holdsCentre(p.region, blobs_[b].box)) continue;
      claimed[b] = true;
      box = fromMask ? unite(box, blobs_[b].box) : blobs_[b].box;
      fromMask = true;
    }
    addTrack(nextId_++, box, p.score >= kConfirmScore);
  }
}

// Outputs of tracks that are gone are let go.
void RegionTracker::releaseGoneOutputs() {
  for (Held& h : held_) {
    bool live = false;
    for (int32_t t = 0; t < trackCount_; ++t) live = live || tracks_[t].id == h.id;
    if (!live) h.id = -1;
  }
}

// ------------------------------------------------------------ tracks together

void RegionTracker::addTrack(int32_t id, const RegionRect& box, bool confirmed) {
  if (trackCount_ == kMaxCandidates) settleRegions();
  Track& t = tracks_[trackCount_++];
  t = Track{};
  t.id = id;
  t.confirmed = confirmed;
  t.box = box;
  t.lastBox = box;
  t.region = regionAround(box, frameAspect_, networkAspect_);
}

void RegionTracker::mergeTracks(int32_t keep, int32_t drop) {
  Track& k = tracks_[keep];
  k.id = std::min(k.id, tracks_[drop].id);
  k.confirmed = k.confirmed || tracks_[drop].confirmed;
  k.box = unite(k.box, tracks_[drop].box);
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

}  // namespace fx
