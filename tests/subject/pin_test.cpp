// Module pinning: a library that pinned itself stays loaded after the host closes
// it; the same library left unpinned goes away.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "subject/module_pin.h"

namespace {

bool stillLoaded(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(ModulePin, PinnedLibraryOutlivesItsClose) {
  struct Case {
    const char* path;
    bool pin;
  } cases[] = {{QEV_PIN_PROBE_A, true}, {QEV_PIN_PROBE_B, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    void* h = dlopen(k.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto probe = reinterpret_cast<int (*)()>(dlsym(h, "qevPinProbe"));
    ASSERT_NE(probe, nullptr);
    if (k.pin) {
      EXPECT_EQ(probe(), 1);
      EXPECT_EQ(probe(), 1) << "a second call only reports";
    }
    dlclose(h);
    EXPECT_EQ(stillLoaded(k.path), k.pin);
  }
}

TEST(ModulePin, CodeInTheExecutableNeedsNoPin) { EXPECT_TRUE(fx::pinModule()); }

}  // namespace
