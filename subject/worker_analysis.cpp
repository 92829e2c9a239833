#include "subject/worker_analysis.h"

#include "subject/connected_areas.h"
#include "subject/cut_match.h"
#include "subject/luma.h"
#include "nn/kernel_common.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fx {
namespace {

constexpr float kByteScale = 0.003921569f;      // 1/255
constexpr float kFaceByteScale = 0.007843138f;  // 2/255
// The full-body network's picture, and the presence below which its look shows
// nobody; for people a weak detection alone found, the presence each of their
// first looks must reach (the false detections in the rooms with nobody that the
// network took for present came at 0.87 to 0.97, never twice in a row at 0.9; the
// sample performer at 0.996).
constexpr int32_t kBodySide = 256;
constexpr float kMinPresence = 0.5f;
constexpr float kCandidatePresence = 0.9f;

float percentile(const int32_t hist[64], int32_t total, double q) {
  const int32_t target = std::max<int32_t>(1, static_cast<int32_t>(total * q));
  int32_t running = 0;
  for (int32_t k = 0; k < 64; ++k) {
    running += hist[k];
    if (running >= target) return (static_cast<float>(k) + 0.5f) / 64.0f;
  }
  return 63.5f / 64.0f;
}

uint8_t maskByte(float m) {
  // NaN goes to 0 with the rest of the out-of-range values.
  const float v = m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;
  return static_cast<uint8_t>(std::lround(v * 255.0f));
}

}  // namespace

FrameAnalyser::FrameAnalyser() : anchorXY(kAnchors * 2) {
  float* a = anchorXY.data();
  const struct {
    int32_t size;
    int32_t perCell;
  } grids[2] = {{16, 2}, {8, 6}};
  for (const auto& g : grids) {
    for (int32_t row = 0; row < g.size; ++row) {
      for (int32_t col = 0; col < g.size; ++col) {
        for (int32_t k = 0; k < g.perCell; ++k) {
          *a++ = (static_cast<float>(col) + 0.5f) / static_cast<float>(g.size);
          *a++ = (static_cast<float>(row) + 0.5f) / static_cast<float>(g.size);
        }
      }
    }
  }
}

void FrameAnalyser::setStopFlag(const std::atomic<bool>* flag) {
  stopFlag = flag;
  segSquare.stopFlag = flag;
  segLandscape.stopFlag = flag;
  faceNet.stopFlag = flag;
  poseNet.stopFlag = flag;
  finder.setStopFlag(flag);
}

void FrameAnalyser::setLayerHook(const std::function<void(size_t)>& hook) {
  segSquare.beforeLayer = hook;
  segLandscape.beforeLayer = hook;
  poseNet.beforeLayer = hook;
}

bool FrameAnalyser::stopRequested() const { return stopFlag && stopFlag->load(std::memory_order_relaxed); }

namespace {

void lumaOf(const uint8_t* px, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i, px += 4) {
    const float y = luma709(px[0], px[1], px[2]);
    out[i] = static_cast<uint8_t>(std::min(255.0f, y + 0.5f));
  }
}

}  // namespace

bool FrameAnalyser::analyse(const FramePacket& frame, const SegmentFn& segmentOverride, SubjectInfo* info,
                            std::vector<uint8_t>* maskBytes) {
  const int32_t w = frame.size.width(), h = frame.size.height();
  const size_t n = frame.size.pixels();
  const PacketLayout layout = frame.layout();
  const uint8_t* pixels = frame.pixels.data();
  RegionPlan plan = frame.plan.count > 0 ? frame.plan : wholeFramePlan();

  // The tracker starts again when the picture's shape or the network changes: its
  // regions are at the network's aspect in the frame's.
  const float networkAspect = static_cast<float>(w) / static_cast<float>(std::max(h, 1));
  bool fresh = false;
  if (frame.frameAspect != regionFrameAspect || networkAspect != regionNetworkAspect) {
    fresh = true;
    regions.reset(frame.frameAspect, networkAspect);
    regionFrameAspect = frame.frameAspect;
    regionNetworkAspect = networkAspect;
  }

  // A frame that another picture has taken the place of (a cut) keeps nothing of
  // the last shot: the tracks and the outputs they hold go, the blend starts
  // afresh, and the frame is looked at as the first one is.
  const bool cut = startFrame(pixels, w, h);
  lastCut_ = cut;
  if (cut) {
    fresh = true;
    regions.reset(regionFrameAspect, regionNetworkAspect);
    previousWidth = previousHeight = 0;
    ++cuts_;
  }
  // A tracker started afresh knows nobody: this frame is looked at as the first
  // one is, whatever the plan it was drawn with (the whole frame is always in the
  // packet), so that its people print at once.
  if (fresh) plan = wholeFramePlan();

  const float* outputs[kMaxRegionRuns] = {};
  if (!runLooks(frame, plan, segmentOverride, outputs)) {
    frameStarted = false;
    return false;
  }
  currentMask.resize(n);
  regions.assemble(plan, outputs, w, h, found_, currentMask.data(), w, h);
  if (!cut) regions.update(currentMask.data(), w, h);
  planned = regions.plan();

  postProcess(pixels, w, h, currentMask.data(), info, maskBytes);

  info->hasFace = false;
  std::fill(info->face, info->face + 4, 0.0f);
  if (frame.hasFaceCrop && info->hasPerson) {
    if (!faceNet.loaded() && !faceNet.load(nn::kFaceNet)) return false;
    fillFaceInput(pixels + layout.faceCropOffset(), faceNet.input());
    faceNet.run();
    if (stopRequested()) return false;
    decodeFace(faceNet.output(), faceNet.output2(), frame.faceRoi, info);
  }
  return true;
}

FrameAnalyser::KeptTracks FrameAnalyser::handTracksOn() {
  KeptTracks kept;
  kept.frameAspect = regionFrameAspect;
  kept.networkAspect = regionNetworkAspect;
  if (regionFrameAspect > 0.0f) {
    kept.tracker = regions.leave();
    planned = kept.tracker.plan;
  } else {
    kept.tracker.plan = planned;
  }
  return kept;
}

void FrameAnalyser::takeTracksOver(const KeptTracks& kept) {
  regionFrameAspect = kept.frameAspect;
  regionNetworkAspect = kept.networkAspect;
  planned = kept.tracker.plan.count > 0 ? kept.tracker.plan : wholeFramePlan();
  if (kept.frameAspect > 0.0f) regions.resume(kept.tracker);
}

const float* FrameAnalyser::segment(const uint8_t* frame, AnalysisSize size, const SegmentFn& segmentOverride,
                                    float* scratch) {
  const int32_t w = size.width(), h = size.height();
  if (segmentOverride) {
    segmentOverride(frame, w, h, scratch);
    return scratch;
  }
  nn::Runner& net = size.landscape() ? segLandscape : segSquare;
  if (!net.loaded() && !net.load(size.landscape() ? nn::kSegNetLandscape : nn::kSegNetSquare)) return nullptr;
  float* in = net.input();
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* src = frame + static_cast<size_t>(h - 1 - r) * static_cast<size_t>(w) * 4;
    for (int32_t c = 0; c < w; ++c, src += 4, in += 3) {
      in[0] = src[0] * kByteScale;
      in[1] = src[1] * kByteScale;
      in[2] = src[2] * kByteScale;
    }
  }
  net.run();
  return net.output();
}

// One segmentation or full-body run per look but a tile, each on its block; the
// detector on the looks that ask for it (or on the whole frame's block). An output
// in a network's own buffer is kept aside while a further look runs it again.
// False when a stop cut a network short: a half-computed look is given up.
bool FrameAnalyser::runLooks(const FramePacket& frame, const RegionPlan& plan, const SegmentFn& segmentOverride,
                             const float** outputs) {
  const size_t n = frame.size.pixels();
  const PacketLayout layout = frame.layout();
  const uint8_t* pixels = frame.pixels.data();
  found_.count = 0;
  int32_t block = 1;
  for (int32_t i = 0; i < plan.count; ++i) {
    const Look& look = plan.looks[i];
    const uint8_t* picture = pixels + layout.blockOffset(look.kind == LookKind::WholeFrame ? 0 : block++);
    const float* out = nullptr;
    if (look.kind != LookKind::Search) {
      lookOutput[i].resize(n);
      const bool body = look.kind == LookKind::Track || look.kind == LookKind::Closer;
      const float presence = look.candidate ? kCandidatePresence : kMinPresence;
      out = body && !segmentOverride ? bodyLook(picture, frame.size, presence, lookOutput[i].data())
                                     : segment(picture, frame.size, segmentOverride, lookOutput[i].data());
      if (!out || stopRequested()) return false;
      if (i + 1 < plan.count && out != lookOutput[i].data()) {
        std::memcpy(lookOutput[i].data(), out, n * sizeof(float));
        out = lookOutput[i].data();
      }
    }
    outputs[i] = out;
    if (look.detect && !detect(picture, frame, look, out, segmentOverride, &found_)) return false;
  }
  if (!plan.detectFrame) return true;
  Look whole;
  whole.detect = true;
  return detect(pixels, frame, whole, nullptr, segmentOverride, &found_);
}

bool FrameAnalyser::detect(const uint8_t* block, const FramePacket& frame, const Look& look, const float* output,
                           const SegmentFn& segmentOverride, FoundPeople* found) {
  const int32_t w = frame.size.width(), h = frame.size.height();
  if (detectOverride) return finder.findWith(detectOverride, block, w, h, look.rect, found);
  if (segmentOverride) {
    // A stand-in network's people are found as they are.
    if (!output) {
      standInOutput.resize(frame.size.pixels());
      segmentOverride(block, w, h, standInOutput.data());
      output = standInOutput.data();
    }
    standInPeople(output, w, h, look.rect, found);
    return true;
  }
  const int32_t before = found->count;
  if (!finder.find(block, w, h, look.rect, frame.frameAspect, found) || stopRequested()) return false;
  if (found->count > before || !look.rect.isWholeFrame()) return true;
  return confirmByFace(block, frame, found);
}

// A performer so close that the frame holds their head and shoulders alone, whom
// the pose detector does not take for a body: the face network on the whole frame
// confirms them, as a person from their face down to the frame's bottom.
bool FrameAnalyser::confirmByFace(const uint8_t* block, const FramePacket& frame, FoundPeople* found) {
  if (!faceNet.loaded() && !faceNet.load(nn::kFaceNet)) return false;
  const Letterbox box = letterboxFor(frame.frameAspect);
  PersonFinder::fillInput(block, frame.size.width(), frame.size.height(), box, faceNet.input(), kFaceCrop);
  faceNet.run();
  if (stopRequested()) return false;
  SubjectInfo face;
  const float square[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  decodeFace(faceNet.output(), faceNet.output2(), square, &face);
  if (!face.hasFace) return true;
  float best = -100.0f;
  for (int32_t i = 0; i < kAnchors; ++i) best = std::max(best, faceNet.output2()[i]);
  const float score = nn::sigmoidOf(std::min(100.0f, best));
  if (!(score >= kConfirmScore)) return true;
  // face[] is in the square's uv, y up.
  float x0, y0, x1, y1;
  squareToFrame(face.face[0], 1.0f - face.face[1], box, RegionRect{}, &x0, &y0);
  squareToFrame(face.face[2], 1.0f - face.face[3], box, RegionRect{}, &x1, &y1);
  const float fw = x1 - x0;
  FoundPerson p;
  p.score = score;
  p.box = RegionRect{x0 - fw, 0.0f, x1 + fw, y1};
  p.region = p.box;
  found->add(p);
  return true;
}

void FrameAnalyser::standInPeople(const float* output, int32_t w, int32_t h, const RegionRect& rect,
                                  FoundPeople* found) {
  ConnectedArea areas[FoundPeople::kMaxFound];
  const int32_t count = findConnectedAreas(AreaSearch{output, w, h, 0.5f, minTrackedArea(w * h)}, &labels, &stack,
                                           areas, FoundPeople::kMaxFound);
  for (int32_t k = 0; k < count; ++k) {
    const ConnectedArea& a = areas[k];
    FoundPerson p;
    p.score = 1.0f;
    p.box = RegionRect{rect.x0 + rect.width() * static_cast<float>(a.minX) / static_cast<float>(w),
                       rect.y1 - rect.height() * static_cast<float>(a.maxY + 1) / static_cast<float>(h),
                       rect.x0 + rect.width() * static_cast<float>(a.maxX + 1) / static_cast<float>(w),
                       rect.y1 - rect.height() * static_cast<float>(a.minY) / static_cast<float>(h)};
    p.region = p.box;
    found->add(p);
  }
}

const float* FrameAnalyser::bodyLook(const uint8_t* block, AnalysisSize size, float minPresence, float* out) {
  if (!poseNet.loaded() && !poseNet.load(nn::kPoseFull)) return nullptr;
  const int32_t w = size.width(), h = size.height();
  const Letterbox box = letterboxFor(static_cast<float>(w) / static_cast<float>(h));
  PersonFinder::fillInput(block, w, h, box, poseNet.input(), kBodySide, kByteScale, 0.0f);
  poseNet.run();
  if (stopRequested()) return nullptr;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (!(poseNet.output("presence")[0] >= minPresence)) {
    std::fill(out, out + n, 0.0f);
    return out;
  }
  // The look's pixels lie on the square's, one to one, inside the letterbox.
  static_assert(kAnalysisWidth == kBodySide, "a look is as wide as the full-body network's picture");
  const float* seg = poseNet.output("segmentation");
  const int32_t x0 = static_cast<int32_t>(box.x0 * kBodySide + 0.5f), y0 = static_cast<int32_t>(box.y0 * kBodySide + 0.5f);
  for (int32_t y = 0; y < h; ++y) {
    const float* row = seg + static_cast<size_t>(y0 + y) * kBodySide + x0;
    for (int32_t x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = nn::sigmoidOf(row[x]);
  }
  return out;
}

void FrameAnalyser::postProcess(const uint8_t* frame, int32_t w, int32_t h, const float* mask,
                                SubjectInfo* info, std::vector<uint8_t>* maskBytes) {
  const int32_t n = w * h;
  if (currentMask.data() != mask) {
    currentMask.resize(static_cast<size_t>(n));
    std::memcpy(currentMask.data(), mask, static_cast<size_t>(n) * sizeof(float));
  }
  float* m = currentMask.data();
  if (!frameStarted) startFrame(frame, w, h);
  frameStarted = false;
  blendWithPrevious(m, w, h);
  const ConnectedArea person = largestRegion(m, w, h);
  info->hasPerson = person.count > 0;
  measureLumaAndAlpha(frame, m, w, h, info);
  if (info->hasPerson) {
    locateBoxAndHead(person, w, h, info);
  } else {
    const SubjectInfo defaults;
    std::copy(defaults.box, defaults.box + 4, info->box);
    std::copy(defaults.head, defaults.head + 3, info->head);
  }
  writeMaskBytes(m, w, h, maskBytes);
}

// The frame's luma, and the motion from the last analysed frame of its size; true
// when that frame is another picture (cut_match.h).
bool FrameAnalyser::startFrame(const uint8_t* frame, int32_t w, int32_t h) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  frameLuma.resize(n);
  lumaOf(frame, n, frameLuma.data());
  flow.setFrame(frameLuma.data(), w, h);
  frameStarted = true;
  flowMoves = false;
  if (previousWidth != w || previousHeight != h) return false;
  flowMoves = flow.estimate();
  return flow.matchShare() < kCutMatchedShare;
}

// Temporal blend: confident values are taken almost as they are, uncertain ones
// move only part of the way, so the edge does not flicker. The last blended mask
// is first carried with the picture from its frame to this one, so a moving edge
// is not dragged behind: where nothing of it lands (the place a performer left)
// the new value is taken as it is; a still picture leaves it as it was. The first
// frame of a size is taken as it is.
void FrameAnalyser::blendWithPrevious(float* m, int32_t w, int32_t h) {
  const int32_t n = w * h;
  if (previousWidth == w && previousHeight == h) {
    const float* p = previousMask.data();
    if (flowMoves) {
      movedMask.resize(static_cast<size_t>(n));
      flow.warp(previousMask.data(), movedMask.data());
      p = movedMask.data();
      for (int32_t i = 0; i < n; ++i) {
        if (movedMask[static_cast<size_t>(i)] == WorkerFlowCpu::kNothing) movedMask[static_cast<size_t>(i)] = m[i];
      }
    }
    for (int32_t i = 0; i < n; ++i) {
      const float a = std::fabs(2.0f * m[i] - 1.0f) * 0.65f + 0.35f;
      m[i] = p[i] + a * (m[i] - p[i]);
    }
  }
  previousMask.resize(static_cast<size_t>(n));
  std::memcpy(previousMask.data(), m, static_cast<size_t>(n) * sizeof(float));
  previousWidth = w;
  previousHeight = h;
}

// The largest area of values >= 0.5 large enough to be a person (none: count 0);
// among equal sizes the first found in row-major order. Leaves every area's label
// in `labels` for the head search.
ConnectedArea FrameAnalyser::largestRegion(const float* m, int32_t w, int32_t h) {
  ConnectedArea best;
  if (findConnectedAreas(AreaSearch{m, w, h, 0.5f, minPersonArea(w * h)}, &labels, &stack, &best, 1) == 0) {
    return ConnectedArea{};
  }
  return best;
}

// Luma percentiles of the frame and of every person pixel (not only the largest
// region), and the transparent pixels.
void FrameAnalyser::measureLumaAndAlpha(const uint8_t* frame, const float* m, int32_t w, int32_t h,
                                        SubjectInfo* info) {
  const int32_t n = w * h;
  std::fill(frameHist, frameHist + 64, 0);
  std::fill(personHist, personHist + 64, 0);
  int32_t personPixels = 0, transparent = 0;
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* src = frame + static_cast<size_t>(h - 1 - r) * static_cast<size_t>(w) * 4;
    const float* mr = m + static_cast<size_t>(r) * static_cast<size_t>(w);
    for (int32_t c = 0; c < w; ++c, src += 4) {
      const float luma = luma709(src[0] * kByteScale, src[1] * kByteScale, src[2] * kByteScale);
      const int32_t bin = std::min(63, std::max(0, static_cast<int32_t>(luma * 64.0f)));
      ++frameHist[bin];
      if (mr[c] >= 0.5f) {
        ++personHist[bin];
        ++personPixels;
      }
      if (src[3] < 128) ++transparent;
    }
  }
  static const double kQ[3] = {0.1, 0.5, 0.9};
  for (int k = 0; k < 3; ++k) info->frameLuma[k] = percentile(frameHist, n, kQ[k]);
  for (int k = 0; k < 3; ++k) {
    info->personLuma[k] = personPixels > n / 400 ? percentile(personHist, personPixels, kQ[k])
                                                 : info->frameLuma[k];
  }
  info->hasAlpha = transparent > n / 200;
}

// The person's box in frame uv, and the head: the region's pixels in a band at
// the top of the box.
void FrameAnalyser::locateBoxAndHead(const ConnectedArea& person, int32_t w, int32_t h, SubjectInfo* info) const {
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  info->box[0] = static_cast<float>(person.minX) / fw;
  info->box[1] = 1.0f - static_cast<float>(person.maxY + 1) / fh;
  info->box[2] = static_cast<float>(person.maxX + 1) / fw;
  info->box[3] = 1.0f - static_cast<float>(person.minY) / fh;

  const int32_t bh = person.maxY - person.minY + 1;
  const double f = fh / fw < 1.0f ? 0.1 : 0.08;
  const int32_t band = std::max(2, static_cast<int32_t>(f * bh) + 2);
  const int32_t bandEnd = std::min(person.maxY + 1, person.minY + band);
  int32_t count = 0, maxRowWidth = 0;
  double sum = 0.0;
  for (int32_t y = person.minY; y < bandEnd; ++y) {
    const int32_t* lr = labels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    int32_t left = -1, right = -1;
    for (int32_t x = person.minX; x <= person.maxX; ++x) {
      if (lr[x] != person.label) continue;
      ++count;
      sum += x;
      if (left < 0) left = x;
      right = x;
    }
    if (left >= 0) maxRowWidth = std::max(maxRowWidth, right - left + 1);
  }
  const float headX = static_cast<float>((sum / count + 0.5) / w);
  float r = std::min(0.09f * static_cast<float>(bh), static_cast<float>(maxRowWidth) * 0.5f);
  if (!(r > 1.5f)) r = 1.5f;
  const float drop = std::min(1.1f * r, static_cast<float>(band));
  info->head[0] = headX;
  info->head[1] = 1.0f - (static_cast<float>(person.minY) + drop + 0.5f) / fh;
  info->head[2] = r / fh;
}

// Back to bottom-up rows, the orientation of the upload.
void FrameAnalyser::writeMaskBytes(const float* m, int32_t w, int32_t h, std::vector<uint8_t>* maskBytes) {
  maskBytes->resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  uint8_t* out = maskBytes->data();
  for (int32_t r = 0; r < h; ++r) {
    const float* mr = m + static_cast<size_t>(r) * static_cast<size_t>(w);
    uint8_t* dst = out + static_cast<size_t>(h - 1 - r) * static_cast<size_t>(w);
    for (int32_t c = 0; c < w; ++c) dst[c] = maskByte(mr[c]);
  }
}

void FrameAnalyser::fillFaceInput(const uint8_t* crop, float* input) {
  for (int32_t r = 0; r < kFaceCrop; ++r) {
    const uint8_t* src = crop + static_cast<size_t>(kFaceCrop - 1 - r) * kFaceCrop * 4;
    for (int32_t c = 0; c < kFaceCrop; ++c, src += 4, input += 3) {
      input[0] = src[0] * kFaceByteScale - 1.0f;
      input[1] = src[1] * kFaceByteScale - 1.0f;
      input[2] = src[2] * kFaceByteScale - 1.0f;
    }
  }
}

void FrameAnalyser::decodeFace(const float* regressors, const float* scores, const float faceRoi[4],
                               SubjectInfo* info) const {
  int32_t best = -1;
  float bestScore = 0.5f;
  for (int32_t i = 0; i < kAnchors; ++i) {
    const float s = std::min(100.0f, std::max(-100.0f, scores[i]));
    const float score = 1.0f / (1.0f + std::exp(-s));
    if (score > bestScore) {
      bestScore = score;
      best = i;
    }
  }
  if (best < 0) {
    info->hasFace = false;
    std::fill(info->face, info->face + 4, 0.0f);
    return;
  }
  const float* r = regressors + static_cast<size_t>(best) * 16;
  // Regressors are in the network's input pixels.
  constexpr float kCrop = static_cast<float>(kFaceCrop);
  const float cx = anchorXY[best * 2] + r[0] / kCrop;
  const float cy = anchorXY[best * 2 + 1] + r[1] / kCrop;
  const float fw = r[2] / kCrop, fh = r[3] / kCrop;
  const float rx = faceRoi[0], ry = faceRoi[1], rw = faceRoi[2], rh = faceRoi[3];
  info->hasFace = true;
  info->face[0] = rx + (cx - fw / 2.0f) * rw;
  info->face[1] = ry + (1.0f - (cy + fh / 2.0f)) * rh;
  info->face[2] = rx + (cx + fw / 2.0f) * rw;
  info->face[3] = ry + (1.0f - (cy - fh / 2.0f)) * rh;
}

void nextFaceRegion(const SubjectInfo& info, float viewAspect, float roi[4]) {
  float cx, cy, s;
  if (info.hasFace) {
    cx = (info.face[0] + info.face[2]) * 0.5f;
    cy = (info.face[1] + info.face[3]) * 0.5f;
    const float half = (info.face[3] - info.face[1]) * 0.5f;
    s = half < 0.01f ? 0.06f : 4.2f * half;
  } else {
    cx = info.head[0];
    cy = info.head[1];
    s = 4.2f * info.head[2];
  }
  if (!(s > 0.06f)) s = 0.06f;
  if (s >= 1.0f) s = 1.0f;
  const float a = viewAspect > 0.1f ? viewAspect : 0.1f;
  roi[0] = cx - s / (2.0f * a);
  roi[1] = cy - s / 2.0f;
  roi[2] = s / a;
  roi[3] = s;
}

}  // namespace fx
