// The GL context of a fuzzer process: OpenGL 4.1 core as a host that has exactly
// that, created once and living for the process, as a host's does. Exits when
// there is none to be had.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/headless_gl.h"

inline void createFuzzerGLContext() {
  setenv("MESA_GL_VERSION_OVERRIDE", "4.1", 0);
  setenv("MESA_GLSL_VERSION_OVERRIDE", "410", 0);
  static HeadlessGL gl;
  std::string error;
  if (!gl.create(&error)) {
    std::fprintf(stderr, "cannot create the GL context: %s\n", error.c_str());
    std::exit(1);
  }
}
