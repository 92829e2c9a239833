// The person finder: the pose detector run on one look of an analysed frame, its
// people put into frame uv. A detection is what confirms a person in the frame:
// nothing is printed where nobody has been found (subject_regions.h).
//
// In:  a look's block (w x h RGBA8, rows bottom-up as read back), the rectangle of
//      the frame it is the picture of, and the frame's aspect.
// Out: the people found in it, each as a body box and the detector's body region,
//      in frame uv, added to a FoundPeople record.
// Rules: the look is resampled on the CPU into the detector's 224 x 224 picture,
//      letterboxed so the picture keeps the frame's true shape (black bars, as the
//      capture draws outside the frame); the decoding is pose_detections.h's; the
//      rotation of the body region is left out (an upright rectangle around it).
//      The runner is loaded on first use and stops between layers on the flag.
//      Nothing is allocated per call once loaded.
#pragma once
#include <atomic>
#include <cstdint>

#include "nn/runner.h"
#include "subject/pose_detections.h"
#include "subject/region_geometry.h"
#include "subject/subject_hooks.h"

namespace fx {

struct FoundPerson {
  float score = 0.0f;
  RegionRect box;     // the body: head to feet, about as wide as a standing person
  RegionRect region;  // the detector's body region (square in the picture), upright
};

// People found in one analysed frame, best first per look, at most kMaxFound.
struct FoundPeople {
  static constexpr int32_t kMaxFound = 8;
  int32_t count = 0;
  FoundPerson people[kMaxFound];
  void add(const FoundPerson& p) {
    if (count < kMaxFound) people[count++] = p;
  }
};

// Where a look's picture lies in the detector's square: content from (x0, y0), of
// size w x h, in units of the square's side (y down).
struct Letterbox {
  float x0 = 0.0f, y0 = 0.0f, w = 1.0f, h = 1.0f;
};
// The letterbox for a picture of true aspect `aspect` (width / height).
Letterbox letterboxFor(float aspect);

// A point of a look's letterboxed square (0..1, y down) in frame uv.
void squareToFrame(float x, float y, const Letterbox& box, const RegionRect& rect, float* u, float* v);

// A person in a look's picture (0..1, y down, as the detector gives it; `size` the
// side of the square body region, the same units across and down) to frame uv.
FoundPerson personInFrame(float cx, float cy, float size, const Letterbox& box, const RegionRect& rect,
                          float score);

// The scores of a detection. From kFindScore it starts a track, which prints once
// its own full-body look has found the person there (presence and a mask); from
// kConfirmScore it confirms the whole frame's people at once. In the rooms with
// nobody in them (and a dog) the detector's and the face network's false answers
// scored 0.50 to 0.71 (MediaPipe's graph keeps from 0.5), and the candidates they
// started were never found present twice in a row; the sample performer scored
// 0.82 close up and 0.96 at a sixth of the frame.
constexpr float kFindScore = 0.5f;
constexpr float kConfirmScore = 0.75f;
// A body the detector finds is at least this share of its look's height, and its
// centre lies in the look: a smaller one, or one that stands mostly outside the
// picture, is a pattern, not a person.
constexpr float kMinBodyShare = 0.15f;

class PersonFinder {
 public:
  static constexpr int32_t kSide = kPoseDetectorSide;

  void setStopFlag(const std::atomic<bool>* flag) { net_.stopFlag = flag; }
  // Looks for people in `block`, the picture of `rect` in a frame of aspect
  // `frameAspect`, and adds them to `*found`. False when a stop cut the run short.
  bool find(const uint8_t* block, int32_t w, int32_t h, const RegionRect& rect, float frameAspect,
            FoundPeople* found);
  // A test stand-in in the detector's place: its boxes are in the block's picture.
  bool findWith(const DetectFn& stand, const uint8_t* block, int32_t w, int32_t h, const RegionRect& rect,
                FoundPeople* found) const;

  // A network's square input (side x side x 3 in -1..1, rows top-down) from
  // `block`, letterboxed by `box`: bilinear, black outside the picture. The
  // detector's is kSide; the face network's takes the same.
  // Values are byte x scale + offset (so -1..1 by default; the full-body network
  // takes 0..1), `offset` outside the picture.
  static void fillInput(const uint8_t* block, int32_t w, int32_t h, const Letterbox& box, float* input,
                        int32_t side = kSide, float scale = 2.0f / 255.0f, float offset = -1.0f);
  const nn::Runner& runner() const { return net_; }

 private:
  nn::Runner net_;
  PoseDecoder decoder_;
  PoseDetection detections_[FoundPeople::kMaxFound];
};

}  // namespace fx
