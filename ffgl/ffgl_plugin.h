// Our plugin-side layer over the FFGL 2.x binary interface: the parameter
// registry, the base class of a plugin instance and the plugin-information object.
// plugMain (ffgl/plug_main.cpp) turns every host call into a call on these.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ffgl/ffgl_abi.h"

// The parameter list as the host sees it: names, types, defaults, ranges, groups
// and option elements. Plugins fill it in their constructor.
class CFFGLPluginManager {
 public:
  struct Element {
    std::string name;
    float value = 0.0f;
  };
  struct Param {
    bool registered = false;
    std::string name;
    uint32_t type = ffgl::kParamStandard;
    float defaultValue = 0.0f;
    float min = 0.0f;
    float max = 1.0f;
    std::string group;
    std::vector<Element> elements;  // option parameters only
  };

  // Standard-like parameters; the default is kept as given (a non-finite one becomes 0).
  FFResult SetParamInfo(uint32_t index, const char* name, uint32_t type, float defaultValue);
  // Boolean and event parameters: the default is 1 or 0.
  FFResult SetParamInfo(uint32_t index, const char* name, uint32_t type, bool defaultValue);
  // An option parameter with `numElements` elements, all named "" with value 0 until
  // SetParamElementInfo names them.
  FFResult SetOptionParamInfo(uint32_t index, const char* name, uint32_t numElements, float defaultValue);
  FFResult SetParamElementInfo(uint32_t index, uint32_t element, const char* name, float value);
  FFResult SetParamGroup(uint32_t index, const char* group);

  void SetMinInputs(uint32_t n) { minInputs_ = n; }
  void SetMaxInputs(uint32_t n) { maxInputs_ = n; }
  uint32_t GetMinInputs() const { return minInputs_; }
  uint32_t GetMaxInputs() const { return maxInputs_; }

  uint32_t GetNumParams() const { return static_cast<uint32_t>(params_.size()); }
  // Null for an index that was never registered.
  const Param* GetParam(uint32_t index) const;
  uint32_t GetNumParamElements(uint32_t index) const;  // 0 for a bad index
  const Element* GetParamElement(uint32_t index, uint32_t element) const;

 protected:
  CFFGLPluginManager() = default;
  ~CFFGLPluginManager() = default;

 private:
  Param* slot(uint32_t index);
  Param* registered(uint32_t index);

  std::vector<Param> params_;
  uint32_t minInputs_ = 0;
  uint32_t maxInputs_ = 0;
};

// One plugin instance. Only plugMain calls the virtual operations below, through
// this class, so no binary interface depends on their order.
class CFFGLPlugin : public CFFGLPluginManager {
 public:
  // `topLeftTextureOrientation`: what capability 16 answers (GL's bottom-left when false).
  explicit CFFGLPlugin(bool topLeftTextureOrientation);
  CFFGLPlugin(const CFFGLPlugin&) = delete;
  CFFGLPlugin& operator=(const CFFGLPlugin&) = delete;

  virtual ~CFFGLPlugin();                                                    // slots 0, 1
  virtual FFResult InitGL(const ffgl::Viewport* viewport);                   // 2
  virtual FFResult DeInitGL();                                               // 3
  virtual char* GetParameterDisplay(uint32_t index);                         // 4
  virtual FFResult SetFloatParameter(uint32_t index, float value);           // 5
  virtual FFResult SetTextParameter(uint32_t index, const char* value);      // 6
  virtual float GetFloatParameter(uint32_t index);                           // 7
  virtual char* GetTextParameter(uint32_t index);                            // 8
  virtual FFResult ProcessOpenGL(const ffgl::ProcessOpenGLStruct* frame);    // 9
  virtual FFResult SetTime(double time);                                     // 10
  virtual void SetBeatInfo(float bpm, float barPhase);                       // 11
  virtual void SetHostInfo(const char* name, const char* version);           // 12
  virtual void SetSampleRate(uint32_t sampleRate);                           // 13
  virtual FFResult GetInputStatus(uint32_t input);                           // 14
  virtual uint32_t GetParameterUsage(uint32_t index);                        // 15
  virtual FFResult Connect();                                                // 16
  virtual FFResult Disconnect();                                             // 17
  virtual FFResult Resize(const ffgl::Viewport* viewport);                   // 18

  bool GetTopLeftTextureOrientation() const { return topLeftTextureOrientation_; }
  const ffgl::Viewport& GetViewport() const { return currentViewport; }
  float GetBpm() const { return bpm; }
  float GetBarPhase() const { return barPhase; }
  double GetHostTime() const { return hostTime; }

 protected:
  ffgl::Viewport currentViewport{0, 0, 0, 0};
  double hostTime = 0.0;
  float bpm = 120.0f;
  float barPhase = 0.0f;
  uint32_t sampleRate = 0;

 private:
  bool topLeftTextureOrientation_;
  char emptyText_[1] = {0};
};

using FFCreateInstanceFn = FFResult (*)(CFFGLPlugin** out);
using FFGlobalHookFn = FFResult (*)();

// The library's identity. Exactly one static object of this class registers the
// plugin during static initialisation; the layer answers the host's information
// queries from it and creates instances through its factory.
class CFFGLPluginInfo {
 public:
  CFFGLPluginInfo(FFCreateInstanceFn createInstance, const char* uniqueId, const char* name,
                  uint32_t apiMajor, uint32_t apiMinor, uint32_t pluginMajor, uint32_t pluginMinor,
                  uint32_t pluginType, const char* description, const char* about,
                  uint32_t extendedDataSize = 0, const void* extendedData = nullptr,
                  FFGlobalHookFn initialise = nullptr, FFGlobalHookFn deinitialise = nullptr);
  ~CFFGLPluginInfo();
  CFFGLPluginInfo(const CFFGLPluginInfo&) = delete;
  CFFGLPluginInfo& operator=(const CFFGLPluginInfo&) = delete;

  const ffgl::PluginInfo* GetPluginInfo() const { return &info_; }
  const ffgl::PluginExtendedInfo* GetPluginExtendedInfo() const { return &extended_; }
  FFCreateInstanceFn GetFactory() const { return createInstance_; }
  FFGlobalHookFn GetInitialise() const { return initialise_; }
  FFGlobalHookFn GetDeinitialise() const { return deinitialise_; }

  // The registered object, or null.
  static const CFFGLPluginInfo* Registered();

 private:
  FFCreateInstanceFn createInstance_;
  FFGlobalHookFn initialise_;
  FFGlobalHookFn deinitialise_;
  ffgl::PluginInfo info_;
  ffgl::PluginExtendedInfo extended_;
};

namespace ffgl {

// The live GL instance behind `id`, or null when the id is not one that
// instantiation handed out (or it was de-instantiated since).
CFFGLPlugin* liveInstance(FFInstanceID id) noexcept;

// Host misuse is logged once per kind and process; this forgets what was said.
void resetMisuseLogForTesting() noexcept;

}  // namespace ffgl
