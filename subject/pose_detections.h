// The pose detector's outputs, decoded into people.
//
// Input: the detector's two raw outputs for one 224 x 224 picture: 2254 x 12
// regressors (pixels of that picture) and 2254 score logits. Output: at most a
// given number of people, best first, each with the box the detector regresses (a
// face box), four keypoints, and the square body region those keypoints imply. All
// in the detector's picture, 0 to 1 across it, x to the right and y DOWN (row 0 at
// the top); mapping a tile of the frame into it, and back, is the caller's.
//
// The anchors, the decoding and the suppression are MediaPipe's pose-detection
// graph's: SSD anchors of fixed size 1 on feature maps of strides 8, 16 and 32
// (two anchors a cell at 28 x 28 and 14 x 14, six at 7 x 7, each grid row by row),
// offsets divided by 224 and added to the anchor's centre, score = sigmoid of the
// logit clipped to +-100, kept above 0.5, then weighted suppression: the best
// detection left takes every other whose box overlaps it by an intersection over
// union above 0.3, and becomes their score-weighted mean (its own score kept).
// The body region is the graph's detection-to-region step: centred on the hip
// keypoint, 2 x the distance to the full-body scale keypoint, times 1.25, rotated
// so that hip-to-scale-point points up.
//
// Everything here is arithmetic on + - x / and square roots, rounded the same on
// every platform, so the Linux and Windows builds make the same regions.
#pragma once
#include <cstdint>

namespace fx {

constexpr int32_t kPoseDetectorSide = 224;
constexpr int32_t kPoseAnchors = 2254;
constexpr int32_t kPoseRegressors = 12;  // box centre x, y, width, height, then 4 keypoints (x, y)

// The keypoints, in the detector's order.
enum class PoseKeypoint : int32_t { HipCentre = 0, BodyScale = 1, ShoulderCentre = 2, UpperBodyScale = 3 };

struct BodyRegion {
  float cx = 0.0f, cy = 0.0f;  // centre
  float size = 0.0f;           // side of the square
  float rotation = 0.0f;       // radians in (-pi, pi]; 0 for a person standing upright
};

struct PoseDetection {
  float score = 0.0f;  // after the sigmoid
  float box[4] = {0, 0, 0, 0};  // xmin, ymin, xmax, ymax of the regressed (face) box
  float keypoints[4][2] = {};
  BodyRegion region;
};

struct PoseDecodeRules {
  float minScore = 0.5f;       // a detection is a person above this
  float minOverlap = 0.3f;     // intersection over union that merges two detections
  float regionScale = 1.25f;   // the body region's margin around 2 x hip-to-scale-point
};

// Decodes without allocating: the anchors and a candidate list live in the object.
class PoseDecoder {
 public:
  PoseDecoder();
  // Writes at most `capacity` people into `out`, best first; returns how many.
  int32_t decode(const float* regressors, const float* scoreLogits, PoseDetection* out, int32_t capacity,
                 const PoseDecodeRules& rules = PoseDecodeRules());
  float anchorX(int32_t i) const { return anchorX_[i]; }
  float anchorY(int32_t i) const { return anchorY_[i]; }

 private:
  void collect(const float* scoreLogits, float minScore);
  PoseDetection detectionAt(const float* regressors, int32_t anchor, float score) const;
  PoseDetection mergeOverlapping(const float* regressors, int32_t first, float minOverlap);

  float anchorX_[kPoseAnchors];
  float anchorY_[kPoseAnchors];
  // Anchors above the score threshold, best first, and their scores; merged ones
  // are taken out by setting their score to -1.
  int32_t candidates_[kPoseAnchors];
  float candidateScores_[kPoseAnchors];
  int32_t candidateCount_ = 0;
};

// The square region around a body from its hip centre and its full-body scale point
// (MediaPipe's pose region): the detector's keypoints 0 and 1, or the full-body
// network's landmarks 33 and 34 when a person is followed from their last analysis.
// Both points in one frame of units with x and y at the same scale.
BodyRegion bodyRegionOf(const float hip[2], const float scalePoint[2], float scale);

// Intersection over union of two boxes (xmin, ymin, xmax, ymax); 0 when either is empty.
float boxOverlap(const float a[4], const float b[4]);

// atan2 from + - x / and square roots only (error below 1e-6 rad), the same bits on
// every platform, unlike the C library's.
float portableAtan2(float y, float x);

}  // namespace fx
