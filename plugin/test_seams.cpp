// Compiled into the test build only.
#include "plugin/test_seams.h"

#include <chrono>

#include "ffgl/ffgl_plugin.h"
#include "plugin/fx_plugin.h"
#include "plugin/plugin_clock.h"

namespace {

// The plugin's record of its last frame, with the instance's state as it is now.
void readProbe(FxPlugin& p, QevFrameProbe* out) {
  *out = p.probe;
  // These overwrite the copied fields, so the copy has to come first; after DeInitGL, for
  // instance, glReady reads 0 although the last frame was drawn.
  out->glReady = p.glReady;
  out->whiteMask = p.whiteMask.id;
  out->subjectMaskTexture = p.subject.maskTexture();
  out->frameCount = p.frameCount;
  const fx::SubjectSnapshot s = p.subject.snapshot();
  out->subjectNetworkMask = s.maskTexture;
  out->subjectConsumedSeq = s.consumedSeq;
  out->subjectWorkerStarts = s.workerStarts;
  out->subjectFramesHandedOff = s.framesHandedOff;
  out->subjectPublishedSeq = s.publishedSeq;
  out->subjectWorkerGone = s.workerGone;
}

}  // namespace

// The op decides what data points to; only null is checked, so the caller must pass the matching
// type.
FFGL_EXPORT uint32_t QevTestSeam(uint32_t op, FFInstanceID instance, void* data) noexcept {
  switch (op) {
    case kQevTestSetClock:
      if (!data) return ffgl::kFailure;
      // Frames at 10.0, 10.5 and 12.0 get a deltaTime of 0.25 (capped) for the last two, and the
      // third restarts effect time at 0.
      setPluginClockOverride(true, *static_cast<const double*>(data));
      return ffgl::kSuccess;
    case kQevTestFreeClock:
      setPluginClockOverride(false, 0.0);
      return ffgl::kSuccess;
    case kQevTestFailInit:
      if (!data) return ffgl::kFailure;
      // Stays set for every later InitGL until 0 is passed; an effect already replaced by the
      // broken one is not restored.
      setInitFailureForTesting(*static_cast<const int32_t*>(data));
      return ffgl::kSuccess;
    case kQevTestReadProbe: {
      // dynamic_cast passes null through, so one check covers a null instance and one of another
      // class.
      auto* plugin = dynamic_cast<FxPlugin*>(ffgl::liveInstance(instance));
      if (!plugin || !data) return ffgl::kFailure;
      readProbe(*plugin, static_cast<QevFrameProbe*>(data));
      return ffgl::kSuccess;
    }
    case kQevTestSetIdleExit: {
      auto* plugin = dynamic_cast<FxPlugin*>(ffgl::liveInstance(instance));
      if (!plugin || !data) return ffgl::kFailure;
      plugin->subject.setIdleExit(std::chrono::milliseconds(*static_cast<const int32_t*>(data)));
      return ffgl::kSuccess;
    }
    case kQevTestForgetMisuse:
      ffgl::resetMisuseLogForTesting();
      return ffgl::kSuccess;
    default:
      return ffgl::kFailure;
  }
}
