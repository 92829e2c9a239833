// The analysis worker: one thread per analyser, and the hand-off area it shares
// with the render thread. Everything here but the calls below is the worker's.
//
// In: a captured frame (handOff), copied into the area while the worker is idle;
// the output's aspect and that the instance is drawn (idleFor, markDrawn).
// Out: the newest mask, its frame's luma and analysis (takeResult), and where the
// next capture is to look (nextCapture). A worker that leaves for idleness hands
// its tracks on through the area: the next one looks where the performers were.
// Rules: every field of the area is read and written under `mutex_` alone; buffers
// change hands by exchange, never by sharing; the render thread never waits for
// the worker but in stop(). A worker whose instance is not drawn for its idle exit
// leaves by itself, freeing what it held, and tend() starts the next.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fx/subject_info.h"
#include "nn/page_block.h"
#include "subject/frame_packet.h"
#include "subject/subject_hooks.h"
#include "subject/worker_analysis.h"

namespace fx {

// What the worker publishes: an 8-bit mask (rows bottom-up) and the analysis.
struct AnalysisResult {
  std::vector<uint8_t> maskBytes;
  nn::PageVector<uint8_t> frameLuma;  // the luma of the frame it was computed from, rows as the mask's
  int32_t maskWidth = 0;
  int32_t maskHeight = 0;
  SubjectInfo info;
  // A cut came since the last result taken up (cut_match.h): this analysis is of
  // another shot, and its places are taken as they are, not approached.
  bool newShot = false;
};

// What the worker asked the next capture for.
struct CaptureRequest {
  RegionPlan plan;
  float faceRoi[4];
};

// The hand-off area's counters and flags, as one moment under the lock.
struct WorkerState {
  uint64_t publishedSeq = 0;
  bool framePending = false;
  bool workerBusy = false;
  bool stopRequested = false;
  bool workerGone = false;     // the last worker left for idleness and is done
  bool workerRunning = false;  // a thread is there (perhaps gone, not yet joined)
  bool abandonFrame = false;
  bool publishedMaskEmpty = true;
  size_t pendingCapacity = 0;  // bytes the hand-off buffer holds storage for
  float nextFaceRoi[4] = {0, 0, 0, 0};
  RegionPlan nextPlan;
  SubjectInfo publishedInfo;
  uint32_t workerStarts = 0;
  uint64_t framesHandedOff = 0;
  bool tracksKept = false;     // a worker that left handed its tracks on, not yet taken
  int32_t keptTrackCount = 0;
};

class AnalysisWorker {
 public:
  // How long an instance goes undrawn before its worker leaves.
  static constexpr std::chrono::milliseconds kIdleExit{2000};

  explicit AnalysisWorker(const SubjectHooks& hooks) : hooks_(hooks) {}
  ~AnalysisWorker() { stop(); }
  AnalysisWorker(const AnalysisWorker&) = delete;
  AnalysisWorker& operator=(const AnalysisWorker&) = delete;

  // Render thread. Starts a worker when none is there, joining one that left
  // for idleness first; `handsNothing` (Input Alpha) does not bring back one that
  // left.
  void tend(bool handsNothing);
  // Asks the worker to end, gives up its frame in hand and joins it; the area
  // keeps its buffers and sequence numbers.
  void stop();
  void markDrawn();
  // Records the output's aspect; whether the worker can take a frame now.
  bool idleFor(float aspect);
  bool canTake();
  CaptureRequest nextCapture();
  // Copies `desc`'s layout bytes from `bytes` into the area and wakes the worker.
  void handOff(const uint8_t* bytes, const CaptureDesc& desc);
  // When a result newer than `*consumed` is published: `use(result)` under the
  // lock (it may read the result's buffers in place), `*consumed` catches up, and
  // the published info is returned in `*info`. False when there is none.
  template <class Use>
  bool takeResult(uint64_t* consumed, SubjectInfo* info, Use&& use) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (publishedSeq_ == *consumed || published_.maskBytes.empty()) return false;
    *consumed = publishedSeq_;
    use(static_cast<const AnalysisResult&>(published_));
    *info = published_.info;
    published_.newShot = false;
    return true;
  }
  uint64_t publishedSeq();

  WorkerState state();
  // Tests: the idle exit given to the next worker that starts.
  void setIdleExit(std::chrono::milliseconds idle) { idleExit_ = idle; }
  // Tests: a result put into the area as the worker would publish it, the next
  // capture's request set, and the published mask as it is.
  void publishForTest(const std::vector<uint8_t>& bytes, int32_t w, int32_t h, const SubjectInfo& info);
  void setNextPlanForTest(const RegionPlan& plan);
  void setNextFaceRoiForTest(const float roi[4]);
  std::vector<uint8_t> publishedMaskForTest();
  // Tests, from any thread: whether a stop has been asked for and not yet finished.
  bool stopRequestedForTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopRequested_;
  }
  // Tests: whether the lock is free now (nothing kept it after a failure).
  bool lockFreeForTest() {
    if (!mutex_.try_lock()) return false;
    mutex_.unlock();
    return true;
  }

 private:
  struct Own;  // the worker thread's own buffers
  void start();
  void main(std::chrono::milliseconds idle);
  bool analyseFrames(std::chrono::milliseconds idle);
  // Waits for a frame and takes it (true), or finds a stop or an idle exit (false,
  // `*leave` telling which).
  bool takeFrame(std::chrono::milliseconds idle, FramePacket* frame, std::vector<uint8_t>* spare, bool* leave);
  bool quietFor(std::chrono::milliseconds idle, std::chrono::milliseconds* wait) const;
  void publish(const FramePacket& frame, Own& own);
  void takeKeptTracks(Own& own);
  void handTracksOn(Own& own);

  const SubjectHooks& hooks_;
  std::chrono::milliseconds idleExit_ = kIdleExit;
  uint32_t starts_ = 0;          // workers started since construction
  uint64_t framesHandedOff_ = 0;  // frames put into the area
  bool retired_ = false;         // the last worker left for idleness and was joined

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // The hand-off area: only under mutex_.
  bool stopRequested_ = false;
  bool framePending_ = false;
  bool busy_ = false;
  // Set by a worker that left for idleness as its last act, when all it held is
  // freed and joining it is instant. Cleared when the next worker starts.
  bool gone_ = false;
  FramePacket pendingFrame_;
  AnalysisResult published_;
  float nextFaceRoi_[4] = {0.35f, 0.55f, 0.3f, 0.3f};
  RegionPlan nextPlan_ = wholeFramePlan();
  // The tracks a worker that left for idleness handed on (with nextPlan_ the plan
  // they give), for the next worker to start from; dropped by a stop.
  FrameAnalyser::KeptTracks keptTracks_;
  bool tracksKept_ = false;
  uint64_t publishedSeq_ = 0;
  float viewAspect_ = 1.7777778f;
  // Raised by stop() together with stopRequested_, read without the lock by the
  // worker's networks between layers: a busy worker gives up its frame instead of
  // holding the host's thread in the join for a whole load and analysis.
  std::atomic<bool> abandonFrame_{false};
  // When the instance last drew with the analyser (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> lastFrameTicks_{0};
};

}  // namespace fx
