// The region tracker: follows the people from one analysed frame's mask to the
// next and plans where the next frame is looked at (subject/subject_regions.h
// says what it does and why).
//
// In:  per analysed frame, the plan it was captured with, the network's output
//      for each look and the people the detector found in it (assemble()), then
//      the frame mask assemble() made (update()).
// Out: the frame mask (assemble()), the tracks, and the next frame's plan (plan()).
// Rules: plan() once per analysed frame; assemble() and then update() for each
//      analysed frame. assemble() hands update() one record of what the looks saw
//      (Sightings); a track's own state changes only in update(). Nothing is
//      allocated per analysed frame once the sizes have been seen.
#pragma once
#include <cstdint>

#include "nn/page_block.h"
#include "subject/look_compose.h"
#include "subject/person_finder.h"
#include "subject/region_geometry.h"
#include "subject/region_plan.h"

namespace fx {

class RegionTracker {
 public:
  static constexpr int32_t kMaxTracks = 2;
  static constexpr int32_t kCandidateLooks = 2;
  static constexpr int32_t kWholeEvery = 8;  // analysed frames between whole-frame looks
  static constexpr int32_t kWholeEveryAlone = 3;  // the same while nobody is tracked
  static constexpr int32_t kSearchTiles = fx::kSearchTiles;

  struct Track {
    int32_t id = 0;
    RegionRect box;      // the people's box in the last mask
    RegionRect lastBox;  // the box before the last update
    RegionRect region;   // where the next look goes
    // A detection of kConfirmScore started it, or kCandidateLooks of its own
    // looks in a row found its people: it prints, and confirms the whole frame's
    // people in its box. Until then (a candidate) it prints nothing.
    bool confirmed = false;
    int32_t candidateLooks = 0;
    bool closerOff = false;  // no more closer looks (one missed its people)
  };

  // What the tracker knows of the people it follows and the plan it draws next,
  // without the outputs it holds for them (those take whole frames): plain, fixed
  // size, so that a worker that leaves can hand it to the next one.
  struct Memory {
    float frameAspect = 16.0f / 9.0f, networkAspect = 16.0f / 9.0f;
    bool seeded = false, lost = false;
    int32_t sinceWhole = 0, nextTile = 0, nextTurn = 0, nextId = 1, updates = 0;
    int32_t trackCount = 0;
    Track tracks[kMaxTracks];
    RegionPlan plan;  // the looks of the next analysed frame
  };

  // Forgets every track and starts again with a whole-frame look: at the start,
  // when the frame's or the network's aspect changes, and on a cut (the analysed
  // frame is another picture than the last: cut_match.h).
  void reset(float frameAspect, float networkAspect);

  // Lets the held outputs go and plans the next frame as a tracker that never had
  // them would (each track through its own look, no closer one), then tells what
  // it knows: a tracker that resumes from it looks where its people were.
  Memory leave();
  void resume(const Memory& memory);

  // The looks of the next analysed frame. Call once per analysed frame.
  const RegionPlan& plan();

  // The frame mask (fw x fh, rows top-down) from the outputs of the looks of
  // `plan` (`outputs[i]` for look i, each ow x oh, rows top-down; none for a
  // search tile, which the detector alone looks at): the plan the frame was drawn
  // with, which may be older than the newest one. The whole-frame look's people
  // stand only where a track or `found` confirms them. Remembers the tracks'
  // outputs for the frames they take a turn off, and `found` for update().
  void assemble(const RegionPlan& plan, const float* const* outputs, int32_t ow, int32_t oh,
                const FoundPeople& found, float* frame, int32_t fw, int32_t fh);

  // Follows the people into the assembled mask: tracks keep their people, lose
  // them, or are merged; people the detector found whom no track follows get
  // tracks.
  void update(const float* frame, int32_t fw, int32_t fh);

  int32_t trackCount() const { return trackCount_; }
  const Track& track(int32_t i) const { return tracks_[i]; }

 private:
  // At most this many people are told apart in one mask (the largest ones);
  // settleRegions() brings them down to kMaxTracks.
  static constexpr int32_t kMaxCandidates = 16;

  struct Blob {
    int32_t count = 0;
    RegionRect box;
  };
  // One analysed frame's looks and their outputs, as assemble() is given them.
  struct Looks {
    const RegionPlan& plan;
    const float* const* outputs;
    int32_t ow, oh;
  };
  // An output to show for a track, and the rectangle it is the picture of.
  struct Shown {
    const float* out = nullptr;
    RegionRect rect;
  };
  // What one analysed frame's looks saw, from assemble() to update(); per track in
  // the order of tracks_ as assemble() found them.
  struct Sighting {
    bool ownLook = false;  // the track's own look ran, through `looked`
    RegionRect looked;
    bool missedCloser = false;  // its closer look had nobody in it
    bool candidateSees = false;  // a candidate's own look found its people: `candidateBox`
    RegionRect candidateBox;
  };
  struct Sightings {
    int32_t trackCount = 0;
    Sighting tracks[kMaxCandidates];
    FoundPeople found;  // by the detector, in this frame's whole-frame look or tile
  };
  // A track's last outputs and where they were looked at.
  struct Held {
    int32_t id = -1;
    RegionRect rect;
    int32_t frame = 0;     // updates_ when it was looked at
    bool ownLook = false;  // by the track's own look (else by the tile that found it)
    nn::PageVector<float> output;
    // The person's box in `output` (if it `sees` anyone), and whether it hardly
    // moved since the output before (`still`); the same of the last closer look.
    RegionRect box;
    bool sees = false, still = false;
    RegionRect closerRect, closerBox;
    bool closerSees = false;
    int32_t closerFrame = -1;
    nn::PageVector<float> closerOutput;
  };
  // assemble()'s steps.
  void keepConfirmed(const Looks& looks, float* frame, int32_t fw, int32_t fh);
  void showTrack(const Looks& looks, const Track& track, Sighting* seen);
  Shown widerOutput(const Looks& looks, const Track& track, const Shown& own);
  Shown closerOutput(const Looks& looks, const Track& track, bool ownNow, Shown* wider, bool* missed);
  // update()'s steps.
  bool claimPeople(int32_t blobCount, bool* claimed, Track* track) const;
  bool followTrack(Track& track, const Sighting& seen, bool found, const RegionRect& lastRegion);
  bool followCandidate(Track& track, const Sighting& seen, const RegionRect& lastRegion);
  void takeNewcomers(int32_t blobCount, bool* claimed);
  void releaseGoneOutputs();

  int32_t findBlobs(const float* m, int32_t w, int32_t h, float level, const RegionRect& rect, Blob* out,
                    int32_t capacity);
  bool personBox(const float* out, int32_t ow, int32_t oh, const RegionRect& rect, RegionRect* box);
  void addTrack(int32_t id, const RegionRect& box, bool confirmed);
  bool closeTogether(const Track& a, const Track& b) const;
  void mergeTracks(int32_t keep, int32_t drop);
  void settleRegions();
  Held* heldFor(int32_t id);
  Held* claimHeld(int32_t id);
  bool closerDue(const Track& t, const Held* held) const;
  bool mayLookCloser(const Track& t) const;

  float frameAspect_ = 16.0f / 9.0f;
  float networkAspect_ = 16.0f / 9.0f;
  bool seeded_ = false;     // a mask has been seen since the reset
  bool lost_ = false;       // the last update dropped a track
  int32_t sinceWhole_ = 0;  // analysed frames since the last whole-frame look
  int32_t nextTile_ = 0;
  int32_t nextTurn_ = 0;  // round robin of the tracks when the runs are short
  int32_t nextId_ = 1;
  int32_t trackCount_ = 0;
  Track tracks_[kMaxCandidates];
  Held held_[kMaxTracks];
  Blob blobs_[kMaxCandidates];
  Sightings sightings_;
  int32_t updates_ = 0;
  RegionPlan plan_;
  TrackedLooks tracked_;
  // The buffers take whole pages, which go back to the system when the worker
  // that owns the tracker leaves (a heap would keep them for the process).
  nn::PageVector<int32_t> labels_;
  nn::PageVector<int32_t> stack_;
};

}  // namespace fx
