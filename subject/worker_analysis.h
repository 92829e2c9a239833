// The analysis worker's own state and the work it does on one reduced frame:
// the networks, then the post-processing that turns a person probability map and
// the frame into the 8-bit mask and the frame analysis. Nothing here touches GL
// or the hand-off area; the worker owns one FrameAnalyser for its thread's life.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "fx/subject_info.h"
#include "subject/connected_areas.h"
#include "subject/frame_packet.h"
#include "subject/person_finder.h"
#include "subject/subject_hooks.h"
#include "subject/subject_regions.h"
#include "subject/worker_flow_cpu.h"
#include "nn/page_block.h"
#include "nn/runner.h"

namespace fx {

class FrameAnalyser {
 public:
  static constexpr int32_t kAnchors = 896;

  FrameAnalyser();

  // Stops the networks between layers (and loads between steps) once `*flag` is
  // true; analyse() then gives the frame up.
  void setStopFlag(const std::atomic<bool>* flag);
  // Test seam: called on this thread before each layer of the segmentation networks.
  void setLayerHook(const std::function<void(size_t)>& hook);
  // Test seam: a stand-in for the person detector (SubjectHooks::detect).
  void setDetectOverride(const DetectFn& detect) { detectOverride = detect; }

  // One frame: the segmentation network looks at each of its plan's looks but the
  // search tiles, the person detector at those the plan asks it to (the whole
  // frame now and then, a tile), their outputs are put together into a mask of
  // the whole frame (width x height, as block 0) where someone confirms a person,
  // and the rest of the analysis works on that mask. Fills `info` and `maskBytes`
  // (width x height, bottom-up), plans the next frame's looks (plannedLooks()) and
  // returns true; false when a stop was requested before the frame was done
  // (`info` and `maskBytes` are then not to be used). Throws whatever the engine or
  // an allocation throws.
  bool analyse(const FramePacket& frame, const SegmentFn& segmentOverride, SubjectInfo* info,
               std::vector<uint8_t>* maskBytes);
  // Where the next frame is to be looked at: the whole frame alone until a frame
  // has been analysed, and after a cut.
  const RegionPlan& plannedLooks() const { return planned; }
  // The frames analysed so far that were another picture than the one before.
  uint64_t cuts() const { return cuts_; }
  bool lastFrameWasCut() const { return lastCut_; }
  const RegionTracker& tracker() const { return regions; }

  // The tracks as a worker that leaves hands them on, and the aspects they are
  // for: the next worker's analyser starts from them (takeTracksOver), so that
  // the first frame it is handed looks where the performers were. A few hundred
  // bytes; the outputs the tracker holds are let go.
  struct KeptTracks {
    RegionTracker::Memory tracker;
    float frameAspect = 0.0f, networkAspect = 0.0f;  // 0: nothing analysed yet
  };
  static_assert(sizeof(KeptTracks) <= 512, "the hand-off area keeps these while no worker runs");
  KeptTracks handTracksOn();
  void takeTracksOver(const KeptTracks& kept);

  // Everything after the segmentation network: temporal blend, largest region,
  // luma percentiles, transparency, box and head, mask bytes. `mask` holds the
  // network's w x h probabilities, rows top-down. Face fields are left alone.
  void postProcess(const uint8_t* frame, int32_t w, int32_t h, const float* mask, SubjectInfo* info,
                   std::vector<uint8_t>* maskBytes);

  // The face network's outputs (896 x 16 regressors, 896 score logits) decoded into
  // `hasFace` and `face`, in frame uv, for a crop of region `faceRoi`.
  void decodeFace(const float* regressors, const float* scores, const float faceRoi[4],
                  SubjectInfo* info) const;

  // Fills the face network input (kFaceCrop x kFaceCrop x 3, top row first) from the RGBA8 crop
  // (rows bottom-up), scaled to -1..1.
  static void fillFaceInput(const uint8_t* crop, float* input);

  // The luma of the frame last post-processed (rows as stored), one byte a pixel,
  // as the reduction pass computes it for the motion estimate: Rec. 709 weights on
  // the stored colour. Swapped into `luma`, whose buffer the analyser keeps for
  // the next frame's.
  void takeFrameLuma(nn::PageVector<uint8_t>* luma) { luma->swap(frameLuma); }

  const float* anchors() const { return anchorXY.data(); }
  // The blended mask of the last frame (rows top-down) and its size.
  const nn::PageVector<float>& blendedMask() const { return previousMask; }

 private:
  bool stopRequested() const;
  // The person probabilities (w x h, top-down) from the network or the override;
  // null when the network's load was stopped.
  // The override writes into `scratch` (w x h floats).
  const float* segment(const uint8_t* frame, AnalysisSize size, const SegmentFn& segmentOverride, float* scratch);
  bool runLooks(const FramePacket& frame, const RegionPlan& plan, const SegmentFn& segmentOverride,
                const float** outputs);
  // A tracked person's look through the full-body network: its person
  // probabilities (w x h, top-down, into `out`), zero where the network's presence
  // says nobody is there; null when a stop cut it short.
  const float* bodyLook(const uint8_t* block, AnalysisSize size, float minPresence, float* out);
  // The people in one look (its block, and its output when it has one); false
  // when a stop cut the detector short.
  bool detect(const uint8_t* block, const FramePacket& frame, const Look& look, const float* output,
              const SegmentFn& segmentOverride, FoundPeople* found);
  bool confirmByFace(const uint8_t* block, const FramePacket& frame, FoundPeople* found);
  void standInPeople(const float* output, int32_t w, int32_t h, const RegionRect& rect, FoundPeople* found);
  bool startFrame(const uint8_t* frame, int32_t w, int32_t h);
  void blendWithPrevious(float* m, int32_t w, int32_t h);
  ConnectedArea largestRegion(const float* m, int32_t w, int32_t h);
  void measureLumaAndAlpha(const uint8_t* frame, const float* m, int32_t w, int32_t h, SubjectInfo* info);
  void locateBoxAndHead(const ConnectedArea& person, int32_t w, int32_t h, SubjectInfo* info) const;
  static void writeMaskBytes(const float* m, int32_t w, int32_t h, std::vector<uint8_t>* maskBytes);

  nn::Runner segSquare;
  nn::Runner segLandscape;
  nn::Runner faceNet;
  nn::Runner poseNet;  // the full-body network, for the tracked people
  PersonFinder finder;
  DetectFn detectOverride;
  FoundPeople found_;
  std::vector<float> anchorXY;  // 896 (x, y), crop coordinates, y down
  const std::atomic<bool>* stopFlag = nullptr;

  // The frame-sized buffers take whole pages, which go back to the system with the
  // analyser when its worker leaves.
  RegionTracker regions;
  RegionPlan planned = wholeFramePlan();
  float regionFrameAspect = 0.0f;    // the aspects the tracker was reset for
  float regionNetworkAspect = 0.0f;
  nn::PageVector<float> lookOutput[kMaxRegionRuns];
  nn::PageVector<float> standInOutput;  // a stand-in network's picture of a look that ran none
  nn::PageVector<float> currentMask;
  nn::PageVector<float> previousMask;
  nn::PageVector<float> movedMask;     // previousMask carried to the current frame
  nn::PageVector<uint8_t> frameLuma;   // the current frame's, for the flow and the render side
  WorkerFlowCpu flow;                      // from the last analysed frame to this one
  bool frameStarted = false;  // this frame's luma and motion are known (startFrame)
  bool flowMoves = false;     // and the motion is not zero
  uint64_t cuts_ = 0;
  bool lastCut_ = false;
  int32_t previousWidth = 0;
  int32_t previousHeight = 0;
  nn::PageVector<int32_t> labels;
  nn::PageVector<int32_t> stack;
  int32_t frameHist[64] = {};
  int32_t personHist[64] = {};
};

// The face-crop region (x0, y0, w, h in frame uv) to capture next, from a frame's
// analysis with a person in it; a square of the picture at aspect `viewAspect`.
void nextFaceRegion(const SubjectInfo& info, float viewAspect, float roi[4]);

}  // namespace fx
