// The library's two exports. plugMain checks every argument the host hands over
// (instance ids against the set of live instances, record pointers, indices) and
// turns the call into one on the prototype or on a live instance; nothing the host
// sends can make it crash or let an exception out.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ffgl/ffgl_plugin.h"
#include "ffgl/thumbnail.h"
#include "gl/gl_api.h"
#include "gl/log.h"
#include "gl/shader.h"

namespace {

using namespace ffgl;

// Serialises calls from several host threads; recursive because a host may call
// back into plugMain from its log callback.
std::recursive_mutex& callMutex() {
  // A function-local static is built on first use, so the lock is ready for any early call, and
  // C++ makes that construction thread-safe.
  static std::recursive_mutex m;
  return m;
}

// Holds the instances whose InitGL succeeded. Membership is what makes an id valid: instantiateGL
// adds, deinstantiateGL removes, and both run under the call lock.
std::vector<CFFGLPlugin*> gInstances;  // live GL instances, in creation order
// Owned here: built on demand by prototype() and deleted by de-initialise. It is not in
// gInstances, so its address does not pass as an instance id.
CFFGLPlugin* gPrototype = nullptr;     // answers global queries; never has GL
// Set once for the whole library and not cleared by de-initialise, so later instances skip the
// GLEW set-up.
bool gGLLoaded = false;
bool gInitialised = false;             // function 34 seen, and no 2 since
uint32_t gCallCode = 0;                // the function code of the call in progress

// A host's misuse, told once per kind through the host log so that a bug report
// carries it; the answer to the host does not change.
enum class Misuse {
  UnknownInstance,
  RecordRefused,
  BeforeInitialise,
  DeinitialiseWithInstances,
  DeinstantiateWithoutContext,
  Count
};
// One flag per Misuse value; Count comes last in the enum so that it gives the array size.
bool gMisuseSaid[static_cast<int>(Misuse::Count)] = {};

void misuse(Misuse kind) {
  bool& said = gMisuseSaid[static_cast<int>(kind)];
  if (said) return;
  said = true;
  switch (kind) {
    case Misuse::UnknownInstance:
      fx::log("host misuse: function %u with an unknown instance id (said once)", gCallCode);
      break;
    case Misuse::RecordRefused:
      fx::log("host misuse: function %u with a record pointer that cannot be one (said once)", gCallCode);
      break;
    case Misuse::BeforeInitialise:
      fx::log("host misuse: function %u before initialise (said once)", gCallCode);
      break;
    case Misuse::DeinitialiseWithInstances:
      fx::log("host misuse: de-initialise with %u instances live (said once)",
              static_cast<unsigned>(gInstances.size()));
      break;
    case Misuse::DeinstantiateWithoutContext:
      fx::log("host misuse: de-instantiate with no GL context current (said once)");
      break;
    case Misuse::Count:
      break;
  }
}

FFMixed fail() { return mixedUInt(kFailure); }
FFMixed ok() { return mixedUInt(kSuccess); }

// A record pointer from the host, or null when it cannot be one.
template <class T>
T* recordOf(FFMixed m) {
  // The alignment test refuses addresses that no T could have. With an 8-byte aligned double,
  // 0x1004 leaves a remainder of 4 and is refused, while 0x1008 passes.
  const auto address = reinterpret_cast<uintptr_t>(m.PointerValue);
  if (!plausiblePointer(m.PointerValue) || address % alignof(T) != 0) {
    misuse(Misuse::RecordRefused);
    return nullptr;
  }
  return static_cast<T*>(m.PointerValue);
}

// Turns a host id into a plugin pointer only if it is in the live list. Ids are the CFFGLPlugin
// pointers that instantiateGL returned, so the cast gives back the same value.
CFFGLPlugin* findLive(FFInstanceID id) {
  if (!id) return nullptr;
  // Compared as values: a dangling id is never dereferenced.
  auto it = std::find(gInstances.begin(), gInstances.end(), static_cast<CFFGLPlugin*>(id));
  return it == gInstances.end() ? nullptr : *it;
}

// Runs the registered factory and hands ownership to the caller. The result is null without a
// registration or factory, or when the factory fails, so callers must check it.
CFFGLPlugin* newInstance() {
  const CFFGLPluginInfo* info = CFFGLPluginInfo::Registered();
  if (!info || !info->GetFactory()) return nullptr;
  CFFGLPlugin* plugin = nullptr;
  if (info->GetFactory()(&plugin) != kSuccess) {
    // A failing factory may already have stored an object; deleting a null pointer does nothing,
    // so both cases are covered.
    delete plugin;
    return nullptr;
  }
  return plugin;
}

// Builds the prototype on first need. A failed attempt leaves gPrototype null, so the next call
// tries again.
CFFGLPlugin* prototype() {
  if (!gPrototype) gPrototype = newInstance();
  return gPrototype;
}

// GL entry points on the host's context, before the first GL initialisation.
bool loadGL() {
  if (gGLLoaded) return true;
  // Must be set before glewInit: it makes GLEW look up entry points even when the driver's
  // extension list does not announce them, as can happen on core profiles.
  glewExperimental = GL_TRUE;
  const GLenum status = glewInit();
  bool loaded = status == GLEW_OK;
#ifdef GLEW_ERROR_NO_GLX_DISPLAY
  // A GLX-built GLEW on an EGL context reports the missing X display after it has
  // loaded the core entry points; a current context with a version is enough.
  if (status == GLEW_ERROR_NO_GLX_DISPLAY) loaded = glGetString(GL_VERSION) != nullptr;
#endif
  if (!loaded) {
    fx::log("glewInit failed: %s", reinterpret_cast<const char*>(glewGetErrorString(status)));
    return false;
  }
  // Recorded only on success, so after a failure the next instantiation tries again, perhaps with
  // a usable context.
  gGLLoaded = true;
  return true;
}

// Loads GL, builds an instance, applies the defaults, runs InitGL and only then makes the instance
// live. Until the last line the unique_ptr owns it, so an early return or an exception destroys
// it.
FFMixed instantiateGL(const Viewport* viewport) {
  if (!viewport) return fail();
  fx::pumpLog();
  if (!loadGL()) return fail();
  std::unique_ptr<CFFGLPlugin> plugin(newInstance());
  if (!plugin) return fail();
  // Defaults go in before InitGL, so the plugin starts GL with its values set. Text and file
  // parameters have no float value to apply, and an index without a registered parameter is
  // skipped.
  for (uint32_t i = 0; i < plugin->GetNumParams(); ++i) {
    const CFFGLPluginManager::Param* p = plugin->GetParam(i);
    if (!p || p->type == kParamText || p->type == kParamFile) continue;
    // A single refused default abandons the instance. InitGL has not run yet, so there is no GL
    // clean-up to do.
    if (plugin->SetFloatParameter(i, p->defaultValue) != kSuccess) return fail();
  }
  // An exception is caught here rather than left to plugMain so that it takes the same path as a
  // failure code and DeInitGL still runs.
  FFResult result = kFailure;
  try {
    result = plugin->InitGL(viewport);
  } catch (...) {
    result = kFailure;
  }
  if (result != kSuccess) {
    try {
      // Called after a failed or interrupted InitGL, so a plugin's DeInitGL must cope with
      // resources that were only partly created.
      plugin->DeInitGL();
    } catch (...) {
    }
    return fail();
  }
  // Listed before release because push_back can throw; the unique_ptr still owns the instance at
  // that point.
  gInstances.push_back(plugin.get());
  return mixedPointer(plugin.release());
}

// Without the instance's context current its GL objects cannot be deleted: they
// stay with the host's context. The instance goes all the same (its worker is
// joined, its memory freed), and the answer is the usual success.
FFMixed deinstantiateGL(CFFGLPlugin* plugin) {
  if (!currentGLContext()) misuse(Misuse::DeinstantiateWithoutContext);
  gInstances.erase(std::find(gInstances.begin(), gInstances.end(), plugin));
  std::unique_ptr<CFFGLPlugin> owned(plugin);
  owned->DeInitGL();
  return ok();
}

// Input limits and orientation come from the prototype; a capability not listed here is answered
// with 0.
FFMixed capability(CFFGLPlugin* proto, uint32_t code) {
  switch (code) {
    case kCapSetTime: return mixedUInt(1);
    case kCapMinInputFrames: return mixedUInt(proto->GetMinInputs());
    case kCapMaxInputFrames: return mixedUInt(proto->GetMaxInputs());
    case kCapTopLeftTextureOrientation: return mixedUInt(proto->GetTopLeftTextureOrientation() ? 1 : 0);
    default: return mixedUInt(0);
  }
}

FFMixed parameterGroup(CFFGLPlugin* proto, FFMixed input) {
  auto* query = recordOf<GetParameterGroupStruct>(input);
  if (!query) return fail();
  const CFFGLPluginManager::Param* p = proto->GetParam(query->parameterIndex);
  char* buffer = query->stringBuffer.address;
  const uint32_t room = query->stringBuffer.maxToWrite;
  if (!p || !plausiblePointer(buffer) || room == 0) return fail();
  const size_t withNul = p->group.size() + 1;
  // Copies at most `room` bytes. The group "Colour" needs 7 with its NUL, so a room of 16 receives
  // 7 bytes and a room of 4 only the first 4.
  std::memcpy(buffer, p->group.c_str(), std::min<size_t>(withNul, room));
  return ok();
}

// Calls answered from the prototype; the instance id is not looked at.
bool isGlobal(uint32_t code) {
  switch (code) {
    case kGetNumParameters:
    case kGetParameterName:
    case kGetParameterDefault:
    case kGetPluginCaps:
    case kGetParameterType:
    case kGetNumParameterElements:
    case kGetParameterUsage:
    case kGetParameterElementName:
    case kGetParameterElementValue:
    case kGetRange:
    case kGetParameterVisibility:
    case kGetParameterGroup:
      return true;
    default:
      return false;
  }
}

FFMixed globalQuery(uint32_t code, FFMixed input) {
  CFFGLPlugin* proto = prototype();
  if (!proto) return fail();
  // Meaningful only for queries whose input is a plain number; the record queries below take their
  // index from the record instead.
  const uint32_t index = input.UIntValue;
  switch (code) {
    case kGetNumParameters:
      return mixedUInt(proto->GetNumParams());
    case kGetParameterName: {
      const CFFGLPluginManager::Param* p = proto->GetParam(index);
      // The host receives a pointer into the prototype's own string, which is valid only until the
      // prototype is deleted at de-initialise.
      return mixedPointer(p ? p->name.c_str() : nullptr);
    }
    case kGetParameterDefault: {
      const CFFGLPluginManager::Param* p = proto->GetParam(index);
      return p ? mixedFloat(p->defaultValue) : fail();
    }
    case kGetPluginCaps:
      return capability(proto, index);
    case kGetParameterType: {
      const CFFGLPluginManager::Param* p = proto->GetParam(index);
      return p ? mixedUInt(p->type) : fail();
    }
    case kGetNumParameterElements:
      // GetNumParamElements gives 0 for an unknown index, as it does for an option without
      // elements, so the index is checked first and an unknown one fails.
      return proto->GetParam(index) ? mixedUInt(proto->GetNumParamElements(index)) : fail();
    case kGetParameterUsage:
      return proto->GetParam(index) ? mixedUInt(proto->GetParameterUsage(index)) : fail();
    case kGetParameterElementName: {
      const auto* q = recordOf<ElementQuery>(input);
      const CFFGLPluginManager::Element* e = q ? proto->GetParamElement(q->param, q->element) : nullptr;
      return mixedPointer(e ? e->name.c_str() : nullptr);
    }
    case kGetParameterElementValue: {
      const auto* q = recordOf<ElementQuery>(input);
      const CFFGLPluginManager::Element* e = q ? proto->GetParamElement(q->param, q->element) : nullptr;
      return e ? mixedFloat(e->value) : fail();
    }
    case kGetRange: {
      // This record goes both ways: the host fills in the index, and min and max are written back
      // only when that parameter exists.
      auto* range = recordOf<GetRangeStruct>(input);
      const CFFGLPluginManager::Param* p = range ? proto->GetParam(range->index) : nullptr;
      if (!p) return fail();
      range->min = p->min;
      range->max = p->max;
      return ok();
    }
    case kGetParameterVisibility:
      return proto->GetParam(index) ? mixedUInt(1) : fail();
    case kGetParameterGroup:
      return parameterGroup(proto, input);
    default:
      return fail();
  }
}

// Handles the calls that need a live instance. The plugin pointer comes from findLive and is not
// null; record inputs pass through recordOf, and a refused one fails before the plugin is called.
FFMixed instanceCall(uint32_t code, FFMixed input, CFFGLPlugin* plugin) {
  const uint32_t index = input.UIntValue;
  switch (code) {
    case kGetParameterDisplay:
      return mixedPointer(plugin->GetParameterDisplay(index));
    case kSetParameter: {
      const auto* set = recordOf<const SetParameterStruct>(input);
      if (!set) return fail();
      const CFFGLPluginManager::Param* p = plugin->GetParam(set->index);
      // The registered type decides how the value is read: as a text pointer for text and file
      // parameters, otherwise as a float. An unknown index takes the float path, where the plugin
      // decides the result.
      if (p && (p->type == kParamText || p->type == kParamFile)) {
        return mixedUInt(plugin->SetTextParameter(set->index, static_cast<const char*>(set->value.PointerValue)));
      }
      return mixedUInt(plugin->SetFloatParameter(set->index, floatOf(set->value)));
    }
    case kGetParameter: {
      const CFFGLPluginManager::Param* p = plugin->GetParam(index);
      if (p && (p->type == kParamText || p->type == kParamFile)) {
        return mixedPointer(plugin->GetTextParameter(index));
      }
      return mixedFloat(plugin->GetFloatParameter(index));
    }
    case kGetInputStatus:
      return mixedUInt(plugin->GetInputStatus(index));
    case kProcessOpenGL: {
      const auto* frame = recordOf<const ProcessOpenGLStruct>(input);
      return frame ? mixedUInt(plugin->ProcessOpenGL(frame)) : fail();
    }
    case kDeinstantiateGL:
      // The plugin is deleted inside this call, so nothing may use the pointer afterwards.
      return deinstantiateGL(plugin);
    case kSetTime: {
      const auto* time = recordOf<const double>(input);
      return time ? mixedUInt(plugin->SetTime(*time)) : fail();
    }
    case kConnect:
      return mixedUInt(plugin->Connect());
    case kDisconnect:
      return mixedUInt(plugin->Disconnect());
    case kResize: {
      const auto* viewport = recordOf<const Viewport>(input);
      return viewport ? mixedUInt(plugin->Resize(viewport)) : fail();
    }
    case kSetBeatInfo: {
      const auto* beat = recordOf<const BeatInfo>(input);
      if (!beat) return fail();
      plugin->SetBeatInfo(beat->bpm, beat->barPhase);
      return ok();
    }
    case kSetHostInfo: {
      const auto* host = recordOf<const HostInfo>(input);
      if (!host) return fail();
      plugin->SetHostInfo(host->name, host->version);
      return ok();
    }
    case kSetSampleRate:
      plugin->SetSampleRate(index);
      return ok();
    case kGetParameterEvents:
      return mixedUInt(0);
    case kEnablePluginCap:
      // Agrees with capability(): setting the time is the one optional feature a host can switch
      // on.
      return index == kCapSetTime ? ok() : fail();
    case kSetParameterElementValue:
      // Element values are fixed: an option's value is its element index.
      return fail();
    default:
      return fail();
  }
}

FFMixed dispatch(uint32_t code, FFMixed input, FFInstanceID id) {
  gCallCode = code;
  // Only logs: the query or instantiation still goes ahead, and prototype() builds what a global
  // query needs.
  if (!gInitialised && (isGlobal(code) || code == kInstantiateGL)) misuse(Misuse::BeforeInitialise);
  if (isGlobal(code)) return globalQuery(code, input);
  switch (code) {
    // Answered from the static registration, so a host can identify the plugin before initialising
    // it.
    case kGetInfo: {
      const CFFGLPluginInfo* info = CFFGLPluginInfo::Registered();
      return info ? mixedPointer(info->GetPluginInfo()) : fail();
    }
    case kGetExtendedInfo: {
      const CFFGLPluginInfo* info = CFFGLPluginInfo::Registered();
      return info ? mixedPointer(info->GetPluginExtendedInfo()) : fail();
    }
    case kInitialiseV2: {
      // Some hosts call it once per instance: only the first one builds the prototype.
      const CFFGLPluginInfo* info = CFFGLPluginInfo::Registered();
      if (!gPrototype && info && info->GetInitialise() && info->GetInitialise()() != kSuccess) {
        return fail();
      }
      // Follows the prototype: if the factory fails, the library stays uninitialised and the host
      // is told so.
      gInitialised = prototype() != nullptr;
      return gInitialised ? ok() : fail();
    }
    case kDeinitialise: {
      // Instances the host failed to de-instantiate first stay usable.
      if (!gInstances.empty()) misuse(Misuse::DeinitialiseWithInstances);
      gInitialised = false;
      // The prototype goes before the plugin's de-initialise hook runs, so its destructor can
      // still use what the initialise hook set up.
      delete gPrototype;
      gPrototype = nullptr;
      const CFFGLPluginInfo* info = CFFGLPluginInfo::Registered();
      if (info && info->GetDeinitialise()) info->GetDeinitialise()();
      return ok();
    }
    case kGetPluginShortName:
      return mixedPointer(nullptr);
    case kGetThumbnail:
      return thumbnailQuery(input);
    case kGetNumSeparators:
      return mixedUInt(0);
    case kInstantiateGL:
      // A refused viewport pointer arrives as null, which instantiateGL answers with failure.
      return instantiateGL(recordOf<const Viewport>(input));
    case kSetHostInfo:
    case kSetSampleRate:
      // Seen with a null instance: nothing to tell, nothing to fail.
      if (!id) return ok();
      break;
    default:
      break;
  }
  // Codes not answered above, unknown ones included, need a live instance before instanceCall
  // looks at them.
  CFFGLPlugin* plugin = findLive(id);
  if (!plugin) {
    misuse(Misuse::UnknownInstance);
    return fail();
  }
  return instanceCall(code, input, plugin);
}

}  // namespace

// Gives other code the same check plugMain uses. The lock covers only the lookup, so the returned
// pointer is good only until the host de-instantiates that instance.
CFFGLPlugin* ffgl::liveInstance(FFInstanceID id) noexcept {
  try {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    return findLive(id);
  } catch (...) {
    return nullptr;
  }
}

void ffgl::resetMisuseLogForTesting() noexcept {
  try {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    for (bool& said : gMisuseSaid) said = false;
  } catch (...) {
  }
}

// The lock is taken inside the try because locking itself can throw, and an exception leaving a
// noexcept function would end the host process.
FFGL_EXPORT FFMixed plugMain(uint32_t functionCode, FFMixed inputValue, FFInstanceID instanceID) noexcept {
  try {
    std::lock_guard<std::recursive_mutex> lock(callMutex());
    return dispatch(functionCode, inputValue, instanceID);
  } catch (...) {
    return fail();
  }
}

FFGL_EXPORT void SetLogCallback(FFLogCallback callback) noexcept { fx::setLogSink(callback); }
