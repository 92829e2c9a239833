// Compiled into the test build only.
#include "plugin/test_seams.h"

#include "ffgl/ffgl_plugin.h"
#include "plugin/fx_plugin.h"
#include "plugin/plugin_clock.h"

namespace {

void fill(const FxPlugin& p, QevFrameProbe* out) {
  const FrameProbe& probe = p.probe;
  const fx::FrameContext& c = probe.context;
  *out = QevFrameProbe{};
  out->path = probe.path;
  out->glReady = p.glReady;
  out->frame = c.frame;
  out->time = c.time;
  out->deltaTime = c.deltaTime;
  out->clock = probe.clock;
  out->width = c.width;
  out->height = c.height;
  out->bpm = c.bpm;
  out->barPhase = c.barPhase;
  out->inputTexture = c.inputTexture;
  out->inputMax[0] = c.inputMax[0];
  out->inputMax[1] = c.inputMax[1];
  out->maskTexture = c.maskTexture;
  out->person = c.person;
  out->subjectIsCurrent = c.subject == &p.subject.current;
  out->paramsAreValues = c.params == p.values.data();
  out->targetFbo = c.targetFbo;
  out->mix = c.mix;
  out->resumeCount = probe.resumeCount;
  out->subjectCalls = probe.subjectCalls;
  out->subjectMode = probe.subjectMode;
  out->subjectEdgeSoft = probe.subjectEdgeSoft;
  out->subjectTime = probe.subjectTime;
  out->subjectDeltaTime = probe.subjectDeltaTime;
  out->subjectFaceRequest = probe.subjectFaceRequest;
  out->whiteMask = p.whiteMask.id;
  out->subjectWhiteTexture = p.subject.whiteTexture.id;
  out->subjectMaskTexture = p.subject.maskTarget.texture.id;
  out->frameCount = p.frameCount;
  out->subjectNetworkMask = p.subject.maskTexture.id;
  out->subjectConsumedSeq = p.subject.consumedSeq;
}

}  // namespace

FFGL_EXPORT uint32_t QevTestSeam(uint32_t op, FFInstanceID instance, void* data) noexcept {
  switch (op) {
    case kQevTestSetClock:
      if (!data) return ffgl::kFailure;
      setPluginClockOverride(true, *static_cast<const double*>(data));
      return ffgl::kSuccess;
    case kQevTestFreeClock:
      setPluginClockOverride(false, 0.0);
      return ffgl::kSuccess;
    case kQevTestFailInit:
      if (!data) return ffgl::kFailure;
      setInitFailureForTesting(*static_cast<const int32_t*>(data));
      return ffgl::kSuccess;
    case kQevTestReadProbe: {
      auto* plugin = dynamic_cast<FxPlugin*>(ffgl::liveInstance(instance));
      if (!plugin || !data) return ffgl::kFailure;
      fill(*plugin, static_cast<QevFrameProbe*>(data));
      return ffgl::kSuccess;
    }
    default:
      return ffgl::kFailure;
  }
}
