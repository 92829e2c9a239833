// The plugin class: the parameter list built from the effect descriptor plus the
// plugin's own "Mix", "Person" and "Edge Soft", the GL life cycle and the frame road.
#pragma once
#include <cstdint>
#include <vector>

#include "ffgl/ffgl_plugin.h"
#include "fx/effect.h"
#include "subject/subject.h"
#include "gl/gl_objects.h"
#include "gl/shader.h"
#include "effects/drumprint.h"
#include "fx/effect_desc.h"
#include "plugin/test_seams.h"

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

  // What the last frame did, for the test build's seam; costs a few stores.
  QevFrameProbe probe{};

 private:
  void buildParameters();
  bool buildGLObjects();
  bool initEffectAndSubject();
  void warmPrograms();
  const ffgl::TextureInfo* usableInput(const ffgl::ProcessOpenGLStruct* frame) const;
  double advanceClock(double* deltaTime);
  bool viewportDrawable() const;
  fx::FrameContext frameContext(const ffgl::TextureInfo& input, GLuint hostFbo, double t, double deltaTime);
  void drawPassThrough(const fx::FrameContext& ctx);
  void drawCopy(const fx::FrameContext& ctx);
  void drawEffect(fx::FrameContext& ctx, double t, double deltaTime);
  void runSubjectStep(fx::FrameContext& ctx, double t, double deltaTime);
  void recordFrame(const fx::FrameContext& ctx);
};

// The create-instance callback of the plugin registration.
FFResult createFxPlugin(CFFGLPlugin** out);

#ifdef QEV_TEST_SEAMS
// Test builds only: make InitGL fail for real at a step (QevInitFailure).
void setInitFailureForTesting(int step);
#endif
