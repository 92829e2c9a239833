#include "subject/worker_flow_cpu.h"

#include "subject/cut_match.h"
#include "subject/worker_flow_cpu_cost.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace fx {

namespace {

// The coarsest level searches +-4 of its pixels, each finer one +-1 around the
// doubled coarser vector; patches are the block and 2 pixels around it.
constexpr int32_t kCoarseRadius = 4;
constexpr int32_t kFineRadius = 1;
constexpr int32_t kMargin = 2;

// Costs in half 8-bit steps per pixel: leaving the coarser level's vector at all
// costs one step (two halves), each pixel of departure half a step.
constexpr int64_t kLeaveHalves = 2;

int32_t levelBlock(int32_t level) { return WorkerFlowCpu::kBlock >> level; }

// Each level's buffers run this far past their last pixel: patchCost reads past
// each row's end.
constexpr size_t kReadPast = kPatchCostReadPast;

}  // namespace

bool WorkerFlowCpu::hasPair() const { return frames_ == 2; }

void WorkerFlowCpu::setFrame(const uint8_t* lumaBottomUp, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) {
    frames_ = 0;
    return;
  }
  if (w != width_ || h != height_) {
    width_ = w;
    height_ = h;
    frames_ = 0;
    int32_t lw = w, lh = h;
    for (Level& l : levels_) {
      l.w = lw;
      l.h = lh;
      lw = (lw + 1) / 2;
      lh = (lh + 1) / 2;
    }
    gridW_ = (w + kBlock - 1) / kBlock;
    gridH_ = (h + kBlock - 1) / kBlock;
  }
  current_ ^= 1;
  frames_ = std::min(frames_ + 1, 2);
  for (int32_t k = 0; k < kLevels; ++k) {
    Level& l = levels_[k];
    l.pixels[current_].resize(static_cast<size_t>(l.w) * static_cast<size_t>(l.h) + kReadPast);
    uint8_t* out = l.pixels[current_].data();
    if (k == 0) {
      for (int32_t y = 0; y < h; ++y) {
        std::memcpy(out + static_cast<size_t>(y) * w, lumaBottomUp + static_cast<size_t>(h - 1 - y) * w,
                    static_cast<size_t>(w));
      }
      continue;
    }
    // The mean of 2 x 2 pixels of the finer level; an odd size's last column or
    // row repeats its edge.
    const Level& f = levels_[k - 1];
    const uint8_t* in = f.pixels[current_].data();
    for (int32_t y = 0; y < l.h; ++y) {
      const uint8_t* r0 = in + static_cast<size_t>(std::min(2 * y, f.h - 1)) * f.w;
      const uint8_t* r1 = in + static_cast<size_t>(std::min(2 * y + 1, f.h - 1)) * f.w;
      for (int32_t x = 0; x < l.w; ++x) {
        const int32_t x0 = std::min(2 * x, f.w - 1), x1 = std::min(2 * x + 1, f.w - 1);
        out[static_cast<size_t>(y) * l.w + x] = static_cast<uint8_t>((r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) / 4);
      }
    }
  }
}

bool WorkerFlowCpu::estimate() {
  if (!hasPair()) return false;
  const size_t cells = static_cast<size_t>(gridW_) * static_cast<size_t>(gridH_) * 2;
  flow_.assign(cells, 0);
  // The same picture again (a paused clip, a still): nothing to search.
  const Level& fine = levels_[0];
  if (std::memcmp(fine.pixels[0].data(), fine.pixels[1].data(), static_cast<size_t>(fine.w) * fine.h) == 0) {
    return false;
  }
  scratch_.resize(cells);
  for (int32_t level = kLevels - 1; level >= 0; --level) {
    matchLevel(level, level != kLevels - 1);
    median();
  }
  for (size_t i = 0; i < cells; ++i) {
    if (flow_[i] != 0) return true;
  }
  return false;
}

// Each block's vector at `level`: within the radius of the coarser level's vector
// (doubled; zero on the coarsest level), the shift d for which the block's patch
// in the previous frame best matches the current frame at p + d. The cost is the
// mean of the absolute differences less one step over the patch pixels inside the
// frame in both pictures, plus the cost of leaving the prior; a tie keeps the
// vector nearer the prior. The result goes into scratch_.
void WorkerFlowCpu::matchLevel(int32_t level, bool hasPrior) {
  const Level& l = levels_[level];
  const uint8_t* prev = l.pixels[current_ ^ 1].data();
  const uint8_t* cur = l.pixels[current_].data();
  const int32_t block = levelBlock(level);
  const int32_t radius = hasPrior ? kFineRadius : kCoarseRadius;
  for (int32_t by = 0; by < gridH_; ++by) {
    for (int32_t bx = 0; bx < gridW_; ++bx) {
      const size_t cell = (static_cast<size_t>(by) * gridW_ + bx) * 2;
      const int32_t d0x = hasPrior ? 2 * flow_[cell] : 0, d0y = hasPrior ? 2 * flow_[cell + 1] : 0;
      // The patch, inside the previous frame.
      const int32_t px0 = std::max(0, bx * block - kMargin), px1 = std::min(l.w, (bx + 1) * block + kMargin);
      const int32_t py0 = std::max(0, by * block - kMargin), py1 = std::min(l.h, (by + 1) * block + kMargin);
      const int64_t inside = static_cast<int64_t>(std::max(0, px1 - px0)) * std::max(0, py1 - py0);
      // Pixels p of the patch with p + d inside the current frame; a candidate
      // that leaves fewer than a quarter of the patch is not looked at, and a block
      // whose prior is such (content leaving at the border faster than the margin)
      // keeps the prior.
      auto overlap = [&](int32_t dx, int32_t dy, int32_t* x0, int32_t* x1, int32_t* y0, int32_t* y1) {
        *x0 = std::max(px0, -dx);
        *x1 = std::min(px1, l.w - dx);
        *y0 = std::max(py0, -dy);
        *y1 = std::min(py1, l.h - dy);
        const int64_t count = *x1 > *x0 && *y1 > *y0 ? static_cast<int64_t>(*x1 - *x0) * (*y1 - *y0) : 0;
        return 4 * count >= inside && count > 0 ? count : 0;
      };
      int32_t x0, x1, y0, y1;
      if (overlap(d0x, d0y, &x0, &x1, &y0, &y1) == 0) {
        scratch_[cell] = d0x;
        scratch_[cell + 1] = d0y;
        continue;
      }
      int32_t bestX = d0x, bestY = d0y;
      int64_t bestNum = -1, bestDen = 1;  // cost in half steps = num / den
      int32_t bestDistance = 0;
      for (int32_t oy = -radius; oy <= radius; ++oy) {
        for (int32_t ox = -radius; ox <= radius; ++ox) {
          const int32_t dx = d0x + ox, dy = d0y + oy;
          const int64_t count = overlap(dx, dy, &x0, &x1, &y0, &y1);
          if (count == 0) continue;
          const uint8_t* a = prev + static_cast<size_t>(y0) * l.w + x0;
          const uint8_t* b = cur + static_cast<size_t>(y0 + dy) * l.w + (x0 + dx);
          const int64_t sum = patchCost(a, b, l.w, x1 - x0, y1 - y0);
          const int32_t distance = std::abs(ox) + std::abs(oy);
          const int64_t num = 2 * sum + count * ((distance > 0 ? kLeaveHalves : 0) + distance);
          const bool better = bestNum < 0 || num * bestDen < bestNum * count ||
                              (num * bestDen == bestNum * count && distance < bestDistance);
          if (better) {
            bestNum = num;
            bestDen = count;
            bestX = dx;
            bestY = dy;
            bestDistance = distance;
          }
        }
      }
      scratch_[cell] = bestX;
      scratch_[cell + 1] = bestY;
    }
  }
}

// The 3 x 3 vector median of scratch_ into flow_: the neighbour (the block itself
// included, the border's blocks repeated) nearest to all the others in the sum of
// city-block distances; a tie keeps the block's own vector.
void WorkerFlowCpu::median() {
  for (int32_t by = 0; by < gridH_; ++by) {
    for (int32_t bx = 0; bx < gridW_; ++bx) {
      int32_t vx[9], vy[9];
      for (int32_t k = 0; k < 9; ++k) {
        const int32_t x = std::min(std::max(bx + k % 3 - 1, 0), gridW_ - 1);
        const int32_t y = std::min(std::max(by + k / 3 - 1, 0), gridH_ - 1);
        const size_t c = (static_cast<size_t>(y) * gridW_ + x) * 2;
        vx[k] = scratch_[c];
        vy[k] = scratch_[c + 1];
      }
      int32_t best = 4, bestSum = -1;
      for (int32_t k = 0; k < 9; ++k) {
        const int32_t m = (k + 4) % 9;  // the block's own vector first
        int32_t s = 0;
        for (int32_t j = 0; j < 9; ++j) s += std::abs(vx[m] - vx[j]) + std::abs(vy[m] - vy[j]);
        if (bestSum < 0 || s < bestSum) {
          bestSum = s;
          best = m;
        }
      }
      const size_t cell = (static_cast<size_t>(by) * gridW_ + bx) * 2;
      flow_[cell] = vx[best];
      flow_[cell + 1] = vy[best];
    }
  }
}

void WorkerFlowCpu::warp(const float* src, float* dst) const {
  const int32_t w = width_, h = height_;
  std::fill(dst, dst + static_cast<size_t>(w) * h, kNothing);
  // Blocks that stay first, copied; then those that move, each pixel taking the
  // larger of what lands on it, so a moving performer covers what stood still.
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t by = 0; by < gridH_; ++by) {
      for (int32_t bx = 0; bx < gridW_; ++bx) {
        const int32_t dx = flowX(bx, by), dy = flowY(bx, by);
        const bool still = dx == 0 && dy == 0;
        if (still != (pass == 0)) continue;
        // The block's pixels that land inside the frame.
        const int32_t x0 = std::max(bx * kBlock, -dx), x1 = std::min(std::min(w, (bx + 1) * kBlock), w - dx);
        const int32_t y0 = std::max(by * kBlock, -dy), y1 = std::min(std::min(h, (by + 1) * kBlock), h - dy);
        for (int32_t y = y0; y < y1; ++y) {
          const float* in = src + static_cast<size_t>(y) * w;
          float* out = dst + static_cast<size_t>(y + dy) * w + dx;
          if (still) {
            std::memcpy(out + x0, in + x0, static_cast<size_t>(std::max(0, x1 - x0)) * sizeof(float));
          } else {
            for (int32_t x = x0; x < x1; ++x) out[x] = std::max(out[x], in[x]);
          }
        }
      }
    }
  }
}

namespace {

// The sums of one correlation.
struct Correlation {
  double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  void add(double a, double b) {
    n += 1;
    sa += a, sb += b;
    saa += a * a, sbb += b * b, sab += a * b;
  }
  // The correlation, or -2 when either side is flat.
  double value() const {
    const double m = std::max(n, 1.0);
    const double va = std::max(saa / m - (sa / m) * (sa / m), 0.0);
    const double vb = std::max(sbb / m - (sb / m) * (sb / m), 0.0);
    const double cov = sab / m - (sa / m) * (sb / m);
    const double flat = static_cast<double>(kCutFlatDetail) * 255.0;
    if (n < 4 || va < flat * flat || vb < flat * flat) return -2.0;
    return cov / std::sqrt(va * vb);
  }
};

// Pixel (x, y)'s luma less the mean of the four kCutDetailStep away (the border's
// pixels standing in for those past it), in 8-bit steps.
double detailAt(const uint8_t* px, int32_t w, int32_t h, int32_t x, int32_t y) {
  const int32_t s = kCutDetailStep;
  const auto at = [&](int32_t u, int32_t v) {
    return static_cast<double>(px[static_cast<size_t>(std::clamp(v, 0, h - 1)) * w + std::clamp(u, 0, w - 1)]);
  };
  return at(x, y) - 0.25 * (at(x - s, y) + at(x + s, y) + at(x, y - s) + at(x, y + s));
}

// One tile's match: its detail correlation (-2 when flat) and its mean luma in
// the previous frame (a) and the current one (b).
struct TileMatch {
  double correlation = -2, meanA = 0, meanB = 0;
};

// The share of the tiles that match (cut_match.h).
double matchedShare(const TileMatch* tiles, int count) {
  double sum[2] = {0, 0}, squares[2] = {0, 0};
  for (int k = 0; k < count; ++k) {
    sum[0] += tiles[k].meanA, squares[0] += tiles[k].meanA * tiles[k].meanA;
    sum[1] += tiles[k].meanB, squares[1] += tiles[k].meanB * tiles[k].meanB;
  }
  double mean[2], spread[2];
  for (int f = 0; f < 2; ++f) {
    mean[f] = sum[f] / count;
    spread[f] = std::sqrt(std::max(squares[f] / count - mean[f] * mean[f], 0.0));
  }
  const double flatFrame = static_cast<double>(kCutFlatFrame) * 255.0;
  const bool placed = spread[0] >= flatFrame && spread[1] >= flatFrame;
  int matched = 0;
  for (int k = 0; k < count; ++k) {
    const TileMatch& t = tiles[k];
    if (t.correlation > -1.5) {
      matched += t.correlation >= kCutCorrelation;
      continue;
    }
    const double za = (t.meanA - mean[0]) / std::max(spread[0], 1e-6), zb = (t.meanB - mean[1]) / std::max(spread[1], 1e-6);
    matched += !placed || std::fabs(za - zb) < kCutFlatLevel;
  }
  return static_cast<double>(matched) / count;
}

}  // namespace

float WorkerFlowCpu::matchShare() const {
  if (!hasPair()) return 1.0f;
  const Level& l = levels_[0];
  const uint8_t* previous = l.pixels[current_ ^ 1].data();
  const uint8_t* current = l.pixels[current_].data();
  constexpr int kTiles = kCutTiles * kCutTiles;
  TileMatch tiles[kTiles];
  const int32_t spacing = kCutSampleSpacing;
  const int32_t columns = (l.w + spacing - 1) / spacing, rows = (l.h + spacing - 1) / spacing;
  for (int32_t ty = 0; ty < kCutTiles; ++ty) {
    for (int32_t tx = 0; tx < kCutTiles; ++tx) {
      Correlation moved, still;
      double n = 0, la = 0, lb = 0;
      for (int32_t j = ty * rows / kCutTiles; j < (ty + 1) * rows / kCutTiles; ++j) {
        for (int32_t i = tx * columns / kCutTiles; i < (tx + 1) * columns / kCutTiles; ++i) {
          const int32_t x = i * spacing + spacing / 2, y = j * spacing + spacing / 2;
          if (x >= l.w || y >= l.h) continue;
          const double a = detailAt(previous, l.w, l.h, x, y);
          still.add(a, detailAt(current, l.w, l.h, x, y));
          const int32_t mx = x + flowX(x / kBlock, y / kBlock), my = y + flowY(x / kBlock, y / kBlock);
          if (mx >= 0 && mx < l.w && my >= 0 && my < l.h) moved.add(a, detailAt(current, l.w, l.h, mx, my));
          n += 1;
          la += previous[static_cast<size_t>(y) * l.w + x];
          lb += current[static_cast<size_t>(y) * l.w + x];
        }
      }
      TileMatch& t = tiles[ty * kCutTiles + tx];
      t.correlation = still.value();
      if (t.correlation > -1.5) t.correlation = std::max(t.correlation, moved.value());
      t.meanA = la / std::max(n, 1.0), t.meanB = lb / std::max(n, 1.0);
    }
  }
  return static_cast<float>(matchedShare(tiles, kTiles));
}

}  // namespace fx
