/*
 * Keeps the parameter list a plugin registers, gives default answers to the host's calls, and
 * holds the plugin's identity. Registration goes through slot, which grows the list, while queries
 * and follow-up setters accept only registered indices, so a parameter must be declared before its
 * elements or group are set. CFFGLPluginInfo stores the identity records, the factory and the
 * global hooks, and its constructor publishes the object as the one Registered returns. plugMain
 * reads both: the registration to create plugins, the parameter list to answer queries.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ffgl/ffgl_plugin.h"

namespace {

// A registry index comes from the plugin's own code, but the layer answers any
// index the host sends; this caps how far a registration may grow the list.
constexpr uint32_t kMaxParams = 1024;
// An option with 4096 elements is accepted, one with 4097 refused.
constexpr uint32_t kMaxElements = 4096;

// Not owned: it points at the CFFGLPluginInfo constructed last, or is null once that object is
// gone.
const CFFGLPluginInfo* gRegistered = nullptr;

// Up to `size` characters of `text`; the rest of the (zeroed) field stays zero.
void copyField(char* field, size_t size, const char* text) {
  // Stops at the field's end or at the NUL, whichever comes first: "ABCDE" in a 4-byte field
  // leaves ABCD. Null text copies nothing.
  for (size_t i = 0; text && i < size && text[i]; ++i) field[i] = text[i];
}

}  // namespace

// ---- CFFGLPluginManager ---------------------------------------------------------

CFFGLPluginManager::Param* CFFGLPluginManager::slot(uint32_t index) {
  if (index >= kMaxParams) return nullptr;
  // Registering index 5 in an empty list makes six entries; 0 to 4 remain gaps until they are
  // registered themselves. Growing may move the entries, so do not keep a slot pointer across
  // another registration.
  if (index >= params_.size()) params_.resize(index + 1);
  return &params_[index];
}

// Unlike slot, this does not grow the list, so a setter cannot bring a parameter into being.
CFFGLPluginManager::Param* CFFGLPluginManager::registered(uint32_t index) {
  if (index >= params_.size() || !params_[index].registered) return nullptr;
  return &params_[index];
}

const CFFGLPluginManager::Param* CFFGLPluginManager::GetParam(uint32_t index) const {
  if (index >= params_.size() || !params_[index].registered) return nullptr;
  return &params_[index];
}

uint32_t CFFGLPluginManager::GetNumParamElements(uint32_t index) const {
  const Param* p = GetParam(index);
  if (!p) return 0;
  // A parameter that is not an option counts as one element whatever its element list holds, so
  // GetParamElement may still return null for element 0.
  if (p->type != ffgl::kParamOption) return 1;
  return static_cast<uint32_t>(p->elements.size());
}

const CFFGLPluginManager::Element* CFFGLPluginManager::GetParamElement(uint32_t index,
                                                                      uint32_t element) const {
  const Param* p = GetParam(index);
  if (!p || element >= p->elements.size()) return nullptr;
  return &p->elements[element];
}

FFResult CFFGLPluginManager::SetParamInfo(uint32_t index, const char* name, uint32_t type,
                                          float defaultValue) {
  // The whole entry is reset before it is filled, so registering an index again drops its group
  // and elements; set those afterwards.
  Param* p = slot(index);
  if (!p) return ffgl::kFailure;
  *p = Param();
  p->registered = true;
  p->name = name ? name : "";
  p->type = type;
  // The default is sent to hosts and applied to each new instance, so NaN and infinity are
  // replaced by 0.
  p->defaultValue = std::isfinite(defaultValue) ? defaultValue : 0.0f;
  return ffgl::kSuccess;
}

FFResult CFFGLPluginManager::SetParamInfo(uint32_t index, const char* name, uint32_t type,
                                          bool defaultValue) {
  // The float literals select the float overload; true becomes 1.0 and false 0.0.
  return SetParamInfo(index, name, type, defaultValue ? 1.0f : 0.0f);
}

FFResult CFFGLPluginManager::SetOptionParamInfo(uint32_t index, const char* name,
                                                uint32_t numElements, float defaultValue) {
  // Checked before slot, so a refused count neither grows the list nor resets an existing
  // parameter.
  if (numElements > kMaxElements) return ffgl::kFailure;
  Param* p = slot(index);
  if (!p) return ffgl::kFailure;
  *p = Param();
  p->registered = true;
  p->name = name ? name : "";
  p->type = ffgl::kParamOption;
  p->defaultValue = std::isfinite(defaultValue) ? defaultValue : 0.0f;
  // Hosts pick options by element value; the range stays the standard 0..1.
  p->elements.resize(numElements);
  return ffgl::kSuccess;
}

FFResult CFFGLPluginManager::SetParamElementInfo(uint32_t index, uint32_t element, const char* name,
                                                 float value) {
  // Elements are not added here: their number was fixed by SetOptionParamInfo, and an index past
  // it fails.
  Param* p = registered(index);
  if (!p || element >= p->elements.size()) return ffgl::kFailure;
  p->elements[element].name = name ? name : "";
  p->elements[element].value = value;
  return ffgl::kSuccess;
}

FFResult CFFGLPluginManager::SetParamGroup(uint32_t index, const char* group) {
  Param* p = registered(index);
  if (!p) return ffgl::kFailure;
  p->group = group ? group : "";
  return ffgl::kSuccess;
}

// ---- CFFGLPlugin ----------------------------------------------------------------

CFFGLPlugin::CFFGLPlugin(bool topLeftTextureOrientation)
    : topLeftTextureOrientation_(topLeftTextureOrientation) {}

CFFGLPlugin::~CFFGLPlugin() = default;

FFResult CFFGLPlugin::InitGL(const ffgl::Viewport* viewport) {
  // A null viewport keeps the current one and still succeeds, whereas Resize refuses it.
  if (viewport) currentViewport = *viewport;
  return ffgl::kSuccess;
}

FFResult CFFGLPlugin::DeInitGL() { return ffgl::kSuccess; }

char* CFFGLPlugin::GetParameterDisplay(uint32_t) {
  // The caller gets a writable pointer, so the buffer is emptied again on each call.
  // GetTextParameter shares it.
  emptyText_[0] = 0;
  return emptyText_;
}

// instantiateGL gives up when a default is refused, so a plugin with numeric parameters must
// supply its own version.
FFResult CFFGLPlugin::SetFloatParameter(uint32_t, float) { return ffgl::kFailure; }

FFResult CFFGLPlugin::SetTextParameter(uint32_t, const char*) { return ffgl::kFailure; }

float CFFGLPlugin::GetFloatParameter(uint32_t) { return 0.0f; }

char* CFFGLPlugin::GetTextParameter(uint32_t) {
  emptyText_[0] = 0;
  return emptyText_;
}

FFResult CFFGLPlugin::ProcessOpenGL(const ffgl::ProcessOpenGLStruct*) { return ffgl::kFailure; }

FFResult CFFGLPlugin::SetTime(double time) {
  hostTime = time;
  return ffgl::kSuccess;
}

void CFFGLPlugin::SetBeatInfo(float newBpm, float newBarPhase) {
  bpm = newBpm;
  barPhase = newBarPhase;
}

void CFFGLPlugin::SetHostInfo(const char*, const char*) {}

void CFFGLPlugin::SetSampleRate(uint32_t rate) { sampleRate = rate; }

FFResult CFFGLPlugin::GetInputStatus(uint32_t input) {
  // With a maximum of one input, input 0 answers 1 and input 1 fails.
  return input < GetMaxInputs() ? 1u : ffgl::kFailure;
}

uint32_t CFFGLPlugin::GetParameterUsage(uint32_t) { return 0; }

FFResult CFFGLPlugin::Connect() { return ffgl::kSuccess; }

FFResult CFFGLPlugin::Disconnect() { return ffgl::kSuccess; }

FFResult CFFGLPlugin::Resize(const ffgl::Viewport* viewport) {
  if (!viewport) return ffgl::kFailure;
  currentViewport = *viewport;
  return ffgl::kSuccess;
}

// ---- CFFGLPluginInfo ------------------------------------------------------------

CFFGLPluginInfo::CFFGLPluginInfo(FFCreateInstanceFn createInstance, const char* uniqueId,
                                 const char* name, uint32_t apiMajor, uint32_t apiMinor,
                                 uint32_t pluginMajor, uint32_t pluginMinor, uint32_t pluginType,
                                 const char* description, const char* about,
                                 uint32_t extendedDataSize, const void* extendedData,
                                 FFGlobalHookFn initialise, FFGlobalHookFn deinitialise)
    : createInstance_(createInstance), initialise_(initialise), deinitialise_(deinitialise) {
  // This zeroing supplies the padding that copyField relies on.
  std::memset(&info_, 0, sizeof info_);
  info_.apiMajor = apiMajor;
  info_.apiMinor = apiMinor;
  // Fixed-size fields, zero-padded, no terminating NUL needed.
  copyField(info_.uniqueId, sizeof info_.uniqueId, uniqueId);
  copyField(info_.name, sizeof info_.name, name);
  info_.pluginType = pluginType;

  std::memset(&extended_, 0, sizeof extended_);
  extended_.pluginMajor = pluginMajor;
  extended_.pluginMinor = pluginMinor;
  // Only the pointers are kept for the description, the about text and the extended data, so they
  // must outlive this object.
  extended_.description = description;
  extended_.about = about;
  // Without data the size is forced to 0, so the record does not announce bytes that are absent.
  extended_.extendedDataSize = extendedData ? extendedDataSize : 0;
  extended_.extendedData = const_cast<void*>(extendedData);
  gRegistered = this;
}

CFFGLPluginInfo::~CFFGLPluginInfo() {
  // Destroying an older object must not unregister a newer one that has taken its place.
  if (gRegistered == this) gRegistered = nullptr;
}

const CFFGLPluginInfo* CFFGLPluginInfo::Registered() { return gRegistered; }
