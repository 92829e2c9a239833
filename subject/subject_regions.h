// Where the analysis looks, and how what it saw goes back into the frame.
//
// The segmentation network is made for a person near the camera. A performer on a
// stage fills a third of the frame's height or less, a few dozen pixels of the
// 256 x 144 analysis frame, and at a sixth the network sees nobody. So the analysis
// follows the performers:
//
// - Every analysed frame is a plan of at most kMaxRegionRuns looks, each one
//   network run on the analysis frame: the whole frame, a tracked performer's
//   region, or a search tile.
// - A look at a region sees it at the network's full resolution (the reduction
//   pass draws that part of the input into the analysis frame). Its output goes
//   back into a frame-sized mask: inside a tracked region the tracked looks decide
//   (the largest of them where regions touch), elsewhere the largest of the
//   whole-frame look and the search tile, and zero where nothing looked.
// - From that mask the tracker finds the people (4-connected areas >= 0.5) and
//   keeps a track for each, or one for several standing close together: its
//   region is the people's box with a margin for movement, at the network's
//   aspect, at least a quarter of the frame's height (four times zoom at most),
//   centred on them; moved inside the frame, except that at the left and right it
//   may reach past the frame's edge by up to kRegionOverhang of its width (the
//   reduction pass draws black there), so a performer near the side still stands
//   near the middle of the network's picture, as the network sees people best; a
//   region that would be 90 % of the frame or more is the whole frame. A track
//   keeps its region while its people stay well inside it, near its middle (half
//   the margin from where a new region would be) and its size still fits, so a
//   performer standing still is looked at through the same region frame after
//   frame, and one on the move through a region that moves with them (the
//   network loses people near the side of its picture long before they leave
//   it).
// - Two tracks are merged when their regions overlap and the merged region is at
//   most a fifth taller than either (people standing close together: one look
//   sees each of them as well as their own would). Past kMaxTracks the pair
//   whose merged region is smallest is merged until kMaxTracks remain: a larger
//   region, so a coarser look, but nobody is dropped.
// - A performer who fills the frame gives a whole-frame region: the plan is then
//   the whole frame alone, as before regions existed, and its output is the mask
//   bit for bit. The first analysed frame is the whole frame alone too.
// - Searching: while fewer than kMaxTracks tracks exist, a run left over in the
//   plan looks at one search tile, the next each time. The network finds a
//   person who fills half its picture, and not one who fills a third, so there
//   are two sizes of tile, each a grid whose rows overlap by half: tiles of a
//   third of the frame's height (zoomed three times), in which a performer of
//   up to a sixth stands wholly and fills at least half, and every fourth of
//   the first tiles of the round a tile of two thirds (zoomed one and a half
//   times; six of the kSearchTiles) for performers of up to a third, who would
//   fill a small tile or be cut by it and fill a third of the whole frame. The
//   network answers a small person a quarter of its picture's width off its
//   middle faintly, if at all, so the small tiles stand in seven columns, one
//   of them centre stage (a third of a tile's width apart in a 16:9 frame):
//   every place across the stage is within a sixth of a tile's width of some
//   tile's middle, but for the outer ninth of the frame's width at each side
//   (16:9), where the outermost tile is as near as a tile inside the frame can
//   be. Where the whole frame or a tile answers faintly (kSeedLevel, below the
//   half that counts as a person), a track is started all the same: its region
//   looks closer the next frame and keeps the person or drops the track (and
//   the place is not started from again for kSearchTiles analysed frames, so
//   that a faint shape nobody confirms does not take the search's runs). A
//   whole-frame look is in the plan while nobody is tracked, after a track lost
//   its person, and every kWholeEvery analysed frames.
// - A track whose region has nobody in it in the new mask is dropped at once, so
//   a performer who walks off leaves no print behind. A track that had its person
//   and lost them brings a whole-frame look.
// - Except where the region had just grown: the network sees some people only as
//   a close-up (head and body filling its picture) and loses them when a region
//   takes them in whole at a third of its height or so. A track whose region grew
//   and saw nobody looks once more at the height that last saw them, and from
//   then on its regions are no taller (capped), placed from the top of its people
//   down (the head and shoulders are what the network knows), so a far performer
//   it cannot see whole is printed by the part it can, rather than dropped and
//   found again; the frame of the miss shows the track's last output. The cap
//   goes when the whole-frame look itself sees a person in the track's box (the
//   performer came close). If the look at the old height sees nobody either, the
//   track is dropped: one analysed frame later than without the retry.
// - With kMaxTracks tracks and a whole-frame look due, one track takes the turn
//   off (round robin) and keeps its last output in the mask.
// - Looking closer: the margin that keeps a performer inside their region as they
//   move leaves them two thirds of the network's picture, and the network draws
//   a small person best when they fill nearly all of its height. So every other
//   analysed frame a tracked performer standing still in a region of their own
//   is looked at through a closer region instead (their box filling kCloserFill
//   of its height, at the network's aspect): the same number of runs, and the
//   search keeps its pace. The track's mask is the larger of its two last
//   outputs, so the closer look adds what the wider one missed and cannot cut
//   off what it saw; the one a frame old stands beside this frame's only while
//   the look that gave this frame's saw the performer hardly moved since its
//   own previous turn. On the move the region's own look decides every frame
//   (either output shown a frame late would trail behind them). A closer look
//   that sees nobody shows nothing for its track in that frame (a performer who
//   walked off leaves no print) and leaves the track to its own look in the
//   next, which keeps or drops it; that track looks no closer again, so a
//   performer only the wider look sees drops out of the print once at most. A
//   closer region may zoom six times (a region four), so that a performer of a
//   sixth of the frame's height fills it too. Not for a track whose region is
//   the whole frame, nor for the look that goes back to the height that saw its
//   people, nor where the closer region would be hardly smaller than the
//   track's own.
//
// So a performer of a sixth to a third of the frame's height on an empty stage is
// looked at by a tile they fill at least half of within kSearchTiles analysed
// frames and by a region of its own the frame after (all of them a frame or two
// later when the tile saw only part of them); with one performer tracked the
// search shares its run with the regular whole-frame look and takes at most
// kSearchTiles * kWholeEvery / (kWholeEvery - 1) analysed frames, rounded up.
// With kMaxTracks tracks nothing searches: a further performer is found by the
// whole-frame look if it can see them, else once a track is free. Inside a
// tracked region only that region's look counts, so someone who walks into it is
// found by it (zoomed as much) or not.
//
// Pure arithmetic on rectangles and float masks: no GL, no threads. Masks are rows
// top-down; rectangles are in frame uv (0..1 across the used input, x right, y up,
// as SubjectInfo's box). Nothing is allocated per analysed frame once the sizes
// have been seen.
#pragma once
#include <cstdint>

#include "nn/page_block.h"

namespace fx {

struct RegionRect {
  float x0 = 0.0f, y0 = 0.0f, x1 = 1.0f, y1 = 1.0f;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  bool isWholeFrame() const { return x0 <= 0.0f && y0 <= 0.0f && x1 >= 1.0f && y1 >= 1.0f; }
};

// Closer: a tracked performer through a region closer than their track's own.
enum class LookKind : int32_t { WholeFrame, Track, Search, Closer };

struct Look {
  LookKind kind = LookKind::WholeFrame;
  RegionRect rect;
  int32_t id = -1;  // the track's id for Track and Closer, the tile's index for Search
};

// Network runs per analysed frame, at most.
constexpr int32_t kMaxRegionRuns = 2;

struct RegionPlan {
  int32_t count = 0;
  Look looks[kMaxRegionRuns];
};

// The whole frame alone: the plan before anything has been seen.
inline RegionPlan wholeFramePlan() {
  RegionPlan plan;
  plan.count = 1;
  return plan;
}

// The region to look at for people whose box is `box`: the margin, the network's
// aspect (`networkAspect`, its input's width / height in pixels) in a frame of
// `frameAspect` (width / height), the smallest size, inside the frame (but for
// the overhang at the sides), or the whole frame.
RegionRect regionAround(const RegionRect& box, float frameAspect, float networkAspect);

// The share of a region's width that may lie past the frame's left or right edge.
constexpr float kRegionOverhang = 0.25f;

// The closer look's region for people whose box is `box`: as regionAround(), with
// the box filling kCloserFill of its height (or of its width, for people wider
// than the network's aspect), and at least a sixth of the frame's height.
constexpr float kCloserFill = 0.9f;
RegionRect closerRegion(const RegionRect& box, float frameAspect, float networkAspect);

// Search tile `index` (taken modulo kSearchTiles), at the network's aspect.
RegionRect searchTile(int32_t index, float frameAspect, float networkAspect);

// A look's output (ow x oh) into the frame mask (fw x fh): every frame pixel whose
// centre lies in `rect` takes the output's mean over the area the pixel covers (at
// least one output pixel wide, so an enlargement is bilinear), combined by max with
// what the mask holds when `combineMax`, written over it otherwise. Pixels outside
// `rect` are left alone. A whole-frame rectangle with an output of the mask's size
// copies the output bit for bit.
void mapLookOutput(const float* out, int32_t ow, int32_t oh, const RegionRect& rect, float* frame, int32_t fw,
                   int32_t fh, bool combineMax);

class RegionTracker {
 public:
  static constexpr int32_t kMaxTracks = 2;
  static constexpr int32_t kWholeEvery = 8;  // analysed frames between whole-frame looks
  static constexpr int32_t kSearchColumns = 7, kSearchRows = 5;          // tiles of a third
  static constexpr int32_t kWideSearchColumns = 3, kWideSearchRows = 2;  // tiles of two thirds
  static constexpr int32_t kSearchTiles = kSearchColumns * kSearchRows + kWideSearchColumns * kWideSearchRows;

  struct Track {
    int32_t id = 0;
    RegionRect box;     // the people's box in the last mask
    RegionRect region;  // where the next look goes
    bool confirmed = false;  // a look has seen its people at more than a faint answer
    // The last region that saw its people (its own, or the search tile that
    // found them); regions no taller than capHeight (none while 0), set when a
    // taller one lost them.
    RegionRect seen;
    bool hasSeen = false;
    float capHeight = 0.0f;
    bool retried = false;  // this look goes back to the height that saw them
    // What the last analysed frame did for this track (set by assemble()).
    RegionRect looked;
    bool lookedNow = false;
    bool wholeSees = false;    // the whole-frame look saw a person in its box
    bool missedGrown = false;  // its look, grown past `seen`, had nobody in it
    bool fromTile = false;     // found by the search tile in this analysed frame
    RegionRect lastBox;          // the box before the last update
    bool missedCloser = false;   // its closer look had nobody in it
    bool closerOff = false;      // no more closer looks (one missed its people)
  };

  // Forgets every track and starts again with a whole-frame look: at the start,
  // and when the frame's or the network's aspect changes.
  void reset(float frameAspect, float networkAspect);

  // The looks of the next analysed frame. Call once per analysed frame.
  const RegionPlan& plan();

  // The frame mask (fw x fh, rows top-down) from the outputs of the looks of
  // `plan` (`outputs[i]` for look i, each ow x oh, rows top-down): the plan the
  // frame was drawn with, which may be older than the newest one. Remembers the
  // tracks' outputs for the frames they take a turn off.
  void assemble(const RegionPlan& plan, const float* const* outputs, int32_t ow, int32_t oh, float* frame,
                int32_t fw, int32_t fh);

  // Follows the people into the assembled mask: tracks keep their people, lose
  // them, or are merged; newcomers get tracks.
  void update(const float* frame, int32_t fw, int32_t fh);

  int32_t trackCount() const { return trackCount_; }
  const Track& track(int32_t i) const { return tracks_[i]; }

 private:
  // At most this many people are told apart in one mask (the largest ones);
  // settleRegions() brings them down to kMaxTracks.
  static constexpr int32_t kMaxCandidates = 16;
  struct Held {  // a track's last output and where it was looked at
    int32_t id = -1;
    RegionRect rect;
    int32_t frame = 0;  // updates_ when it was looked at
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
  struct Blob {
    int32_t count = 0;
    RegionRect box;
  };
  int32_t findBlobs(const float* m, int32_t w, int32_t h, float level, const RegionRect& rect, Blob* out,
                    int32_t capacity);
  void addTrack(int32_t id, const RegionRect& box, bool confirmed);
  bool closeTogether(const Track& a, const Track& b) const;
  void mergeTracks(int32_t keep, int32_t drop);
  void settleRegions();
  Held* heldFor(int32_t id);
  Held* claimHeld(int32_t id);
  bool closerDue(const Track& t, const Held* held) const;
  bool mayLookCloser(const Track& t) const;
  const float* closerOutputFor(const RegionPlan& plan, const float* const* outputs, int32_t ow, int32_t oh,
                               Track& track, bool outNow, const float** out, RegionRect* rect);
  bool personBox(const float* out, int32_t ow, int32_t oh, const RegionRect& rect, RegionRect* box);

  float frameAspect_ = 16.0f / 9.0f;
  float networkAspect_ = 16.0f / 9.0f;
  bool seeded_ = false;       // a mask has been seen since the reset
  bool lost_ = false;         // the last update dropped a track
  int32_t sinceWhole_ = 0;    // analysed frames since the last whole-frame look
  int32_t nextTile_ = 0;
  int32_t nextTurn_ = 0;      // round robin of the tracks when the runs are short
  int32_t nextId_ = 1;
  int32_t trackCount_ = 0;
  Track tracks_[kMaxCandidates];
  Held held_[kMaxTracks];
  Blob blobs_[kMaxCandidates];
  Blob seeds_[kMaxCandidates];  // faint people in the last frame's whole-frame and search looks
  int32_t seedCount_ = 0;
  RegionRect searchLooked_;  // the last analysed frame's search tile, if it had one
  bool searchLookedNow_ = false;
  struct Rejected {  // a faint answer its own look did not confirm, ignored until `until`
    RegionRect box;
    int32_t until = 0;
  };
  Rejected rejected_[kMaxCandidates];
  int32_t rejectedCount_ = 0;
  int32_t updates_ = 0;
  RegionPlan plan_;
  // The buffers take whole pages, which go back to the system when the worker
  // that owns the tracker leaves (a heap would keep them for the process).
  nn::PageVector<float> searchOutput_;  // the last search tile's output
  nn::PageVector<float> trackMask_;
  nn::PageVector<uint8_t> covered_;
  nn::PageVector<int32_t> labels_;
  nn::PageVector<int32_t> stack_;
};

}  // namespace fx
