// The subject analyser: finds the performer in every frame, for the effect.
//
// Map of subject/ (R: the host's render thread, W: the analyser's worker thread):
//   subject.h/.cpp           R  this front: one frame's steps in order, the smoothing of the analysis
//   frame_packet.h/.cpp      RW what a capture hands the worker: the analysis size, the looks, the
//                               face crop, and the layout of the read-back bytes (the one place)
//   luma.h                   RW the one luma weighting, for the worker and the passes' GLSL
//   readback_ring.h/.cpp     R  which slot a capture takes and which finished one goes on (no GL)
//   render_capture.h/.cpp    R  the reduction pass, the captures and their read-backs
//   render_mask.h/.cpp       R  the mask upload, its move to the drawn frame, refine and alpha passes
//   render_motion_gpu.h/.cpp R  the GPU motion estimate between reduced luma frames, and the warp
//   cut_match.h              RW when a later frame is another picture: a cut
//   render_pace.h/.cpp       R  the pace the analysis' places move at
//   module_pin.h/.cpp        R  keeps the library loaded before a worker starts
//   worker_thread.h/.cpp     RW the worker thread and the hand-off area, the only state both touch
//   worker_analysis.h/.cpp   W  one frame's analysis: networks, blend, person, lumas, box, head, face
//   worker_flow_cpu.h/.cpp   W  the CPU motion estimate between analysed frames, for the blend
//   worker_flow_cpu_cost*    W  its matching cost: the scalar definition and the SSE2 run
//   connected_areas.h/.cpp   W  the one search for connected areas of a mask
//   subject_regions.h        W  the regions' notes: where the networks look, who is confirmed, and why
//   region_plan.h            RW the looks one analysed frame is planned with
//   region_geometry.h/.cpp   W  regions and search tiles in frame uv
//   look_compose.h/.cpp      W  the looks' outputs put together into the frame mask
//   region_tracker.h/.cpp    W  the tracks of the performers and the next frame's plan
//   pose_detections.h/.cpp   W  the pose detector's outputs decoded into people and their body
//                               regions
//   person_finder.h/.cpp     W  the pose detector run on one look, its people in frame uv
//   subject_hooks.h          RW test seams, empty in the product
//
// A person detector says who is in the picture, and nothing is printed where
// nobody is confirmed. The segmentation networks find people who fill much of
// their picture, and a performer on a stage is small in the frame. So the worker
// plans where the next frame is looked at (subject_regions.h): the whole frame,
// regions around the performers it follows, search tiles for the detector. Each
// capture draws the whole frame and every planned region at the full analysis
// size into one read-back; the worker runs its networks on each and puts what it
// saw back into a mask of the whole frame, which is all the rest of the pipeline
// sees.
//
// The worker lives while the instance is drawn, not while it exists: hosts keep
// instances of clips that are not playing, and each worker holds a thread and some
// 20 MB of networks. When the instance has not drawn with the analyser for its idle
// exit, its worker leaves by itself, freeing its networks and buffers; the next
// frame that captures for it starts a new one. The last mask and analysis stay on
// the render side, so a clip triggered again shows its print at once; and the
// leaving worker hands its tracks on through the hand-off area (a few hundred
// bytes, the held outputs let go), so the next capture looks where the performers
// were and the new worker's first analysis prints a far performer again rather
// than wiping her print until the search finds her; the full-body network's
// presence there confirms her, or drops the track when she has gone. A clip drawn a frame at a time,
// each time after its worker left, so keeps its far performer.
#pragma once
#include <chrono>
#include <cstdint>
#include <vector>

#include "fx/subject_info.h"
#include "gl/gl_objects.h"
#include "subject/render_capture.h"
#include "subject/render_mask.h"
#include "subject/render_pace.h"
#include "subject/subject_hooks.h"
#include "subject/worker_thread.h"

namespace fx {

// One frame's input to the analyser.
struct SubjectFrame {
  GLuint inputTexture = 0;
  float maxU = 1.0f, maxV = 1.0f;  // the used part of the input texture
  int32_t width = 0, height = 0;   // the output viewport
  SubjectMode mode = SubjectMode::Auto;
  float edgeSoft = 0.0f;           // the "Edge Soft" parameter, 0 to 1
  bool faceRequest = false;        // face crop and face detection wanted
  double time = 0.0;               // a monotonic clock, seconds
  double deltaTime = 0.0;          // seconds since the previous frame
  GLuint hostFbo = 0;              // bound again on return (but on the early returns)
};

// The analyser's state as tests and the test probe see it: the hand-off area as
// one moment under its lock, beside the render side's own.
struct SubjectSnapshot : WorkerState {
  bool ready = false;
  bool hasCurrent = false;
  uint64_t consumedSeq = 0;
  SubjectInfo target;  // the newest analysis taken up
  AnalysisSize analysisSize;
  GLuint maskTexture = 0;     // the worker's mask as last uploaded
  int32_t maskTextureWidth = 0, maskTextureHeight = 0;
  GLuint movedMask = 0;       // this frame's mask moved to the drawn frame, or 0
  bool hasMotion = false;
  double lastCaptureTime = -1.0;
  uint64_t captures = 0;
  ReadbackRing::Slot slots[ReadbackRing::kSlots];
  bool fenced[ReadbackRing::kSlots] = {};
  GLuint readbackBuffers[ReadbackRing::kSlots] = {};
  int32_t analysisTargetWidth = 0, analysisTargetHeight = 0, faceTargetWidth = 0;
};

// Copies of the records of every GL object the analyser holds (empty for those it
// has not made), for tests that check or delete them by hand.
struct SubjectGLObjects {
  RenderTarget targets[4];  // analysis, face, mask, drawn frame
  Texture textures[2];      // the uploaded mask and its frame
  ShaderProgram programs[3];
  FullScreenTriangle triangle;
  GLuint buffers[ReadbackRing::kSlots];
  GLsync fences[ReadbackRing::kSlots];
};

class Subject {
 public:
  Subject();
  ~Subject();
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  // GL objects; true when the triangle and the programs were built.
  bool init();
  // Draws every pass of a frame once, on `picture` (a stand-in for the host's
  // input) at the sizes a width x height viewport gives them, so that the driver
  // compiles the programs' variants here rather than on the first frames; leaves
  // the mask cleared and hands the worker nothing.
  void warmUp(GLuint picture, int32_t width, int32_t height, GLuint hostFbo);
  // The per-frame step; nothing before init or after release.
  void process(const SubjectFrame& frame);
  // Stops the worker and deletes every GL object.
  void release();

  // The full-resolution person mask for this frame, or 0 when there is none (the
  // caller then uses its own white mask: the whole frame is the subject).
  GLuint maskTexture() const { return mask_.target().texture.id; }
  // The smoothed analysis the effect reads; the defaults until the first arrives.
  const SubjectInfo& info() const { return current_; }

  SubjectSnapshot snapshot();
  // Tests: set before the worker starts.
  SubjectHooks& hooks() { return hooks_; }
  void setIdleExit(std::chrono::milliseconds idle) { worker_.setIdleExit(idle); }
  SubjectGLObjects glObjectsForTest() const;
  AnalysisWorker& workerForTest() { return worker_; }
  const RenderMask& maskForTest() const { return mask_; }

 private:
  bool alphaMask(SubjectMode mode) const;
  bool tendAndCollect(const SubjectFrame& f, float aspect);
  void captureIfDue(const SubjectFrame& f, const InputPicture& in, float aspect, bool idle);
  void receiveResult(double time);
  void smooth(double time, double deltaTime);

  SubjectHooks hooks_;
  FullScreenTriangle triangle_;  // every pass draws it
  RenderCapture capture_;
  RenderMask mask_;
  AnalysisWorker worker_{hooks_};
  bool ready_ = false;
  SubjectInfo target_;  // the newest result taken up
  uint64_t consumedSeq_ = 0;
  SubjectInfo current_;  // the smoothed analysis
  bool hasCurrent_ = false;
  PlacePace pace_;            // of the places in target_
  double targetTime_ = 0.0;   // when target_ arrived
};

}  // namespace fx
