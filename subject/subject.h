// The subject analyser: finds the performer in every frame. The render-thread side
// reduces and reads back frames without waiting, uploads the worker's newest mask,
// smooths the analysis and draws the full-resolution mask; the worker thread runs
// the segmentation network on the CPU.
//
// The network finds people who fill much of its picture, and a performer on a
// stage is small in the frame. So the worker plans where the next frame is looked
// at (subject/subject_regions.h): the whole frame, regions around the performers it
// follows, search tiles. Each capture draws the whole frame and every planned
// region at the full analysis size, one after the other, into one read-back;
// the worker runs the network on each and puts what it saw back into a mask of
// the whole frame, which is all the rest of the pipeline sees. A performer who
// fills the frame is looked at through the whole frame alone.
//
// The worker lives while the instance is drawn, not while it exists: hosts keep
// instances of clips that are not playing, and each worker holds a thread and some
// 20 MB of networks. When the instance has not drawn with the analyser for
// `idleExit`, its worker leaves by itself, freeing its networks and buffers: the
// instance gets no call while it is idle, so the worker is the only one that can
// give them back. The next frame that captures for it starts a new one. The last
// mask and analysis stay on the render side, so a clip triggered again shows its
// print at once, until the new worker publishes.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "subject/worker_analysis.h"
#include "fx/subject_info.h"
#include "subject/render_motion_gpu.h"
#include "subject/render_pace.h"
#include "gl/gl_objects.h"
#include "gl/shader.h"

namespace fx {

struct ReadbackSlot {
  GLuint buffer = 0;
  GLsizeiptr capacity = 0;  // bytes of storage the buffer has
  GLsync fence = nullptr;  // none: the slot is free
  uint64_t serial = 0;     // capture order: the newest finished slot is handed over
  int32_t width = 0;
  int32_t height = 0;
  int32_t blocks = 1;      // analysis-frame images read back, as FramePacket
  float frameAspect = 16.0f / 9.0f;
  RegionPlan plan = wholeFramePlan();  // the looks the blocks were drawn for
  float faceRoi[4] = {0, 0, 0, 0};
  bool hasFaceCrop = false;
};

// What the worker publishes: an 8-bit mask (rows bottom-up) and the analysis.
struct AnalysisResult {
  std::vector<uint8_t> maskBytes;
  nn::PageVector<uint8_t> frameLuma;  // the luma of the frame it was computed from, rows as the mask's
  int32_t maskWidth = 0;
  int32_t maskHeight = 0;
  SubjectInfo info;
};

class Subject {
 public:
  static constexpr int kReadbackSlots = 3;
  static constexpr double kCapturePeriod = 1.0 / 30.0;         // captures: 30 a second at most
  static constexpr double kCaptureSlack = kCapturePeriod / 4;  // a frame this early is on time
  // How long an instance goes undrawn before its worker leaves.
  static constexpr std::chrono::milliseconds kIdleExit{2000};

  Subject();
  ~Subject();
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  bool init();
  void process(GLuint inputTexture, float maxU, float maxV, int32_t width, int32_t height,
               int32_t mode, float edgeSoft, bool faceRequest, double time, double deltaTime,
               GLuint hostFbo);
  void release();

  // Render-thread members.
  ShaderProgram downProgram;
  ShaderProgram refineProgram;
  ShaderProgram alphaProgram;
  FullScreenTriangle triangle;
  RenderTarget analysisTarget;  // each block of a capture in turn
  RenderTarget faceTarget;
  RenderTarget maskTarget;  // read by the plugin: the mask the effect samples
  Texture maskTexture;
  Texture whiteTexture;     // read by the plugin: the mask when maskTarget has no texture
  ReadbackSlot readback[kReadbackSlots];
  bool workerRetired = false;  // the last worker left for idleness and was joined
  double lastCaptureTime = -1.0;
  double captureSlot = -1.0;  // the capture schedule's last slot (captureDue)
  uint64_t captureSerial = 0;  // of the last capture
  uint64_t handedSerial = 0;   // of the last capture handed to the worker
  bool ready = false;
  int32_t analysisWidth = 256;
  int32_t analysisHeight = 144;
  SubjectInfo target;
  uint64_t consumedSeq = 0;
  SubjectInfo current;      // read by the effect: the smoothed analysis
  bool hasCurrent = false;
  PlacePace pace;                     // of the places in `target` (subject/render_pace.h)
  double targetTime = 0.0;            // when `target` arrived

  // The mask is computed from a frame captured a few frames back. The worker
  // publishes that frame's luma with the mask, and each frame the mask is moved
  // by the motion from its frame to the frame being drawn before it is refined
  // against the picture. The reduced frames are luma only (R8, read as grey):
  // the estimate looks at nothing else.
  RenderMotionGpu* motion = nullptr;  // the context's shared passes (SharedRenderMotion)
  RenderTarget drawnFrame;       // the frame being drawn, reduced as a capture reduces it
  Texture maskFrame;             // the reduced frame the uploaded mask was computed from
  bool maskFrameKnown = false;
  GLuint movedMask = 0;          // this frame's mask moved to the drawn frame, or 0

  // Given to each worker as it starts; tests shorten it.
  std::chrono::milliseconds idleExit = kIdleExit;
  uint32_t workerStarts = 0;     // workers started since construction
  uint64_t framesHandedOff = 0;  // frames put into the hand-off area

  // The worker and the hand-off area (every field below `wake` only under `mutex`).
  std::thread worker;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopRequested = false;
  bool framePending = false;
  bool workerBusy = false;
  // Set by a worker that left for idleness: `workerLeaving` as it decides (it takes
  // no frame after that), `workerGone` as its last act, when all it held is freed
  // and joining it is instant. Cleared when the next worker starts.
  bool workerLeaving = false;
  bool workerGone = false;
  FramePacket pendingFrame;
  AnalysisResult published;
  float nextFaceRoi[4] = {0.35f, 0.55f, 0.3f, 0.3f};
  RegionPlan nextPlan = wholeFramePlan();  // where the worker wants the next frame looked at
  uint64_t publishedSeq = 0;
  float viewAspect = 1.7777778f;
  // Raised by stop() together with stopRequested, read without the lock by the
  // worker's networks between layers: a busy worker gives up its frame instead of
  // holding the host's thread in the join for a whole load and analysis.
  std::atomic<bool> abandonFrame{false};
  // When the instance last drew with the analyser (steady clock ticks), read by the
  // worker as it decides whether it is idle.
  std::atomic<std::chrono::steady_clock::rep> lastFrameTicks{0};

  void startWorker();
  void stop();
  void workerMain(std::chrono::milliseconds idle);
  // Analyses handed frames until a stop (false) or until the instance has not
  // drawn for `idle` (true); what it allocated is freed when it returns.
  bool analyseFrames(std::chrono::milliseconds idle);

  // Seams for tests, empty in the product. Set them before the worker starts.
  struct TestHooks {
    SegmentFn segment;                 // replaces the segmentation network
    std::function<void()> frameTaken;  // runs on the worker right after it took a frame
    uint32_t holdReadbacks = 0;        // bit i: read-back slot i is not finished yet
    std::function<void(size_t)> segmentationLayer;  // on the worker, before each network layer
    std::function<void()> leaving;     // on the worker right after it decided to leave for idleness
  } hooks;

 private:
  // The steps of one frame, in the order process() takes them.
  struct MaskSize {
    int32_t width, height;
  };
  struct Input {  // the host's picture as the passes sample it
    GLuint texture;
    float maxU, maxV;
  };
  static MaskSize maskSizeFor(int32_t width, int32_t height);
  void tendWorker(int32_t mode);
  void collectReadbacks();
  void handOff(const ReadbackSlot& slot);
  bool workerIdle(float aspect);
  bool captureDue(double time) const;
  ReadbackSlot* freeSlot(int32_t blocks);
  struct Capture {  // what the worker asked the next capture for
    RegionPlan plan;
    float faceRoi[4];
  };
  void capture(const Input& in, bool crop, float aspect, double time, GLuint hostFbo, const Capture& what,
               ReadbackSlot& slot);
  void drawBlock(int32_t block, const float roi[4], const ReadbackSlot& slot);
  void useDownPass(const Input& in);
  bool drawLuma(const Input& in, GLuint hostFbo);
  bool reserveReadback(ReadbackSlot& slot, int32_t blocks, bool crop);
  void startReadback(ReadbackSlot& slot, int32_t blocks, bool crop);
  void receiveResult(double time);
  void moveMask(const Input& in, GLuint hostFbo);
  bool alphaMask(int32_t mode) const;
  void smooth(double time, double deltaTime);
  void drawMask(const Input& in, MaskSize mask, int32_t mode, float edgeSoft, GLuint hostFbo);
};

}  // namespace fx
