#include "subject/worker_thread.h"

#include <algorithm>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "gl/log.h"
#include "subject/module_pin.h"
#include "subject/worker_analysis.h"

namespace fx {
namespace {

std::atomic<bool> gSkipLogged{false};

// The C library keeps what a thread freed in its heap arena for later allocations
// there. A worker that leaves for idleness has freed its buffers there, which
// nothing reuses while its instance is idle (the analyser's frame-sized buffers and
// the networks' tensors and weights take whole pages and are gone already): the
// free pages go back to the system. One trim at a time, since each walks every
// arena: workers leaving meanwhile count on it, and it runs once more for them.
std::atomic<int> gTrimRequests{0};

void giveBackFreedHeap() {
#if defined(__GLIBC__)
  if (gTrimRequests.fetch_add(1) != 0) return;
  for (int seen = 1;;) {
    malloc_trim(0);
    if (gTrimRequests.compare_exchange_strong(seen, 0)) break;  // none came meanwhile
  }
#endif
}

}  // namespace

// The worker thread's own state: networks, buffers, the previous mask. Built as
// the thread starts, so a restarted worker loads its networks again on first use.
struct AnalysisWorker::Own {
  FrameAnalyser analyser;
  std::vector<uint8_t> maskBytes;
  nn::PageVector<uint8_t> frameLuma;
  SubjectInfo info;
};

// One that left for idleness has returned by the time it is marked gone, so
// joining it here is instant; a frame arriving meanwhile waits in the hand-off area
// for the next worker, which a later frame starts once the old one is gone
// (freeing its networks takes a few milliseconds).
void AnalysisWorker::tend(bool handsNothing) {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!gone_) return;  // working, waiting, or still freeing what it held
    }
    thread_.join();
    retired_ = true;
  }
  if (retired_ && handsNothing) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = false;
    // Without tracks handed on (the first worker, or one after a stop) the new
    // worker's tracker starts with nothing seen.
    if (!tracksKept_) nextPlan_ = wholeFramePlan();
  }
  retired_ = false;
  pinModule();
  start();
}

void AnalysisWorker::start() {
  try {
    thread_ = std::thread(&AnalysisWorker::main, this, idleExit_);
    ++starts_;
  } catch (...) {
    fx::log("cannot start analysis thread");
  }
}

void AnalysisWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  abandonFrame_ = true;
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  abandonFrame_ = false;
  retired_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = false;
  framePending_ = false;
  busy_ = false;
  gone_ = false;
  tracksKept_ = false;
}

void AnalysisWorker::markDrawn() {
  lastFrameTicks_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool AnalysisWorker::idleFor(float aspect) {
  std::lock_guard<std::mutex> lock(mutex_);
  viewAspect_ = aspect;
  return !framePending_ && !busy_;
}

bool AnalysisWorker::canTake() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !framePending_ && !busy_;
}

CaptureRequest AnalysisWorker::nextCapture() {
  CaptureRequest what;
  std::lock_guard<std::mutex> lock(mutex_);
  std::copy(nextFaceRoi_, nextFaceRoi_ + 4, what.faceRoi);
  what.plan = nextPlan_;
  return what;
}

void AnalysisWorker::handOff(const uint8_t* bytes, const CaptureDesc& desc) {
  const size_t n = desc.layout().bytes();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingFrame_.pixels.resize(n);
    std::memcpy(pendingFrame_.pixels.data(), bytes, n);
    static_cast<CaptureDesc&>(pendingFrame_) = desc;
    framePending_ = true;
  }
  ++framesHandedOff_;
  wake_.notify_one();
}

uint64_t AnalysisWorker::publishedSeq() {
  std::lock_guard<std::mutex> lock(mutex_);
  return publishedSeq_;
}

void AnalysisWorker::main(std::chrono::milliseconds idle) {
  // A stop leaves the heap as it is: the host's thread waits in the join.
  if (analyseFrames(idle)) giveBackFreedHeap();
  // Everything this worker allocated is freed by now: the render thread's join of
  // a worker marked gone waits for nothing but the thread's exit.
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = true;
}

// Analyses handed frames until a stop (false) or until the instance has not drawn
// for `idle` (true); what it allocated is freed when it returns.
bool AnalysisWorker::analyseFrames(std::chrono::milliseconds idle) {
  Own own;
  own.analyser.setStopFlag(&abandonFrame_);
  if (hooks_.segmentationLayer) own.analyser.setLayerHook(hooks_.segmentationLayer);
  if (hooks_.detect) own.analyser.setDetectOverride(hooks_.detect);
  takeKeptTracks(own);
  FramePacket frame;
  std::vector<uint8_t> spareHandOff;
  bool leave = false;
  while (takeFrame(idle, &frame, &spareHandOff, &leave)) {
    if (hooks_.frameTaken) hooks_.frameTaken();
    try {
      publish(frame, own);
    } catch (...) {
      if (!gSkipLogged.exchange(true)) fx::log("analysis frame skipped (exception)");
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
  }
  if (!leave) return false;
  handTracksOn(own);
  if (hooks_.leaving) hooks_.leaving();
  // The networks and buffers are freed on the way out, outside the lock.
  return true;
}

void AnalysisWorker::takeKeptTracks(Own& own) {
  FrameAnalyser::KeptTracks kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tracksKept_) return;
    kept = keptTracks_;
    tracksKept_ = false;
  }
  own.analyser.takeTracksOver(kept);
}

// The next capture, which may come before the next worker starts, is drawn with
// the plan the handed-on tracks give.
void AnalysisWorker::handTracksOn(Own& own) {
  const FrameAnalyser::KeptTracks kept = own.analyser.handTracksOn();
  std::lock_guard<std::mutex> lock(mutex_);
  keptTracks_ = kept;
  tracksKept_ = true;
  nextPlan_ = own.analyser.plannedLooks();
}

// Whether the instance has not drawn for `idle`; if it has, how long to wait next.
bool AnalysisWorker::quietFor(std::chrono::milliseconds idle, std::chrono::milliseconds* wait) const {
  const auto quiet = std::chrono::steady_clock::now() -
                     std::chrono::steady_clock::time_point(
                         std::chrono::steady_clock::duration(lastFrameTicks_.load(std::memory_order_relaxed)));
  if (quiet >= idle) return true;
  *wait = std::chrono::duration_cast<std::chrono::milliseconds>(idle - quiet) + std::chrono::milliseconds(1);
  return false;
}

bool AnalysisWorker::takeFrame(std::chrono::milliseconds idle, FramePacket* frame, std::vector<uint8_t>* spare,
                               bool* leave) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A stop request wins over a pending frame. The instance may be drawn without a
  // frame for the worker (read-backs on their way, a slow host, Input Alpha): the
  // worker stays while frames come, and leaves once none came for `idle`.
  bool woken = false;
  for (auto wait = idle;;) {
    woken = wake_.wait_for(lock, wait, [this] { return stopRequested_ || framePending_; });
    if (woken || quietFor(idle, &wait)) break;
  }
  if (stopRequested_) return false;
  if (!woken) {
    // No frame for `idle`: leave. Decided under the lock, so no frame is handed
    // over in between; one handed over from now on waits for the next worker. The
    // hand-off buffer goes too (the render side grows it again on return).
    *leave = true;
    spare->swap(pendingFrame_.pixels);
    return false;
  }
  // The whole packet changes hands; the area keeps this worker's last buffer for
  // the next hand-off to fill.
  std::swap(*frame, pendingFrame_);
  framePending_ = false;
  busy_ = true;
  return true;
}

void AnalysisWorker::publish(const FramePacket& frame, Own& own) {
  const bool done = own.analyser.analyse(frame, hooks_.segment, &own.info, &own.maskBytes);
  if (done) own.analyser.takeFrameLuma(&own.frameLuma);
  std::lock_guard<std::mutex> lock(mutex_);
  // Idle again in the same moment as the result appears: a render thread that sees
  // the result also sees a worker that takes the next frame.
  busy_ = false;
  // A frame given up for a stop, or finished just as the stop came, is not
  // published: the instance is going, and the join must not wait for it.
  if (!done || stopRequested_) return;
  own.maskBytes.swap(published_.maskBytes);
  own.frameLuma.swap(published_.frameLuma);
  published_.maskWidth = frame.size.width();
  published_.maskHeight = frame.size.height();
  published_.info = own.info;
  published_.newShot = published_.newShot || own.analyser.lastFrameWasCut();
  ++publishedSeq_;
  if (own.info.hasPerson) nextFaceRegion(own.info, viewAspect_, nextFaceRoi_);
  nextPlan_ = own.analyser.plannedLooks();
}

WorkerState AnalysisWorker::state() {
  WorkerState s;
  s.workerRunning = thread_.joinable();
  s.abandonFrame = abandonFrame_.load();
  s.workerStarts = starts_;
  s.framesHandedOff = framesHandedOff_;
  std::lock_guard<std::mutex> lock(mutex_);
  s.publishedSeq = publishedSeq_;
  s.framePending = framePending_;
  s.workerBusy = busy_;
  s.stopRequested = stopRequested_;
  s.workerGone = gone_;
  s.publishedMaskEmpty = published_.maskBytes.empty();
  s.pendingCapacity = pendingFrame_.pixels.capacity();
  std::copy(nextFaceRoi_, nextFaceRoi_ + 4, s.nextFaceRoi);
  s.nextPlan = nextPlan_;
  s.publishedInfo = published_.info;
  s.tracksKept = tracksKept_;
  s.keptTrackCount = tracksKept_ ? keptTracks_.tracker.trackCount : 0;
  return s;
}

void AnalysisWorker::publishForTest(const std::vector<uint8_t>& bytes, int32_t w, int32_t h,
                                    const SubjectInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  published_.maskBytes = bytes;
  published_.maskWidth = w;
  published_.maskHeight = h;
  published_.info = info;
  ++publishedSeq_;
}

void AnalysisWorker::setNextPlanForTest(const RegionPlan& plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextPlan_ = plan;
}

void AnalysisWorker::setNextFaceRoiForTest(const float roi[4]) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::copy(roi, roi + 4, nextFaceRoi_);
}

std::vector<uint8_t> AnalysisWorker::publishedMaskForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_.maskBytes;
}

}  // namespace fx
