#include "subject/region_tracker.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "subject/connected_areas.h"

namespace fx {
namespace {

constexpr float kPersonLevel = 0.5f;  // what counts as a person in an output or the mask
constexpr float kSeedLevel = 0.3f;    // a faint person, worth a closer look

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
  rejectedCount_ = 0;
  for (Held& h : held_) h.id = -1;
  plan_.count = 0;
}

RegionTracker::Memory RegionTracker::leave() {
  for (Held& h : held_) h.id = -1;
  rejectedCount_ = 0;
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

// Whether the track's next look is the closer one: its own look saw it in the
// last analysed frame (so that output stands in the mask meanwhile), its people
// hardly moved then, and it is not looking again at the height that saw its
// people. Every other analysed frame, then.
bool RegionTracker::closerDue(const Track& t, const Held* held) const {
  if (!held || !held->ownLook || held->frame + 1 != updates_) return false;
  if (!t.confirmed || t.retried || !hardlyMoved(t.lastBox, t.box, frameAspect_)) return false;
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
                             float* frame, int32_t fw, int32_t fh) {
  const Looks looks{plan, outputs, ow, oh};
  composeUntrackedLooks(plan, outputs, ow, oh, frame, fw, fh, &tracked_.scratch());
  noteSearchAndSeeds(looks);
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

// Where the whole frame or a tile saw someone faintly: the network's answer for a
// person small in its picture is often well below one half. And the tile's output,
// for a newcomer it finds.
void RegionTracker::noteSearchAndSeeds(const Looks& looks) {
  Sightings& s = sightings_;
  s.seedCount = 0;
  s.searched = false;
  for (int32_t i = 0; i < looks.plan.count; ++i) {
    const Look& look = looks.plan.looks[i];
    if (look.kind == LookKind::Search) {
      s.searchTile = look.rect;
      s.searched = true;
      searchOutput_.resize(static_cast<size_t>(looks.ow) * static_cast<size_t>(looks.oh));
      std::memcpy(searchOutput_.data(), looks.outputs[i], searchOutput_.size() * sizeof(float));
    }
    if (look.kind == LookKind::Track || look.kind == LookKind::Closer) continue;
    s.seedCount += findBlobs(looks.outputs[i], looks.ow, looks.oh, kSeedLevel, look.rect, s.seeds + s.seedCount,
                             kMaxCandidates - s.seedCount);
  }
}

// What the track's looks saw in this frame, and the outputs shown for it: its
// own look's (or the last one's) and its closer look's.
void RegionTracker::showTrack(const Looks& looks, const Track& track, Sighting* seen) {
  Shown own;
  bool wholeSees = false;
  for (int32_t i = 0; i < looks.plan.count; ++i) {
    const Look& look = looks.plan.looks[i];
    if (look.kind == LookKind::Track && look.id == track.id) own = Shown{looks.outputs[i], look.rect};
    if (look.kind == LookKind::WholeFrame && track.capHeight > 0.0f && !wholeSees) {
      wholeSees = anyAtLeast(looks.outputs[i], looks.ow, looks.oh, track.box, kPersonLevel);
    }
  }
  seen->ownLook = own.out != nullptr;
  seen->looked = own.rect;
  seen->wholeSees = wholeSees;
  Blob anyone;
  seen->missedGrown = own.out && grownPastSeen(track, own.rect) &&
                      findBlobs(own.out, looks.ow, looks.oh, kPersonLevel, own.rect, &anyone, 1) == 0;
  Shown wider = widerOutput(looks, track, own, seen->missedGrown);
  Shown closer;
  if (!track.region.isWholeFrame()) {
    closer = closerOutput(looks, track, seen->ownLook && !seen->missedGrown, &wider, &seen->missedCloser);
  }
  for (const Shown* shown : {&wider, &closer}) {
    if (shown->out) tracked_.add(shown->out, looks.ow, looks.oh, shown->rect);
  }
}

// A region grown past the height that saw its people: the network sees some
// people only as a close-up, and loses them when a region takes them in whole.
bool RegionTracker::grownPastSeen(const Track& track, const RegionRect& looked) const {
  return track.confirmed && track.hasSeen && !track.retried && looked.height() > 1.05f * track.seen.height();
}

// The output the track's wider look shows: this frame's own look's, which is held
// for the frames that follow; the last analysed frame's when its own look grew and
// saw nobody (it looks again at the height that saw them) or when it took its turn
// off.
RegionTracker::Shown RegionTracker::widerOutput(const Looks& looks, const Track& track, const Shown& own,
                                                bool missedGrown) {
  const size_t n = static_cast<size_t>(looks.ow) * static_cast<size_t>(looks.oh);
  Held* held = heldFor(track.id);
  const bool heldFresh = held && held->frame + 1 == updates_ && held->output.size() == n;
  if (missedGrown) return heldFresh ? Shown{held->output.data(), held->rect} : Shown{};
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
  forgetOldRejections();
  const int32_t blobCount = findBlobs(frame, fw, fh, kPersonLevel, RegionRect{}, blobs_, kMaxCandidates);
  bool claimed[kMaxCandidates] = {};
  // The sightings are of the tracks as assemble() found them, which are these.
  const bool sighted = sightings_.trackCount == trackCount_;
  int32_t kept = 0;
  for (int32_t t = 0; t < trackCount_; ++t) {
    Track track = tracks_[t];
    const bool found = claimPeople(blobCount, claimed, &track);
    track.lastBox = tracks_[t].box;
    const Sighting seen = sighted ? sightings_.tracks[t] : Sighting{};
    if (followTrack(track, seen, found, tracks_[t].region)) tracks_[kept++] = track;
  }
  trackCount_ = kept;
  takeNewcomers(blobCount, claimed);
  takeSeeds();
  settleRegions();
  releaseGoneOutputs();
  handTileOutputs();
  sightings_ = Sightings{};  // used up
}

void RegionTracker::forgetOldRejections() {
  int32_t stillRejected = 0;
  for (int32_t k = 0; k < rejectedCount_; ++k) {
    if (rejected_[k].until > updates_) rejected_[stillRejected++] = rejected_[k];
  }
  rejectedCount_ = stillRejected;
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
  if (seen.missedGrown) {
    // The region grew and lost them: once more at the height that saw them, and
    // no taller from then on.
    track.capHeight = track.seen.height();
    track.retried = true;
    track.region = cappedRegion(track.box, track.capHeight, frameAspect_, networkAspect_);
    return true;
  }
  if (!found) {
    if (track.confirmed) {
      lost_ = true;
    } else if (rejectedCount_ < kMaxCandidates) {
      // A faint answer its own look did not confirm: not started again for a
      // while, so that it does not take the search's runs.
      rejected_[rejectedCount_++] = Rejected{track.box, updates_ + kSearchTiles};
    }
    return false;
  }
  track.confirmed = true;
  track.retried = false;
  if (seen.ownLook) {
    track.seen = seen.looked;
    track.hasSeen = true;
  }
  if (seen.wholeSees) track.capHeight = 0.0f;  // come close: the whole frame sees them
  track.region = steadyRegion(lastRegion, track.box, track.capHeight, frameAspect_, networkAspect_);
  return true;
}

// People nobody follows get tracks; the search tile's height saw those it holds.
void RegionTracker::takeNewcomers(int32_t blobCount, const bool* claimed) {
  for (int32_t b = 0; b < blobCount; ++b) {
    if (claimed[b]) continue;
    const RegionRect box = blobs_[b].box;
    addTrack(nextId_++, box, true);
    if (sightings_.searched && holdsCentre(sightings_.searchTile, box)) {
      Track& fresh = tracks_[trackCount_ - 1];
      fresh.seen = sightings_.searchTile;
      fresh.hasSeen = true;
      fresh.foundByTile = true;
    }
  }
}

// Faint people the whole frame or a tile saw where nobody is followed: a region
// of their own looks at them closer, and keeps them or lets them go.
void RegionTracker::takeSeeds() {
  for (int32_t k = 0; k < sightings_.seedCount; ++k) {
    const RegionRect& seed = sightings_.seeds[k].box;
    bool known = false;
    for (int32_t t = 0; t < trackCount_ && !known; ++t) {
      known = overlap(seed, tracks_[t].box) || holdsCentre(tracks_[t].region, seed);
    }
    for (int32_t r = 0; r < rejectedCount_ && !known; ++r) known = overlap(seed, rejected_[r].box);
    if (!known) addTrack(nextId_++, seed, false);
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

// A track the search tile found keeps the tile's output as its last one, for a
// first look of its own that misses them.
void RegionTracker::handTileOutputs() {
  for (int32_t t = 0; t < trackCount_; ++t) {
    Track& track = tracks_[t];
    if (!track.foundByTile) continue;
    track.foundByTile = false;
    if (searchOutput_.empty()) continue;
    Held* held = claimHeld(track.id);
    if (!held) continue;
    held->rect = sightings_.searchTile;
    held->frame = updates_ - 1;  // as if looked at in this analysed frame
    held->ownLook = false;
    held->output.resize(searchOutput_.size());
    std::memcpy(held->output.data(), searchOutput_.data(), searchOutput_.size() * sizeof(float));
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

}  // namespace fx
