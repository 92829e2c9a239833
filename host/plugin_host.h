// The host side of the FFGL calls, typed: what the preview host and the plugin
// tests send through a loaded library's plugMain, and what they read back.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ffgl/ffgl_abi.h"

struct HostedParam {
  struct Element {
    std::string name;
    float value = 0.0f;
  };
  uint32_t index = 0;
  std::string name;
  uint32_t type = 0;
  float defaultValue = 0.0f;
  float min = 0.0f;
  float max = 1.0f;
  std::string group;
  std::vector<Element> elements;  // option parameters only
};

class PluginHost {
 public:
  explicit PluginHost(FFPlugMainFn plugMain) : main_(plugMain) {}

  FFMixed call(uint32_t code, FFMixed input, FFInstanceID instance = nullptr) const;
  uint32_t callUInt(uint32_t code, uint32_t input, FFInstanceID instance = nullptr) const;
  uint32_t callPointer(uint32_t code, const void* input, FFInstanceID instance = nullptr) const;

  // Global queries, answered before any instance exists.
  bool initialise() const;
  void deinitialise() const;
  const ffgl::PluginInfo* info() const;
  const ffgl::PluginExtendedInfo* extendedInfo() const;
  uint32_t capability(uint32_t code) const;
  // Everything a host reads about every parameter at load.
  std::vector<HostedParam> parameters() const;

  // Instance calls.
  FFInstanceID instantiate(const ffgl::Viewport& viewport) const;  // null on failure
  bool deinstantiate(FFInstanceID instance) const;
  bool setParameter(FFInstanceID instance, uint32_t index, float value) const;
  float parameter(FFInstanceID instance, uint32_t index) const;
  std::string display(FFInstanceID instance, uint32_t index) const;
  bool setTime(FFInstanceID instance, double seconds) const;
  bool setBeatInfo(FFInstanceID instance, float bpm, float barPhase) const;
  bool resize(FFInstanceID instance, const ffgl::Viewport& viewport) const;
  bool process(FFInstanceID instance, const ffgl::TextureInfo& input, uint32_t hostFbo) const;

 private:
  FFPlugMainFn main_;
};

// "Name=Value" as a person writes it: a parameter name, then an option's element
// name or a number. False with a message in `error` when either is unknown.
bool parseAssignment(const std::vector<HostedParam>& params, const std::string& text,
                     uint32_t* index, float* value, std::string* error);

// The parameter type's name as a host lists it ("standard", "option", ...).
const char* paramTypeName(uint32_t type);
