/*
 * Looks up one export in a library by path without loading it, giving null if the library is not
 * loaded or lacks the export.
 */
#include "tests/plugin/test_seam.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

QevTestSeamFn findTestSeam(const std::string& path) {
#if defined(_WIN32)
  // Takes no reference, so there is nothing to free.
  HMODULE module = GetModuleHandleA(path.c_str());
  if (!module) return nullptr;
  return reinterpret_cast<QevTestSeamFn>(reinterpret_cast<void*>(GetProcAddress(module, QEV_TEST_SEAM_EXPORT)));
#else
  // Already loaded: RTLD_NOLOAD only hands out another reference to it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<QevTestSeamFn>(dlsym(handle, QEV_TEST_SEAM_EXPORT));
  // Gives back only the reference taken above; fn stays valid just as long as the library's loader
  // holds its own.
  dlclose(handle);
  return fn;
#endif
}
