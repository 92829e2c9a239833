// The effect interface, the per-frame context the plugin hands to it, and the
// single-pass effect that wraps a GLSL body with the shared header and main.
#pragma once
#include <cstdint>
#include <string>

#include "fx/subject_info.h"
#include "gl/gl_objects.h"
#include "gl/shader.h"

namespace fx {

struct FrameContext {
  int32_t width = 0;
  int32_t height = 0;
  double time = 0.0;
  double deltaTime = 0.0;
  int64_t frame = 0;
  float bpm = 120.0f;
  float barPhase = 0.0f;
  uint32_t inputTexture = 0;
  float inputMax[2] = {1.0f, 1.0f};
  uint32_t maskTexture = 0;
  bool person = false;
  const SubjectInfo* subject = nullptr;  // never null when handed to render
  uint32_t targetFbo = 0;
  const float* params = nullptr;
  float mix = 1.0f;
};

// What the plugin drives: GL set-up and tear-down and one render a frame. An
// effect that can do without the person analysis for some parameter values, or
// keeps state across frames, overrides the two questions below.
class Effect {
 public:
  virtual ~Effect() = default;
  virtual bool init() = 0;
  virtual void deinit() = 0;
  virtual void render(const FrameContext& ctx) = 0;
  // Asked before each frame's subject step, when the descriptor asks for one.
  virtual bool wantsSubject(const float* /*params*/) { return true; }
  // The first drawn frame after mixed-out frames.
  virtual void onResume() {}
};

class PassEffect : public Effect {
 public:
  // `name` names the shader program in log lines; `paramCount` is how many of the
  // plugin's values are the effect's own (uploaded as uP).
  PassEffect(const char* body, const char* name, int32_t paramCount)
      : body(body), name(name), paramCount(paramCount) {}
  ~PassEffect() override = default;

  bool init() override;
  void deinit() override;
  void render(const FrameContext& ctx) override;

  // Hooks of the pass for derived effects, called only by the three above: the
  // end of init, the start of deinit, the start of render, and after the shared
  // uniforms are set.
  virtual bool initExtra() { return true; }
  virtual void deinitExtra() {}
  virtual void preRender(const FrameContext& /*ctx*/) {}
  virtual void bindExtra(const FrameContext& /*ctx*/, ShaderProgram& /*program*/) {}

  const char* body;
  ShaderProgram program;
  FullScreenTriangle triangle;
  const char* name;
  int32_t paramCount;
};

// Makes `program` current and sets every frame uniform from `ctx`.
void bindFrameUniforms(ShaderProgram& program, const FrameContext& ctx, int32_t paramCount);

}  // namespace fx

extern const char kEffectHeader[];
extern const char kEffectMain[];

// The version line, the prelude, the effect header, `body` and the shared main.
std::string effectSource(const char* body);
