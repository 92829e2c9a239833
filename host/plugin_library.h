// Loads a plugin library the way an FFGL host does: only through its two exports.
#pragma once
#include <string>

#include "ffgl/ffgl_abi.h"

class PluginLibrary {
 public:
  PluginLibrary() = default;
  ~PluginLibrary() { close(); }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Opens the library and resolves plugMain and SetLogCallback; `error` says why not.
  bool open(const std::string& path, std::string* error);
  // Unloads the library (dlclose / FreeLibrary).
  void close();
  bool isOpen() const { return handle_ != nullptr; }

  FFPlugMainFn plugMain = nullptr;
  FFSetLogCallbackFn setLogCallback = nullptr;

 private:
  void* handle_ = nullptr;
};
