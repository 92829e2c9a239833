#include "subject/pose_detections.h"

#include <algorithm>
#include <cmath>

#include "nn/kernel_common.h"

namespace fx {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Feature maps of the detector, coarsest last: cells a side and anchors a cell.
struct AnchorGrid {
  int32_t side, perCell;
};
constexpr AnchorGrid kGrids[] = {{28, 2}, {14, 2}, {7, 6}};

float clipped(float logit) { return std::min(100.0f, std::max(-100.0f, logit)); }

}  // namespace

PoseDecoder::PoseDecoder() {
  int32_t i = 0;
  for (const AnchorGrid& g : kGrids)
    for (int32_t y = 0; y < g.side; ++y)
      for (int32_t x = 0; x < g.side; ++x)
        for (int32_t k = 0; k < g.perCell; ++k, ++i) {
          anchorX_[i] = (float(x) + 0.5f) / float(g.side);
          anchorY_[i] = (float(y) + 0.5f) / float(g.side);
        }
}

void PoseDecoder::collect(const float* scoreLogits, float minScore) {
  candidateCount_ = 0;
  for (int32_t i = 0; i < kPoseAnchors; ++i) {
    const float score = nn::sigmoidOf(clipped(scoreLogits[i]));
    if (!(score >= minScore)) continue;  // a NaN is nobody
    candidates_[candidateCount_] = i;
    candidateScores_[i] = score;
    ++candidateCount_;
  }
  // Best first; equal scores in anchor order, so the result never depends on the sort.
  std::sort(candidates_, candidates_ + candidateCount_, [this](int32_t a, int32_t b) {
    const float sa = candidateScores_[a], sb = candidateScores_[b];
    return sa > sb || (sa == sb && a < b);
  });
}

PoseDetection PoseDecoder::detectionAt(const float* regressors, int32_t anchor, float score) const {
  const float* r = regressors + static_cast<size_t>(anchor) * kPoseRegressors;
  const float side = float(kPoseDetectorSide);
  const float ax = anchorX_[anchor], ay = anchorY_[anchor];
  const float cx = r[0] / side + ax, cy = r[1] / side + ay;
  const float hw = r[2] / side / 2.0f, hh = r[3] / side / 2.0f;
  PoseDetection d;
  d.score = score;
  d.box[0] = cx - hw;
  d.box[1] = cy - hh;
  d.box[2] = cx + hw;
  d.box[3] = cy + hh;
  for (int32_t k = 0; k < 4; ++k) {
    d.keypoints[k][0] = r[4 + 2 * k] / side + ax;
    d.keypoints[k][1] = r[5 + 2 * k] / side + ay;
  }
  return d;
}

// Takes the candidate at `first` and every later one that overlaps it out of the
// list, and returns their score-weighted mean with the first one's score.
PoseDetection PoseDecoder::mergeOverlapping(const float* regressors, int32_t first, float minOverlap) {
  const int32_t top = candidates_[first];
  const PoseDetection best = detectionAt(regressors, top, candidateScores_[top]);
  double sum[12] = {};
  double weight = 0.0;
  for (int32_t j = first; j < candidateCount_; ++j) {
    const int32_t a = candidates_[j];
    if (candidateScores_[a] < 0.0f) continue;
    const PoseDetection d = detectionAt(regressors, a, candidateScores_[a]);
    if (j != first && !(boxOverlap(best.box, d.box) > minOverlap)) continue;
    const double w = d.score;
    for (int32_t v = 0; v < 4; ++v) sum[v] += w * d.box[v];
    for (int32_t k = 0; k < 4; ++k) {
      sum[4 + 2 * k] += w * d.keypoints[k][0];
      sum[5 + 2 * k] += w * d.keypoints[k][1];
    }
    weight += w;
    candidateScores_[a] = -1.0f;
  }
  PoseDetection merged = best;
  for (int32_t v = 0; v < 4; ++v) merged.box[v] = float(sum[v] / weight);
  for (int32_t k = 0; k < 4; ++k) {
    merged.keypoints[k][0] = float(sum[4 + 2 * k] / weight);
    merged.keypoints[k][1] = float(sum[5 + 2 * k] / weight);
  }
  return merged;
}

int32_t PoseDecoder::decode(const float* regressors, const float* scoreLogits, PoseDetection* out, int32_t capacity,
                            const PoseDecodeRules& rules) {
  collect(scoreLogits, rules.minScore);
  int32_t n = 0;
  for (int32_t j = 0; j < candidateCount_ && n < capacity; ++j) {
    if (candidateScores_[candidates_[j]] < 0.0f) continue;  // merged into a better one
    out[n] = mergeOverlapping(regressors, j, rules.minOverlap);
    const float(&k)[4][2] = out[n].keypoints;
    out[n].region = bodyRegionOf(k[int32_t(PoseKeypoint::HipCentre)], k[int32_t(PoseKeypoint::BodyScale)], rules.regionScale);
    ++n;
  }
  return n;
}

BodyRegion bodyRegionOf(const float hip[2], const float tip[2], float scale) {
  const float dx = tip[0] - hip[0], dy = tip[1] - hip[1];
  BodyRegion r;
  r.cx = hip[0];
  r.cy = hip[1];
  r.size = 2.0f * std::sqrt(dx * dx + dy * dy) * scale;
  // Hip to scale point points up (y runs down, so up is -y) for rotation 0.
  const double angle = kPi / 2 - double(portableAtan2(-dy, dx));
  r.rotation = float(angle - 2 * kPi * std::floor((angle + kPi) / (2 * kPi)));
  return r;
}

float boxOverlap(const float a[4], const float b[4]) {
  const float areaA = (a[2] - a[0]) * (a[3] - a[1]);
  const float areaB = (b[2] - b[0]) * (b[3] - b[1]);
  if (!(areaA > 0.0f) || !(areaB > 0.0f)) return 0.0f;
  const float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  const float ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  if (!(iw > 0.0f) || !(ih > 0.0f)) return 0.0f;
  const float inter = iw * ih;
  return inter / (areaA + areaB - inter);
}

float portableAtan2(float yf, float xf) {
  const double y = yf, x = xf;
  const double ax = std::fabs(x), ay = std::fabs(y);
  if (!(ax > 0.0) && !(ay > 0.0)) return 0.0f;  // also NaN in: no direction
  // atan of t = min/max in [0, 1], reduced to |z| <= tan(pi/8) around 0 or pi/4.
  const double t = ax >= ay ? ay / ax : ax / ay;
  const bool upper = t > 0.41421356237309503;
  const double z = upper ? (t - 1.0) / (t + 1.0) : t;
  const double z2 = z * z;
  // atan z = z (1 - z^2/3 + z^4/5 - ...), to z^23: truncation below 1e-10 for |z| <= 0.4143.
  double p = -1.0 / 23.0;
  for (int32_t k = 10; k >= 0; --k) p = (k % 2 == 0 ? 1.0 : -1.0) / (2 * k + 1) + z2 * p;
  double a = z * p + (upper ? kPi / 4 : 0.0);
  if (ay > ax) a = kPi / 2 - a;
  if (x < 0.0) a = kPi - a;
  return float(y < 0.0 ? -a : a);
}

}  // namespace fx
