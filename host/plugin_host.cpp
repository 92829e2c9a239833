/*
 * Sends FFGL requests through a plugin's single entry point and turns the answers into C++ types,
 * keeping no state beyond that function pointer. Every request funnels through call(); callUInt
 * and callPointer pack the argument and read the answer as an integer, often to compare it with
 * kSuccess or kFailure. A caller initialises first, reads the parameters, then instantiates and
 * passes the handle to the per-instance methods until deinstantiate. parseAssignment works on the
 * list that parameters() builds, so command-line text becomes an index and a value before an
 * instance exists.
 */
#include "host/plugin_host.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

using namespace ffgl;

FFMixed PluginHost::call(uint32_t code, FFMixed input, FFInstanceID instance) const {
  return main_(code, input, instance);
}

uint32_t PluginHost::callUInt(uint32_t code, uint32_t input, FFInstanceID instance) const {
  return call(code, mixedUInt(input), instance).UIntValue;
}

// Despite the const, the plugin may write through this pointer: the range and group queries have
// it fill the caller's struct or buffer. Several callers pass the address of a local, which is
// gone once they return.
uint32_t PluginHost::callPointer(uint32_t code, const void* input, FFInstanceID instance) const {
  return call(code, mixedPointer(input), instance).UIntValue;
}

bool PluginHost::initialise() const { return callUInt(kInitialiseV2, 0) == kSuccess; }

void PluginHost::deinitialise() const { callUInt(kDeinitialise, 0); }

// The result points at memory the plugin owns, uncopied, so it must not be used after the library
// is unloaded.
const PluginInfo* PluginHost::info() const {
  FFMixed r = call(kGetInfo, mixedUInt(0));
  if (r.UIntValue == kFailure || !r.PointerValue) return nullptr;
  return static_cast<const PluginInfo*>(r.PointerValue);
}

const PluginExtendedInfo* PluginHost::extendedInfo() const {
  FFMixed r = call(kGetExtendedInfo, mixedUInt(0));
  if (r.UIntValue == kFailure || !r.PointerValue) return nullptr;
  return static_cast<const PluginExtendedInfo*>(r.PointerValue);
}

uint32_t PluginHost::capability(uint32_t code) const { return callUInt(kGetPluginCaps, code); }

std::vector<HostedParam> PluginHost::parameters() const {
  std::vector<HostedParam> params;
  const uint32_t count = callUInt(kGetNumParameters, 0);
  // The failure code arrives in the same field as the count, so it has to be ruled out before it
  // can serve as a loop bound.
  if (count == kFailure) return params;
  for (uint32_t i = 0; i < count; ++i) {
    HostedParam p;
    p.index = i;
    const auto* name = static_cast<const char*>(call(kGetParameterName, mixedUInt(i)).PointerValue);
    p.name = name ? name : "";
    p.type = callUInt(kGetParameterType, i);
    p.defaultValue = floatOf(call(kGetParameterDefault, mixedUInt(i)));
    // If the plugin refuses the range query, HostedParam's own defaults of 0 to 1 stay in place.
    GetRangeStruct range{i, 0.0f, 0.0f};
    if (callPointer(kGetRange, &range) == kSuccess) {
      p.min = range.min;
      p.max = range.max;
    }
    // The plugin is told of 255 of the 256 zeroed bytes, so the text stays terminated even when it
    // fills all it was offered.
    char group[256] = {0};
    GetParameterGroupStruct groupQuery{i, {group, sizeof group - 1}};
    if (callPointer(kGetParameterGroup, &groupQuery) == kSuccess) p.group = group;
    if (p.type == kParamOption) {
      const uint32_t n = callUInt(kGetNumParameterElements, i);
      for (uint32_t e = 0; n != kFailure && e < n; ++e) {
        ElementQuery q{i, e};
        const auto* en = static_cast<const char*>(call(kGetParameterElementName, mixedPointer(&q)).PointerValue);
        p.elements.push_back({en ? en : "", floatOf(call(kGetParameterElementValue, mixedPointer(&q)))});
      }
    }
    params.push_back(p);
  }
  return params;
}

FFInstanceID PluginHost::instantiate(const Viewport& viewport) const {
  FFMixed r = call(kInstantiateGL, mixedPointer(&viewport));
  // Both views must match kFailure: a 64-bit handle may happen to have the failure code in its low
  // 32 bits, and the pointer-wide comparison keeps such a handle.
  if (r.UIntValue == kFailure && reinterpret_cast<uintptr_t>(r.PointerValue) == kFailure) return nullptr;
  return r.PointerValue;
}

bool PluginHost::deinstantiate(FFInstanceID instance) const {
  return callUInt(kDeinstantiateGL, 0, instance) == kSuccess;
}

bool PluginHost::setParameter(FFInstanceID instance, uint32_t index, float value) const {
  SetParameterStruct set{index, mixedFloat(value)};
  return callPointer(kSetParameter, &set, instance) == kSuccess;
}

float PluginHost::parameter(FFInstanceID instance, uint32_t index) const {
  return floatOf(call(kGetParameter, mixedUInt(index), instance));
}

std::string PluginHost::display(FFInstanceID instance, uint32_t index) const {
  FFMixed r = call(kGetParameterDisplay, mixedUInt(index), instance);
  if (r.UIntValue == kFailure || !plausiblePointer(r.PointerValue)) return std::string();
  return static_cast<const char*>(r.PointerValue);
}

bool PluginHost::setTime(FFInstanceID instance, double seconds) const {
  return callPointer(kSetTime, &seconds, instance) == kSuccess;
}

bool PluginHost::setBeatInfo(FFInstanceID instance, float bpm, float barPhase) const {
  BeatInfo beat{bpm, barPhase};
  return callPointer(kSetBeatInfo, &beat, instance) == kSuccess;
}

bool PluginHost::resize(FFInstanceID instance, const Viewport& viewport) const {
  return callPointer(kResize, &viewport, instance) == kSuccess;
}

bool PluginHost::process(FFInstanceID instance, const TextureInfo& input, uint32_t hostFbo) const {
  // The frame takes pointers to mutable TextureInfo, so the plugin gets a copy and the caller's
  // input cannot be changed through it.
  TextureInfo texture = input;
  TextureInfo* inputs[1] = {&texture};
  ProcessOpenGLStruct frame{1, inputs, hostFbo};
  return callPointer(kProcessOpenGL, &frame, instance) == kSuccess;
}

namespace {

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

bool sameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char holding a non-ASCII byte can
    // be.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (std::tolower(ca) != std::tolower(cb)) return false;
  }
  return true;
}

bool parseNumber(const std::string& text, float* value) {
  if (text.empty()) return false;
  // strtof sets errno on a range error but does not clear it on success, so a stale value would
  // reject a good number. The end check refuses trailing text such as "0.5x", and isfinite refuses
  // "inf" and "nan", which strtof accepts.
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (errno != 0 || *end != 0 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

}  // namespace

bool parseAssignment(const std::vector<HostedParam>& params, const std::string& text, uint32_t* index,
                     float* value, std::string* error) {
  // Only the first '=' splits, so "A=b=c" gives the name "A" and the value "b=c".
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    *error = "'" + text + "' is not Name=Value";
    return false;
  }
  const std::string name = trim(text.substr(0, eq));
  const std::string valueText = trim(text.substr(eq + 1));
  const HostedParam* param = nullptr;
  for (const HostedParam& p : params) {
    if (sameText(p.name, name)) param = &p;
  }
  if (!param) {
    *error = "unknown parameter '" + name + "'; the parameters are:";
    for (const HostedParam& p : params) *error += " '" + p.name + "'";
    return false;
  }
  *index = param->index;
  // The index is already stored here, so a caller may see it changed even when the value is then
  // rejected.
  if (param->type == kParamOption) {
    for (const HostedParam::Element& e : param->elements) {
      if (sameText(e.name, valueText)) {
        *value = e.value;
        return true;
      }
    }
    // Element names are tried first: an element named "2" with value 5 gives 5, not 2. A number
    // matching no name is taken as it stands, without checking it against the elements' values.
    if (parseNumber(valueText, value)) return true;
    *error = "unknown option '" + valueText + "' for '" + param->name + "'; the options are:";
    for (const HostedParam::Element& e : param->elements) *error += " '" + e.name + "'";
    return false;
  }
  // Other text falls through to the number parse below, so "1" and "0" work as well as the words.
  if (param->type == kParamBoolean || param->type == kParamEvent) {
    if (sameText(valueText, "on") || sameText(valueText, "true")) {
      *value = 1.0f;
      return true;
    }
    if (sameText(valueText, "off") || sameText(valueText, "false")) {
      *value = 0.0f;
      return true;
    }
  }
  if (parseNumber(valueText, value)) return true;
  *error = "'" + valueText + "' is not a number (parameter '" + param->name + "')";
  return false;
}

const char* paramTypeName(uint32_t type) {
  switch (type) {
    case kParamBoolean: return "boolean";
    case kParamEvent: return "event";
    case kParamRed: return "red";
    case kParamGreen: return "green";
    case kParamBlue: return "blue";
    case kParamXPos: return "x";
    case kParamYPos: return "y";
    case kParamStandard: return "standard";
    case kParamOption: return "option";
    case kParamBuffer: return "buffer";
    case kParamInteger: return "integer";
    case kParamFile: return "file";
    case kParamText: return "text";
    case kParamHue: return "hue";
    case kParamSaturation: return "saturation";
    case kParamBrightness: return "brightness";
    case kParamAlpha: return "alpha";
    default: return "unknown";
  }
}
