#include "plugin/fx_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "gl/log.h"
#include "plugin/plugin_clock.h"

namespace {

// The pass-through body: the used corner of the input over the whole viewport.
const char kCopyBody[] =
    "\nin vec2 vUV;\nout vec4 fragColor;\nuniform sampler2D uIn;\nuniform vec2 uMax;\n"
    "void main() { fragColor = texture( uIn, clamp( vUV, vec2( 0.0 ), vec2( 1.0 ) ) * uMax ); }\n";

constexpr float kPassThroughMix = 0.002f;

const ParamDesc kMixRow = {"Mix", ParamKind::Float, 1.0f, "Mix", nullptr, "0|100|%.0f %%"};
const ParamDesc kPersonRow = {"Person", ParamKind::Option, 0.0f, "Person",
                              "Auto|AI Person|Input Alpha|Whole Frame", nullptr};
const ParamDesc kEdgeSoftRow = {"Edge Soft", ParamKind::Float, 0.25f, "Person", nullptr, "0|100|%.0f %%"};

// Every field between separators is an element, empty ones too; a null or empty
// list is one empty element.
std::vector<std::string> splitOptions(const char* options) {
  std::vector<std::string> names(1);
  for (const char* c = options ? options : ""; *c; ++c) {
    if (*c == '|') {
      names.emplace_back();
    } else {
      names.back() += *c;
    }
  }
  return names;
}

// The host's input texture: a name that is not (or no longer) a texture, a
// texture of another target, or one of an integer format (which a float sampler
// reads as undefined values) is refused. A failed 2D bind leaves the unit's
// binding as it was but raises an error: the one error of ours, dropped through
// `hosts`, which keeps the one the host left pending. Every other check reads
// object state.
bool inputTextureUsable(GLuint texture, ForeignGLErrors& hosts) {
  if (!glIsTexture(texture)) return false;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, texture);
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  if (static_cast<GLuint>(bound) != texture) {
    hosts.dropOurs();
    return false;
  }
  GLint redType = GL_NONE;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_TYPE, &redType);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return redType != GL_INT && redType != GL_UNSIGNED_INT;
}

// The colour image behind the bound draw framebuffer's first draw buffer, which
// our passes write: there must be one, of a normalised or float format, and it must
// not be the input texture (sampling an image while drawing into it is a feedback
// loop, whose pixels GL leaves undefined).
bool hostColourImageUsable(GLuint input) {
  GLint drawBuffer = GL_NONE;
  glGetIntegerv(GL_DRAW_BUFFER0, &drawBuffer);
  if (drawBuffer < GL_COLOR_ATTACHMENT0 || drawBuffer > GL_COLOR_ATTACHMENT15) return false;
  const GLenum attachment = static_cast<GLenum>(drawBuffer);
  GLint type = GL_NONE;
  glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
  if (type == GL_NONE) return false;
  GLint component = GL_NONE;
  glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE,
                                        &component);
  if (component == GL_INT || component == GL_UNSIGNED_INT) return false;
  if (type != GL_TEXTURE) return true;
  GLint name = 0;
  glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
  return static_cast<GLuint>(name) != input;
}

// The host's framebuffer (0: its default one) must be one GL draws into: a name
// that is an object, complete, with a usable colour image. Checked every frame:
// the framebuffer keeps its name while the host attaches other images to it, and
// the handful of queries costs next to nothing beside a frame's passes (measured
// in plugin_bench). The host's draw framebuffer binding is given back.
bool hostTargetUsable(GLuint fbo, GLuint input) {
  if (fbo != 0 && !glIsFramebuffer(fbo)) return false;
  GLint previous = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
  bool usable = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (usable && fbo != 0) usable = hostColourImageUsable(input);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(previous));
  return usable;
}

#ifdef QEV_TEST_SEAMS
int gFailInitStep = kQevInitFailNone;

const char kNotGlsl[] = "vec4 effect( vec2 uv ) { this is not GLSL }\nvoid main() { this is not GLSL }\n";

// While it lives (and `on`), every fragment shader handed to GL is one that does
// not compile: the analyser's set-up then fails for real at its first program.
class BrokenFragmentShaders {
 public:
  explicit BrokenFragmentShaders(bool on) : real_(on ? __glewShaderSource : nullptr) {
    if (real_) {
      gReal = real_;
      __glewShaderSource = &broken;
    }
  }
  ~BrokenFragmentShaders() {
    if (real_) __glewShaderSource = real_;
  }
  BrokenFragmentShaders(const BrokenFragmentShaders&) = delete;
  BrokenFragmentShaders& operator=(const BrokenFragmentShaders&) = delete;

 private:
  static void GLAPIENTRY broken(GLuint shader, GLsizei count, const GLchar* const* strings, const GLint* lengths) {
    GLint type = 0;
    glGetShaderiv(shader, GL_SHADER_TYPE, &type);
    if (type != GL_FRAGMENT_SHADER) return gReal(shader, count, strings, lengths);
    const std::string source = fragmentSource(kNotGlsl);
    const GLchar* text = source.c_str();
    gReal(shader, 1, &text, nullptr);
  }
  static inline PFNGLSHADERSOURCEPROC gReal = nullptr;
  PFNGLSHADERSOURCEPROC real_;
};
#endif

}  // namespace

#ifdef QEV_TEST_SEAMS
void setInitFailureForTesting(int step) { gFailInitStep = step; }
#endif

FxPlugin::FxPlugin() : CFFGLPlugin(false) {
  SetMinInputs(1);
  SetMaxInputs(1);
  probe.subjectMode = -1;
  buildParameters();
  effect = kEffectDesc.create ? kEffectDesc.create() : nullptr;
}

FxPlugin::~FxPlugin() {
  delete effect;
  effect = nullptr;
}

void FxPlugin::buildParameters() {
  effectParamCount = kEffectDesc.params ? std::max<int32_t>(kEffectDesc.paramCount, 0) : 0;
  params.assign(kEffectDesc.params, kEffectDesc.params + effectParamCount);
  params.push_back(kMixRow);
  mixIndex = static_cast<int32_t>(params.size()) - 1;
  if (kEffectDesc.flags & kEffectUsesSubject) {
    params.push_back(kPersonRow);
    subjectModeIndex = static_cast<int32_t>(params.size()) - 1;
    params.push_back(kEdgeSoftRow);
    edgeSoftIndex = static_cast<int32_t>(params.size()) - 1;
  }
  values.assign(params.size(), 0.0f);

  for (uint32_t i = 0; i < params.size(); ++i) {
    const ParamDesc& row = params[i];
    values[i] = row.defaultValue;
    switch (row.kind) {
      case ParamKind::Float:
        SetParamInfo(i, row.name, ffgl::kParamStandard, row.defaultValue);
        break;
      case ParamKind::Bool:
        SetParamInfo(i, row.name, ffgl::kParamBoolean, row.defaultValue > 0.5f);
        break;
      case ParamKind::Event:
        SetParamInfo(i, row.name, ffgl::kParamEvent, false);
        break;
      case ParamKind::Option: {
        const std::vector<std::string> names = splitOptions(row.options);
        SetOptionParamInfo(i, row.name, static_cast<uint32_t>(names.size()), row.defaultValue);
        for (uint32_t j = 0; j < names.size(); ++j) {
          SetParamElementInfo(i, j, names[j].c_str(), static_cast<float>(j));
        }
        break;
      }
      default:
        continue;
    }
    if (row.group && row.group[0]) SetParamGroup(i, row.group);
  }
}

FFResult FxPlugin::SetFloatParameter(uint32_t index, float value) {
  if (index >= values.size() || !std::isfinite(value)) return ffgl::kFailure;
  if (params[index].kind == ParamKind::Option) {
    const int64_t n = GetNumParamElements(index);
    const float top = static_cast<float>(std::max<int64_t>(n - 1, 0));
    value = value < 0.0f ? 0.0f : std::min(value, top);
  } else {
    value = std::min(std::max(value, 0.0f), 1.0f);
  }
  values[index] = value;
  return ffgl::kSuccess;
}

float FxPlugin::GetFloatParameter(uint32_t index) {
  return index < values.size() ? values[index] : 0.0f;
}

FFResult FxPlugin::SetTextParameter(uint32_t, const char*) { return ffgl::kFailure; }

char* FxPlugin::GetParameterDisplay(uint32_t index) {
  displayText[0] = 0;
  if (index >= values.size()) return displayText;
  const ParamDesc& row = params[index];
  if (row.kind != ParamKind::Float || !row.display) {
    std::snprintf(displayText, sizeof displayText, "%.2f", static_cast<double>(values[index]));
    return displayText;
  }
  float min = 0.0f;
  float max = 1.0f;
  char format[48] = "%.2f";
  const int scanned = std::sscanf(row.display, "%f|%f|", &min, &max);
  const char* first = std::strchr(row.display, '|');
  const char* second = first ? std::strchr(first + 1, '|') : nullptr;
  if (scanned == 2 && second) {
    std::strncpy(format, second + 1, sizeof format - 1);
    format[sizeof format - 1] = 0;
  }
  const float mapped = min + (max - min) * values[index];
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
  // The format comes from the plugin's own parameter table.
  std::snprintf(displayText, sizeof displayText, format, static_cast<double>(mapped));
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  return displayText;
}

void FxPlugin::SetBeatInfo(float newBpm, float newBarPhase) {
  if (std::isfinite(newBpm) && newBpm > 0.0f && newBpm < 1000.0f) bpm = newBpm;
  if (std::isfinite(newBarPhase) && std::fabs(newBarPhase) < 1000000.0f) {
    const float phase = newBarPhase - std::floor(newBarPhase);
    barPhase = (phase >= 0.0f && phase < 1.0f) ? phase : 0.0f;
  }
}

bool FxPlugin::buildGLObjects() {
  std::string copySource = fragmentSource(kCopyBody);
  GLenum maskFormat = GL_R8;
#ifdef QEV_TEST_SEAMS
  // Real failures, not pretended ones: a shader that cannot compile, a texture
  // format GL rejects.
  if (gFailInitStep == kQevInitFailCopyShader) copySource = fragmentSource(kNotGlsl);
  if (gFailInitStep == kQevInitFailWhiteMask) maskFormat = 0x1234;
#endif
  static const uint8_t kWhite = 255;
  return triangle.create() && copyProgram.build(kFullScreenVS, copySource.c_str(), "copy") &&
         whiteMask.create(1, 1, maskFormat, true, false, &kWhite);
}

bool FxPlugin::initEffectAndSubject() {
#ifdef QEV_TEST_SEAMS
  if (gFailInitStep == kQevInitFailEffectShader && effect) {
    delete effect;
    effect = new fx::PassEffect(kNotGlsl, kEffectDesc.name, effectParamCount);
  }
#endif
  if (effect && !effect->init()) return false;
  if (!(kEffectDesc.flags & kEffectUsesSubject)) return true;
#ifdef QEV_TEST_SEAMS
  BrokenFragmentShaders broken(gFailInitStep == kQevInitFailSubject);
#endif
  return subject.init();
}

FFResult FxPlugin::InitGL(const ffgl::Viewport* viewport) {
  fx::pumpLog();
  if (viewport) currentViewport = *viewport;
  // No error is read or discarded here: one the host left pending stays its own,
  // and every step below judges its success by the objects it made.
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, maxViewport);
  {
    // Targets made and drawn into here: the host's bindings and viewport come back.
    FramebufferScope hosts;
    glReady = buildGLObjects() && initEffectAndSubject();
    if (glReady) warmPrograms();
  }
  resetGLState();

  if (glReady) return ffgl::kSuccess;
  fx::log("%s: GL init failed", kEffectDesc.name);
  return ffgl::kFailure;
}

// Every program drawn once as the frames draw it, so that the driver compiles its
// variants for that state here, where hosts expect set-up to cost, rather than on
// the host's first frames (hundreds of milliseconds each with a software driver
// and a cold shader cache). A stand-in for the host's input (8-bit RGBA, linear,
// of the viewport's shape) and a 1 x 1 8-bit RGBA stand-in for its framebuffer;
// the draw state of a frame. A stand-in that cannot be made only skips the
// warm-up.
void FxPlugin::warmPrograms() {
  const int32_t vpW = static_cast<int32_t>(std::min<uint32_t>(currentViewport.width, 1u << 30));
  const int32_t vpH = static_cast<int32_t>(std::min<uint32_t>(currentViewport.height, 1u << 30));
  Texture picture;
  RenderTarget sheet;
  if (picture.create(standInSide(vpW), standInSide(vpH), GL_RGBA8, true, false) &&
      sheet.create(1, 1, GL_RGBA8, true, false)) {
    setDrawState();
    fx::FrameContext ctx;
    ctx.width = ctx.height = 1;
    ctx.deltaTime = 1.0 / 60.0;
    ctx.inputTexture = picture.id;
    ctx.maskTexture = whiteMask.id;
    ctx.subject = &subject.info();
    ctx.targetFbo = sheet.fbo;
    ctx.params = values.data();
    drawCopy(ctx);
    effect->render(ctx);
    if (kEffectDesc.flags & kEffectUsesSubject) {
      subject.warmUp(picture.id, std::max(vpW, 1), std::max(vpH, 1), sheet.fbo);
      // The print over the analyser's mask, a texture of another shape than the white one.
      if (subject.maskTexture()) {
        ctx.maskTexture = subject.maskTexture();
        ctx.person = true;
        effect->render(ctx);
      }
    }
  }
  sheet.release();
  picture.release();
}

FFResult FxPlugin::DeInitGL() {
  if (effect) effect->deinit();
  subject.release();
  copyProgram.release();
  triangle.release();
  whiteMask.release();
  glReady = false;
  return ffgl::kSuccess;
}

const ffgl::TextureInfo* FxPlugin::usableInput(const ffgl::ProcessOpenGLStruct* frame) const {
  if (!glReady || !effect || !frame || frame->numInputTextures == 0 ||
      !ffgl::plausibleRecord(frame->inputTextures)) {
    return nullptr;
  }
  const ffgl::TextureInfo* input = frame->inputTextures[0];
  if (!ffgl::plausibleRecord(input) || input->Handle == 0 || input->HardwareWidth == 0 ||
      input->HardwareHeight == 0) {
    return nullptr;
  }
  // A used part that is empty or larger than the texture: the record lies about
  // the picture, and sampling by its ratio would read outside the image.
  if (input->Width == 0 || input->Height == 0 || input->Width > input->HardwareWidth ||
      input->Height > input->HardwareHeight) {
    return nullptr;
  }
  ForeignGLErrors hosts;
  const bool usable = inputTextureUsable(input->Handle, hosts) && hostTargetUsable(frame->HostFBO, input->Handle);
  return usable ? input : nullptr;
}

double FxPlugin::advanceClock(double* deltaTime) {
  const double t = pluginClockSeconds();
  *deltaTime = 1.0 / 60.0;
  if (timeOrigin < 0.0 && lastTime < 0.0) {
    timeOrigin = t;
  } else {
    const double diff = t - lastTime;
    // After a pause the effect starts over.
    if (diff > 1.0) timeOrigin = t;
    *deltaTime = diff > 0.0 ? std::min(diff, 0.25) : 0.0;
  }
  lastTime = t;
  return t;
}

// Beyond the zero-sized viewport, one larger than GL can draw is refused too:
// the analyser sizes its targets from it.
bool FxPlugin::viewportDrawable() const {
  const ffgl::Viewport& vp = currentViewport;
  return vp.width != 0 && vp.height != 0 && vp.width <= static_cast<uint32_t>(maxViewport[0]) &&
         vp.height <= static_cast<uint32_t>(maxViewport[1]);
}

fx::FrameContext FxPlugin::frameContext(const ffgl::TextureInfo& input, GLuint hostFbo, double t,
                                        double deltaTime) {
  fx::FrameContext ctx;
  ctx.width = static_cast<int32_t>(currentViewport.width);
  ctx.height = static_cast<int32_t>(currentViewport.height);
  ctx.time = t - timeOrigin;
  ctx.deltaTime = deltaTime;
  ctx.frame = frameCount++;
  ctx.bpm = bpm;
  ctx.barPhase = barPhase;
  ctx.inputTexture = input.Handle;
  ctx.inputMax[0] = static_cast<float>(input.Width) / static_cast<float>(input.HardwareWidth);
  ctx.inputMax[1] = static_cast<float>(input.Height) / static_cast<float>(input.HardwareHeight);
  ctx.maskTexture = whiteMask.id;
  ctx.person = false;
  ctx.subject = &subject.info();
  ctx.targetFbo = hostFbo;
  ctx.params = values.data();
  ctx.mix = mixIndex >= 0 ? values[mixIndex] : 1.0f;
  return ctx;
}

// Neither the effect nor the analyser sees this frame.
void FxPlugin::drawPassThrough(const fx::FrameContext& ctx) {
  drawCopy(ctx);
  bypassed = true;
  probe.path = kQevPathPassThrough;
}

void FxPlugin::drawCopy(const fx::FrameContext& ctx) {
  glBindFramebuffer(GL_FRAMEBUFFER, ctx.targetFbo);
  glViewport(0, 0, ctx.width, ctx.height);
  glUseProgram(copyProgram.id);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, ctx.inputTexture);
  copyProgram.setInt("uIn", 0);
  copyProgram.setVec2("uMax", ctx.inputMax[0], ctx.inputMax[1]);
  triangle.draw();
}

void FxPlugin::runSubjectStep(fx::FrameContext& ctx, double t, double deltaTime) {
  // std::round: halves away from zero.
  const int32_t mode = subjectModeIndex >= 0 ? static_cast<int32_t>(std::round(values[subjectModeIndex])) : 0;
  const float edgeSoft = edgeSoftIndex >= 0 ? values[edgeSoftIndex] : 0.0f;
  const bool faceRequest = (kEffectDesc.flags & kEffectUsesFace) != 0;
  fx::SubjectFrame frame;
  frame.inputTexture = ctx.inputTexture;
  frame.maxU = ctx.inputMax[0];
  frame.maxV = ctx.inputMax[1];
  frame.width = ctx.width;
  frame.height = ctx.height;
  frame.mode = static_cast<fx::SubjectMode>(mode);
  frame.edgeSoft = edgeSoft;
  frame.faceRequest = faceRequest;
  frame.time = t;
  frame.deltaTime = deltaTime;
  frame.hostFbo = ctx.targetFbo;
  subject.process(frame);
  // Without a mask of the analyser's the whole frame is the subject: the plugin's
  // own white mask, one per instance.
  const GLuint mask = subject.maskTexture();
  ctx.maskTexture = mask != 0 ? mask : whiteMask.id;
  probe.subjectFallbackMask = whiteMask.id;
  ctx.person = mode != static_cast<int32_t>(fx::SubjectMode::WholeFrame);
  ++probe.subjectCalls;
  probe.subjectMode = mode;
  probe.subjectEdgeSoft = edgeSoft;
  probe.subjectTime = t;
  probe.subjectDeltaTime = deltaTime;
  probe.subjectFaceRequest = faceRequest;
}

void FxPlugin::drawEffect(fx::FrameContext& ctx, double t, double deltaTime) {
  if (bypassed) {
    effect->onResume();
    bypassed = false;
    ++probe.resumeCount;
  }
  if ((kEffectDesc.flags & kEffectUsesSubject) && effect->wantsSubject(values.data())) {
    runSubjectStep(ctx, t, deltaTime);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, ctx.targetFbo);
  glViewport(0, 0, ctx.width, ctx.height);
  effect->render(ctx);
  probe.path = kQevPathEffect;
}

void FxPlugin::recordFrame(const fx::FrameContext& ctx) {
  probe.frame = ctx.frame;
  probe.time = ctx.time;
  probe.deltaTime = ctx.deltaTime;
  probe.width = ctx.width;
  probe.height = ctx.height;
  probe.bpm = ctx.bpm;
  probe.barPhase = ctx.barPhase;
  probe.inputTexture = ctx.inputTexture;
  probe.inputMax[0] = ctx.inputMax[0];
  probe.inputMax[1] = ctx.inputMax[1];
  probe.maskTexture = ctx.maskTexture;
  probe.person = ctx.person;
  probe.subjectIsCurrent = ctx.subject == &subject.info();
  probe.paramsAreValues = ctx.params == values.data();
  probe.targetFbo = ctx.targetFbo;
  probe.mix = ctx.mix;
}

FFResult FxPlugin::ProcessOpenGL(const ffgl::ProcessOpenGLStruct* frame) {
  fx::pumpLog();
  const ffgl::TextureInfo* input = usableInput(frame);
  if (!input) return ffgl::kFailure;
  double deltaTime = 0.0;
  const double t = advanceClock(&deltaTime);
  if (!viewportDrawable()) return ffgl::kFailure;

  fx::FrameContext ctx = frameContext(*input, frame->HostFBO, t, deltaTime);
  probe.clock = t;
  // Whatever the host left set, the analyser's passes and the draw start clean.
  setDrawState();
  if (ctx.mix <= kPassThroughMix) {
    drawPassThrough(ctx);
  } else {
    drawEffect(ctx, t, deltaTime);
  }
  recordFrame(ctx);

  resetGLState();
  glBindFramebuffer(GL_FRAMEBUFFER, frame->HostFBO);
  return ffgl::kSuccess;
}

FFResult createFxPlugin(CFFGLPlugin** out) {
  if (!out) return ffgl::kFailure;
  // A throwing constructor releases the memory and the exception leaves here;
  // plugMain catches it.
  *out = new FxPlugin();
  return ffgl::kSuccess;
}
