/*
 * Creates an OpenGL 4.1 core context on Mesa's surfaceless EGL platform and binds it without a
 * draw or read surface, so no window is involved. create() obtains the process-wide display,
 * checks for surfaceless-context support, makes the new context current and only then loads the GL
 * entry points, which need a current context. The context ends with destroy(), while the display
 * outlives the object. With no default surface, drawing has to go to framebuffer objects.
 */
#include "host/headless_gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <cstring>

#include "gl/gl_api.h"

namespace {

// Matches whole space-separated words, because one extension name can be the start of another:
// looking for "EGL_KHR_image" in "EGL_KHR_image_base EGL_KHR_image" rejects the first hit, where
// '_' follows, and accepts the second. A null list counts as empty.
bool hasExtension(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

// Mesa hands out the same surfaceless display for every open; it is opened once
// per process and never terminated while contexts may still use it.
EGLDisplay surfacelessDisplay(std::string* error) {
  static EGLDisplay display = EGL_NO_DISPLAY;
  if (display != EGL_NO_DISPLAY) return display;
  const char* clientExts = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!hasExtension(clientExts, "EGL_MESA_platform_surfaceless")) {
    *error = "EGL_MESA_platform_surfaceless is not available (install libegl-mesa0)";
    return EGL_NO_DISPLAY;
  }
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) {
    *error = "eglGetPlatformDisplayEXT is missing";
    return EGL_NO_DISPLAY;
  }
  EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor)) {
    *error = "cannot initialise the surfaceless EGL display";
    return EGL_NO_DISPLAY;
  }
  // Kept only after eglInitialize succeeded, so a failed attempt leaves the static empty and the
  // next call tries again.
  display = d;
  return display;
}

}  // namespace

HeadlessGL::~HeadlessGL() { destroy(); }

bool HeadlessGL::create(std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  destroy();
  EGLDisplay display = surfacelessDisplay(error);
  if (display == EGL_NO_DISPLAY) return false;
  if (!hasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
    *error = "EGL_KHR_surfaceless_context is not available";
    return false;
  }
  if (!eglBindAPI(EGL_OPENGL_API)) {
    *error = "eglBindAPI(EGL_OPENGL_API) failed";
    return false;
  }
  const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 1,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                            EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs);
  if (context == EGL_NO_CONTEXT) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(eglGetError()));
    *error = std::string("cannot create an OpenGL 4.1 core context (EGL error ") + code + ")";
    return false;
  }
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    eglDestroyContext(display, context);
    *error = "eglMakeCurrent failed";
    return false;
  }
  // Stored before the entry points load, so that destroy() can unbind and delete the context if
  // that step fails.
  display_ = display;
  context_ = context;

  if (!loadEntryPoints(error)) {
    destroy();
    return false;
  }
  return true;
}

void HeadlessGL::destroy() {
  if (!context_) return;
  EGLDisplay display = static_cast<EGLDisplay>(display_);
  // Unbinds only when this context is the current one, so another context on this thread stays
  // current. EGL puts off deleting a context for as long as it is current.
  if (eglGetCurrentContext() == static_cast<EGLContext>(context_)) {
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroyContext(display, static_cast<EGLContext>(context_));
  context_ = nullptr;
  display_ = nullptr;
}

bool HeadlessGL::makeNoneCurrent() const {
  return context_ && eglMakeCurrent(static_cast<EGLDisplay>(display_), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool HeadlessGL::makeCurrent() const {
  return context_ && eglMakeCurrent(static_cast<EGLDisplay>(display_), EGL_NO_SURFACE, EGL_NO_SURFACE,
                                    static_cast<EGLContext>(context_));
}
