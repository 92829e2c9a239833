/*
 * Loads a plugin DLL from a UTF-8 path: the path is widened, made absolute and loaded, then both
 * exports are looked up. The members are set only when everything succeeded, and open() closes any
 * earlier library first, so a failure leaves the object closed.
 */
#include "host/plugin_library.h"

#include <windows.h>

#include <string>

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

std::string systemMessage(DWORD code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast and the LocalFree below.
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// GetProcAddress answers FARPROC; the exports' real types are the ABI's.
template <typename Fn>
Fn exportedFunction(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool PluginLibrary::open(const std::string& path, std::string* error) {
  close();
  // A bare file name would send LoadLibrary through the DLL search order; hosts
  // load plugins by full path.
  const std::wstring wide = widen(path);
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
  // When the buffer is too small the call returns the size needed, terminator included; on
  // success, the length without it. A 300-character path first returns 301, then 300 after the
  // resize, and full is cut to that.
  if (n >= full.size()) {
    full.resize(n);
    n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
  }
  if (n == 0) {
    if (error) *error = path + ": " + systemMessage(GetLastError());
    return false;
  }
  full.resize(n);
  HMODULE module = LoadLibraryW(full.c_str());
  if (!module) {
    if (error) *error = path + ": " + systemMessage(GetLastError());
    return false;
  }
  auto main = exportedFunction<FFPlugMainFn>(module, "plugMain");
  auto setLog = exportedFunction<FFSetLogCallbackFn>(module, "SetLogCallback");
  if (!main || !setLog) {
    if (error) *error = path + " does not export plugMain and SetLogCallback";
    // handle_ is not set yet, so close() would never release this module.
    FreeLibrary(module);
    return false;
  }
  handle_ = module;
  plugMain = main;
  setLogCallback = setLog;
  return true;
}

void PluginLibrary::close() {
  if (!handle_) return;
  FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
  plugMain = nullptr;
  setLogCallback = nullptr;
}
