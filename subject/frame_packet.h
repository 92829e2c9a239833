// What one capture hands from the render thread to the worker: the analysis
// frame's size, the looks it was drawn for, the face crop, and where each of them
// lies in the read-back bytes. Both sides lay the bytes out through PacketLayout
// alone.
//
// Bytes, in this order: `blocks` images of the analysis size, RGBA8, rows
// bottom-up as GL reads them (block 0 the whole frame, then one for each look of
// the plan that is not the whole frame, in the plan's order, each a region of the
// frame drawn at the whole analysis size); then, with a face crop, kFaceCrop x
// kFaceCrop RGBA8 of the face region, rows bottom-up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "subject/region_plan.h"

namespace fx {

// The analysis frame is always this wide; its height follows the output's shape.
constexpr int32_t kAnalysisWidth = 256;
// The face crop's side, which is the face network's input size.
constexpr int32_t kFaceCrop = 128;

// The two analysis frames, one per segmentation network: 256 x 144 for outputs of
// aspect 1.3 and wider, 256 x 256 for the others.
class AnalysisSize {
 public:
  enum class Shape : int32_t { Landscape, Square };

  constexpr AnalysisSize() = default;
  constexpr explicit AnalysisSize(Shape shape) : shape_(shape) {}
  static constexpr AnalysisSize forAspect(float aspect) {
    return AnalysisSize(aspect >= 1.3f ? Shape::Landscape : Shape::Square);
  }

  constexpr Shape shape() const { return shape_; }
  constexpr bool landscape() const { return shape_ == Shape::Landscape; }
  constexpr int32_t width() const { return kAnalysisWidth; }
  constexpr int32_t height() const { return landscape() ? 144 : 256; }
  constexpr size_t pixels() const { return static_cast<size_t>(width()) * static_cast<size_t>(height()); }
  constexpr bool operator==(AnalysisSize o) const { return shape_ == o.shape_; }
  constexpr bool operator!=(AnalysisSize o) const { return shape_ != o.shape_; }

 private:
  Shape shape_ = Shape::Landscape;
};

// Blocks a frame captured with `plan` carries: the whole frame, and one for each
// look that is not the whole frame.
int32_t blocksFor(const RegionPlan& plan);

// Where the parts of a packet's bytes lie.
struct PacketLayout {
  size_t blockBytes = 0;  // one analysis-frame image
  int32_t blocks = 1;
  bool faceCrop = false;

  static constexpr size_t kFaceCropBytes = static_cast<size_t>(kFaceCrop) * kFaceCrop * 4;

  size_t blockOffset(int32_t block) const { return blockBytes * static_cast<size_t>(block); }
  size_t faceCropOffset() const { return blockOffset(blocks); }
  size_t bytes() const { return faceCropOffset() + (faceCrop ? kFaceCropBytes : 0); }
};

// What a capture was drawn for: everything of a packet but its bytes.
struct CaptureDesc {
  AnalysisSize size;
  float frameAspect = 16.0f / 9.0f;  // the input's width / height
  RegionPlan plan = wholeFramePlan();  // the looks the blocks were drawn for
  bool hasFaceCrop = false;
  float faceRoi[4] = {0, 0, 0, 0};  // x0, y0, w, h in frame uv

  int32_t blocks() const { return blocksFor(plan); }
  PacketLayout layout() const {
    return PacketLayout{size.pixels() * 4, blocks(), hasFaceCrop};
  }
};

// A reduced frame handed to the worker.
struct FramePacket : CaptureDesc {
  std::vector<uint8_t> pixels;  // layout() bytes
};

}  // namespace fx
