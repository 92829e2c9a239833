// The plugin class: the parameter list built from the effect descriptor plus the
// plugin's own "Mix", "Person" and "Edge Soft", the GL life cycle and the frame road.
#pragma once
#include <cstdint>
#include <vector>

#include "ffgl/ffgl_plugin.h"
#include "fx/effect.h"
#include "fx/subject.h"
#include "gl/gl_objects.h"
#include "gl/shader.h"
#include "plugin/effect_desc.h"

// What the last frame did, kept for the test build's probe; costs a few stores.
struct FramePath {
  enum : int32_t { kNone = 0, kPassThrough = 1, kEffect = 2 };
};

struct FrameProbe {
  int32_t path = FramePath::kNone;
  fx::FrameContext context;
  double clock = 0.0;
  int32_t resumeCount = 0;
  int32_t subjectCalls = 0;
  int32_t subjectMode = -1;
  float subjectEdgeSoft = 0.0f;
  double subjectTime = 0.0;
  double subjectDeltaTime = 0.0;
  bool subjectFaceRequest = false;
};

class FxPlugin : public CFFGLPlugin {
 public:
  FxPlugin();
  ~FxPlugin() override;

  FFResult InitGL(const ffgl::Viewport* viewport) override;
  FFResult DeInitGL() override;
  char* GetParameterDisplay(uint32_t index) override;
  FFResult SetFloatParameter(uint32_t index, float value) override;
  FFResult SetTextParameter(uint32_t index, const char* value) override;
  float GetFloatParameter(uint32_t index) override;
  FFResult ProcessOpenGL(const ffgl::ProcessOpenGLStruct* frame) override;
  void SetBeatInfo(float bpm, float barPhase) override;

  int32_t effectParamCount = 0;
  int32_t mixIndex = -1;
  int32_t subjectModeIndex = -1;
  int32_t edgeSoftIndex = -1;
  std::vector<float> values;
  std::vector<ParamDesc> params;
  char displayText[128] = {0};
  fx::Effect* effect = nullptr;
  fx::Subject subject;
  ShaderProgram copyProgram;
  FullScreenTriangle triangle;
  bool bypassed = false;
  Texture whiteMask;
  bool glReady = false;
  double timeOrigin = -1.0;
  double lastTime = -1.0;
  int64_t frameCount = 0;
  // GL_MAX_VIEWPORT_DIMS of the host's context: a larger viewport cannot be drawn.
  int32_t maxViewport[2] = {0, 0};

  FrameProbe probe;

 private:
  void buildParameters();
  void drawPassThrough(const fx::FrameContext& ctx);
};

// The create-instance callback of the plugin registration.
FFResult createFxPlugin(CFFGLPlugin** out);

#ifdef QEV_TEST_SEAMS
// Test builds only: make InitGL fail for real at a step (0 none, 1 the copy
// shader does not compile, 2 the white mask's format is rejected).
void setInitFailureForTesting(int step);
#endif
