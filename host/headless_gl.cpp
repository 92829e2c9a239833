#include "host/headless_gl.h"

#include "gl/gl_api.h"

bool HeadlessGL::loadEntryPoints(std::string* error) {
  // A core context hides the legacy extension string: let GLEW ask for each entry
  // point, and judge the context by GL's own answers rather than GLEW's flags.
  // Debian's GLEW is built for GLX: on an EGL context without an X display glewInit
  // answers GLEW_ERROR_NO_GLX_DISPLAY after it has loaded the GL entry points, so
  // that answer counts only together with a real 4.1 core context below.
  glewExperimental = GL_TRUE;
  const GLenum glewStatus = glewInit();
  if (glewStatus != GLEW_OK && glewStatus != GLEW_ERROR_NO_GLX_DISPLAY) {
    *error = std::string("glewInit failed: ") + reinterpret_cast<const char*>(glewGetErrorString(glewStatus));
    return false;
  }
  glGetError();
  GLint major = 0, minor = 0, profile = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  if (major * 10 + minor < 41 || !(profile & GL_CONTEXT_CORE_PROFILE_BIT)) {
    *error = "the context is not OpenGL 4.1 core (got " + std::to_string(major) + "." + std::to_string(minor) + ")";
    return false;
  }
  return true;
}

std::string HeadlessGL::describe() {
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return std::string("GL_VERSION: ") + (version ? version : "?") + " / GL_RENDERER: " + (renderer ? renderer : "?");
}
