/*
 * Loads a plugin with dlopen and publishes its handle and two entry points together, only once
 * both symbols are found, so a failed open leaves the object closed.
 */
#include <dlfcn.h>

#include "host/plugin_library.h"

bool PluginLibrary::open(const std::string& path, std::string* error) {
  close();
  // A path without a slash would make dlopen search the library path instead.
  const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes unresolved functions fail here, not at their first call; RTLD_LOCAL keeps the
  // plugin's symbols from libraries loaded later.
  void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = dlerror();
    return false;
  }
  auto main = reinterpret_cast<FFPlugMainFn>(dlsym(handle, "plugMain"));
  auto setLog = reinterpret_cast<FFSetLogCallbackFn>(dlsym(handle, "SetLogCallback"));
  if (!main || !setLog) {
    if (error) *error = path + " does not export plugMain and SetLogCallback";
    dlclose(handle);
    return false;
  }
  handle_ = handle;
  plugMain = main;
  setLogCallback = setLog;
  return true;
}

void PluginLibrary::close() {
  if (!handle_) return;
  dlclose(handle_);
  handle_ = nullptr;
  plugMain = nullptr;
  setLogCallback = nullptr;
}
