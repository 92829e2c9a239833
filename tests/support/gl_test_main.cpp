// main() of the GL test binaries: every test runs on a real OpenGL 4.1 core
// context (Mesa llvmpipe through EGL on Linux, WGL under Wine for the DLL).
#include "tests/support/gl_test_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/headless_gl.h"

namespace {

HeadlessGL* gTestContext = nullptr;

void setDefaultEnv(const char* name, const char* value) {
  if (std::getenv(name)) return;
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 0);
#endif
}

bool listingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  }
  return false;
}

}  // namespace

bool makeTestContextCurrent() { return gTestContext && gTestContext->makeCurrent(); }
bool makeNoTestContextCurrent() { return gTestContext && gTestContext->makeNoneCurrent(); }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (listingOnly(argc, argv)) return RUN_ALL_TESTS();

  // Behave like a host that has exactly OpenGL 4.1 / GLSL 4.10, however the
  // binary is started (Mesa otherwise answers a 4.1 request with 4.5).
  setDefaultEnv("MESA_GL_VERSION_OVERRIDE", "4.1");
  setDefaultEnv("MESA_GLSL_VERSION_OVERRIDE", "410");
  HeadlessGL gl;
  std::string error;
  if (!gl.create(&error)) {
    std::fprintf(stderr, "cannot create the GL test context: %s\n", error.c_str());
    return 1;
  }
  gTestContext = &gl;
  std::printf("%s\n", HeadlessGL::describe().c_str());
  std::fflush(stdout);
  const int result = RUN_ALL_TESTS();
  gTestContext = nullptr;
  gl.destroy();
  return result;
}
