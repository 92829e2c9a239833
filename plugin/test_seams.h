// The test build's extra export (QevFXDrumprintTest only; the product library
// exports nothing but plugMain and SetLogCallback): drives the plugin clock,
// makes GL initialisation fail and reads what the last frame did. The frame
// probe is the plugin's own record of its last frame, in product builds too.
#pragma once
#include <cstdint>

#include "ffgl/ffgl_abi.h"

enum QevTestOp : uint32_t {
  kQevTestSetClock = 1,     // data: const double*, seconds; the clock answers it from now on
  kQevTestFreeClock = 2,    // back to the steady clock
  kQevTestFailInit = 3,     // data: const int32_t*, a QevInitFailure
  kQevTestReadProbe = 4,    // instance: a live id; data: QevFrameProbe*
  kQevTestForgetMisuse = 5, // host misuse is told again, once per kind
  kQevTestSetIdleExit = 6,  // instance: a live id; data: const int32_t*, ms, for the next worker it starts
};

// Where InitGL fails for real in the test build: a shader that cannot compile, a
// texture format GL rejects.
enum QevInitFailure : int32_t {
  kQevInitFailNone = 0,
  kQevInitFailCopyShader = 1,
  kQevInitFailWhiteMask = 2,
  kQevInitFailEffectShader = 3,   // the effect's own program
  kQevInitFailSubject = 4,        // every fragment shader of the analyser's set-up
};

enum QevFramePath : int32_t { kQevPathNone = 0, kQevPathPassThrough = 1, kQevPathEffect = 2 };

// The last processed frame of an instance, with the frame context it drew with.
struct QevFrameProbe {
  int32_t path;
  int32_t glReady;
  int64_t frame;
  double time;
  double deltaTime;
  double clock;
  int32_t width;
  int32_t height;
  float bpm;
  float barPhase;
  uint32_t inputTexture;
  float inputMax[2];
  uint32_t maskTexture;
  int32_t person;
  int32_t subjectIsCurrent;  // the context points at the analyser's current record
  int32_t paramsAreValues;   // the context points at the plugin's values
  uint32_t targetFbo;
  float mix;
  int32_t resumeCount;
  int32_t subjectCalls;
  int32_t subjectMode;
  float subjectEdgeSoft;
  double subjectTime;
  double subjectDeltaTime;
  int32_t subjectFaceRequest;
  uint32_t whiteMask;            // the plugin's own 1x1 mask
  uint32_t subjectFallbackMask;  // what the plugin samples when the analyser has no mask
  uint32_t subjectMaskTexture;   // the analyser's mask target texture, 0 when none
  int64_t frameCount;
  uint32_t subjectNetworkMask;   // the analyser's upload of the network's 8-bit mask
  uint64_t subjectConsumedSeq;   // the newest analysis the render side took up, 0 before the first
  uint64_t subjectPublishedSeq;  // the newest analysis a worker published
  uint32_t subjectWorkerStarts;  // workers the analyser started (one more per return from idleness)
  uint64_t subjectFramesHandedOff;  // frames the analyser handed to its worker
  int32_t subjectWorkerGone;     // the last worker left for idleness
};

typedef uint32_t (*QevTestSeamFn)(uint32_t op, FFInstanceID instance, void* data);
#define QEV_TEST_SEAM_EXPORT "QevTestSeam"
