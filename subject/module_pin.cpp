#include "subject/module_pin.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace fx {
namespace {

std::atomic<bool> gPinned{false};
std::atomic<bool> gPinResult{false};

// Any address inside this module identifies it.
const char kAnchor = 0;

#ifndef _WIN32
// The first object dl_iterate_phdr reports is the executable.
int inExecutable(dl_phdr_info* info, size_t, void* data) {
  const auto address = reinterpret_cast<ElfW(Addr)>(&kAnchor);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
    if (address >= start && address < start + ph.p_memsz) *static_cast<bool*>(data) = true;
  }
  return 1;
}
#endif

bool pinNow() noexcept {
#ifdef _WIN32
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&kAnchor), &module) != 0;
#else
  bool executable = false;
  dl_iterate_phdr(inExecutable, &executable);
  if (executable) return true;  // linked into a program: never unloaded
  Dl_info info{};
  if (!dladdr(&kAnchor, &info) || !info.dli_fname) return false;
  // The handle is kept on purpose; with RTLD_NODELETE the library stays in any case.
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NODELETE) != nullptr;
#endif
}

}  // namespace

bool pinModule() noexcept {
  if (gPinned.exchange(true)) return gPinResult.load();
  const bool ok = pinNow();
  gPinResult.store(ok);
  return ok;
}

}  // namespace fx
