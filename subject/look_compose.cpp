#include "subject/look_compose.h"

#include "subject/connected_areas.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace fx {
namespace {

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

}  // namespace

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

namespace {

// `weight` over the span: 1 within kNearPerson of a pixel of `values` >= 0.5 in
// the span, falling to 0 over kFadePixels further. The distance is a chamfer one
// (1 across, 1.5 diagonally) in two passes.
void personWeights(const float* values, int32_t fw, const Span& s, float* weight) {
  constexpr float kFar = 1e6f;
  const auto at = [fw](int32_t x, int32_t r) { return static_cast<size_t>(r) * static_cast<size_t>(fw) + x; };
  for (int32_t r = s.r0; r < s.r1; ++r) {
    for (int32_t x = s.x0; x < s.x1; ++x) {
      float d = values[at(x, r)] >= 0.5f ? 0.0f : kFar;
      if (x > s.x0) d = std::min(d, weight[at(x - 1, r)] + 1.0f);
      if (r > s.r0) {
        d = std::min(d, weight[at(x, r - 1)] + 1.0f);
        if (x > s.x0) d = std::min(d, weight[at(x - 1, r - 1)] + 1.5f);
        if (x + 1 < s.x1) d = std::min(d, weight[at(x + 1, r - 1)] + 1.5f);
      }
      weight[at(x, r)] = d;
    }
  }
  for (int32_t r = s.r1 - 1; r >= s.r0; --r) {
    for (int32_t x = s.x1 - 1; x >= s.x0; --x) {
      float d = weight[at(x, r)];
      if (x + 1 < s.x1) d = std::min(d, weight[at(x + 1, r)] + 1.0f);
      if (r + 1 < s.r1) {
        d = std::min(d, weight[at(x, r + 1)] + 1.0f);
        if (x + 1 < s.x1) d = std::min(d, weight[at(x + 1, r + 1)] + 1.5f);
        if (x > s.x0) d = std::min(d, weight[at(x - 1, r + 1)] + 1.5f);
      }
      weight[at(x, r)] = d;
    }
  }
  for (int32_t r = s.r0; r < s.r1; ++r) {
    for (int32_t x = s.x0; x < s.x1; ++x) {
      float& w = weight[at(x, r)];
      w = std::min(1.0f, std::max(0.0f, 1.0f - (w - kNearPerson) / kFadePixels));
    }
  }
}

}  // namespace

void LookScratch::resize(size_t n) {
  look.resize(n);
  weight.resize(n);
}

void composeUntrackedLooks(const RegionPlan& plan, const float* const* outputs, int32_t ow, int32_t oh,
                           float* frame, int32_t fw, int32_t fh) {
  for (int32_t i = 0; i < plan.count; ++i) {
    if (plan.looks[i].kind != LookKind::WholeFrame || !outputs[i]) continue;
    mapLookOutput(outputs[i], ow, oh, plan.looks[i].rect, frame, fw, fh, false);
    return;
  }
  std::fill(frame, frame + static_cast<size_t>(fw) * static_cast<size_t>(fh), 0.0f);
}

namespace {

constexpr int32_t kMaxKeptAreas = 64;  // past these, the smallest people count as unconfirmed

bool anyOverlaps(const RegionRect& box, const RegionRect* rects, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    if (overlap(box, rects[k])) return true;
  }
  return false;
}

}  // namespace

void keepConfirmedAreas(float* frame, int32_t fw, int32_t fh, const RegionRect* confirmed, int32_t count,
                        nn::PageVector<int32_t>* labels, nn::PageVector<int32_t>* stack, LookScratch* scratch) {
  const size_t n = static_cast<size_t>(fw) * static_cast<size_t>(fh);
  ConnectedArea areas[kMaxKeptAreas];
  const int32_t found = findConnectedAreas(AreaSearch{frame, fw, fh, 0.5f, 1}, labels, stack, areas, kMaxKeptAreas);
  int32_t keptLabels[kMaxKeptAreas];
  int32_t kept = 0, maxLabel = 0;
  for (int32_t k = 0; k < found; ++k) {
    const ConnectedArea& a = areas[k];
    maxLabel = std::max(maxLabel, a.label);
    const RegionRect box{static_cast<float>(a.minX) / fw, 1.0f - static_cast<float>(a.maxY + 1) / fh,
                         static_cast<float>(a.maxX + 1) / fw, 1.0f - static_cast<float>(a.minY) / fh};
    if (anyOverlaps(box, confirmed, count)) keptLabels[kept++] = a.label;
  }
  const int32_t* lab = labels->data();
  for (size_t i = 0; i < n; ++i) maxLabel = std::max(maxLabel, lab[i]);
  if (kept > 0 && kept == maxLabel) return;  // everyone confirmed: as it is
  if (kept == 0) {
    std::fill(frame, frame + n, 0.0f);
    return;
  }
  const auto isKept = [&](int32_t label) {
    for (int32_t k = 0; k < kept; ++k) {
      if (keptLabels[k] == label) return true;
    }
    return false;
  };
  scratch->resize(n);
  float* keptValues = scratch->look.data();
  for (size_t i = 0; i < n; ++i) keptValues[i] = lab[i] != 0 && isKept(lab[i]) ? frame[i] : 0.0f;
  personWeights(keptValues, fw, Span{0, fw, 0, fh}, scratch->weight.data());
  for (size_t i = 0; i < n; ++i) {
    if (lab[i] != 0) {
      frame[i] = keptValues[i];
    } else {
      frame[i] *= scratch->weight[i];
    }
  }
}

bool anyAtLeast(const float* out, int32_t ow, int32_t oh, const RegionRect& box, float level) {
  const Span s = pixelSpan(box, ow, oh);
  for (int32_t r = s.r0; r < s.r1; ++r) {
    const float* row = out + static_cast<size_t>(r) * static_cast<size_t>(ow);
    for (int32_t x = s.x0; x < s.x1; ++x) {
      if (row[x] >= level) return true;
    }
  }
  return false;
}

void TrackedLooks::begin(int32_t fw, int32_t fh) {
  fw_ = fw;
  fh_ = fh;
  any_ = false;
  const size_t n = static_cast<size_t>(fw) * static_cast<size_t>(fh);
  mask_.resize(n);
  covered_.resize(n);
  scratch_.resize(n);
  std::fill(mask_.begin(), mask_.end(), 0.0f);
  std::fill(covered_.begin(), covered_.end(), uint8_t{0});
}

void TrackedLooks::add(const float* out, int32_t ow, int32_t oh, const RegionRect& rect) {
  mapLookOutput(out, ow, oh, rect, mask_.data(), fw_, fh_, true);
  const Span s = pixelSpan(rect, fw_, fh_);
  for (int32_t r = s.r0; r < s.r1 && s.x1 > s.x0; ++r) {
    std::fill(covered_.begin() + static_cast<std::ptrdiff_t>(r) * fw_ + s.x0,
              covered_.begin() + static_cast<std::ptrdiff_t>(r) * fw_ + s.x1, uint8_t{1});
  }
  any_ = true;
}

// Per covered pixel, with the tracks' value t and the weight w of their people
// there: w t, and for the rest what lies outside held below a person.
void TrackedLooks::pasteInto(float* frame) {
  if (!any_) return;
  const Span whole{0, fw_, 0, fh_};
  personWeights(mask_.data(), fw_, whole, scratch_.weight.data());
  for (size_t i = 0; i < mask_.size(); ++i) {
    if (!covered_[i]) continue;
    const float w = scratch_.weight[i];
    frame[i] = w * mask_[i] + (1.0f - w) * std::min(frame[i], kOutsideCap);
  }
}

}  // namespace fx
