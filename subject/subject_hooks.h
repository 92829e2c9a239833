// Seams for tests, empty in the product: what a test puts in place of the network,
// where it may wait on the worker, and which read-backs it holds back. Set them
// before the worker starts (Subject::hooks).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace fx {

// Replaces the segmentation network: writes w x h person probabilities, rows
// top-down, for a frame of w x h RGBA8 pixels stored bottom-up.
using SegmentFn = std::function<void(const uint8_t* frame, int32_t w, int32_t h, float* mask)>;

// Replaces the person detector: writes at most `capacity` people found in a frame
// of w x h RGBA8 pixels stored bottom-up, each a box x0, y0, x1, y1 of that picture
// (0 to 1, y up), and returns how many. Without it, a test that replaces the
// segmentation network has its stand-in's people (areas of at least a half) found.
using DetectFn = std::function<int32_t(const uint8_t* frame, int32_t w, int32_t h, float* boxes, int32_t capacity)>;

struct SubjectHooks {
  SegmentFn segment;                 // replaces the segmentation network
  DetectFn detect;                   // replaces the person detector
  std::function<void()> frameTaken;  // on the worker right after it took a frame
  uint32_t holdReadbacks = 0;        // bit i: read-back slot i is not finished yet
  std::function<void(size_t)> segmentationLayer;  // on the worker, before each network layer
  std::function<void()> leaving;     // on the worker right after it decided to leave for idleness
  std::function<void()> handedOff;   // on the render thread right after it handed the worker a frame
};

}  // namespace fx
