/*
 * Creates an OpenGL 4.1 core context on Windows, where a context needs a device context with a
 * pixel format, here taken from a window that stays hidden. create() goes through window, device
 * context, pixel format, a temporary legacy context, the core context and finally the entry
 * points. The window, device context and core context end up in members, which lets destroy()
 * clean up after a run that stopped part-way.
 */
#include "host/headless_gl.h"

#include "gl/gl_api.h"

#include <windows.h>

#include <GL/wglew.h>

#include <string>

namespace {

const wchar_t kWindowClass[] = L"QevHeadlessGL";

bool registerWindowClass() {
  // The registration runs once per process; later calls get the first result, even a failed one. A
  // class that already exists counts as registered.
  static const bool registered = [] {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    // Gives the window one private device context, which the object holds in dc_ until destroy().
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

std::string lastError(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace

HeadlessGL::~HeadlessGL() { destroy(); }

bool HeadlessGL::create(std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  destroy();
  if (!registerWindowClass()) {
    *error = lastError("RegisterClassExW");
    return false;
  }
  // Never shown: it only carries the pixel format the contexts are made current on.
  HWND window = CreateWindowExW(0, kWindowClass, L"Qev headless GL", WS_OVERLAPPEDWINDOW, 0, 0, 64,
                                64, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window) {
    *error = lastError("CreateWindowExW");
    return false;
  }
  window_ = window;
  HDC dc = GetDC(window);
  dc_ = dc;
  PIXELFORMATDESCRIPTOR pfd = {};
  pfd.nSize = sizeof(pfd);
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.cAlphaBits = 8;
  pfd.cDepthBits = 24;
  pfd.cStencilBits = 8;
  pfd.iLayerType = PFD_MAIN_PLANE;
  const int format = ChoosePixelFormat(dc, &pfd);
  // A window's pixel format can be set only once, so the legacy and the core context share this
  // one.
  if (format == 0 || !SetPixelFormat(dc, format, &pfd)) {
    *error = lastError("choosing a pixel format");
    // The message is built first, since the calls in destroy() can overwrite the last error.
    destroy();
    return false;
  }

  // wglCreateContextAttribsARB is only reachable through a current legacy context.
  HGLRC dummy = wglCreateContext(dc);
  if (!dummy || !wglMakeCurrent(dc, dummy)) {
    *error = lastError("creating the legacy WGL context");
    if (dummy) wglDeleteContext(dummy);
    destroy();
    return false;
  }
  auto createContextAttribs = reinterpret_cast<PFNWGLCREATECONTEXTATTRIBSARBPROC>(
      reinterpret_cast<void*>(wglGetProcAddress("wglCreateContextAttribsARB")));
  HGLRC context = nullptr;
  if (createContextAttribs) {
    const int attribs[] = {WGL_CONTEXT_MAJOR_VERSION_ARB, 4, WGL_CONTEXT_MINOR_VERSION_ARB, 1,
                           WGL_CONTEXT_PROFILE_MASK_ARB, WGL_CONTEXT_CORE_PROFILE_BIT_ARB, 0};
    context = createContextAttribs(dc, nullptr, attribs);
  }
  // The legacy context is unbound before it is deleted; whatever the thread had current before
  // create() is not restored.
  wglMakeCurrent(nullptr, nullptr);
  wglDeleteContext(dummy);
  if (!createContextAttribs) {
    *error = "wglCreateContextAttribsARB is not available";
    destroy();
    return false;
  }
  if (!context) {
    *error = lastError("creating an OpenGL 4.1 core context");
    destroy();
    return false;
  }
  if (!wglMakeCurrent(dc, context)) {
    *error = lastError("wglMakeCurrent");
    // Not yet in context_, so destroy() would miss it.
    wglDeleteContext(context);
    destroy();
    return false;
  }
  context_ = context;

  if (!loadEntryPoints(error)) {
    destroy();
    return false;
  }
  return true;
}

// Tears down in reverse order of creation, as ReleaseDC needs the window still alive. The null
// check on each member lets it follow a half-finished create() and makes a second call do nothing.
void HeadlessGL::destroy() {
  if (context_) {
    if (wglGetCurrentContext() == static_cast<HGLRC>(context_)) wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(static_cast<HGLRC>(context_));
    context_ = nullptr;
  }
  if (dc_) {
    ReleaseDC(static_cast<HWND>(window_), static_cast<HDC>(dc_));
    dc_ = nullptr;
  }
  if (window_) {
    DestroyWindow(static_cast<HWND>(window_));
    window_ = nullptr;
  }
}

// Does not look at context_, so it unbinds whichever context the thread has current.
bool HeadlessGL::makeNoneCurrent() const { return wglMakeCurrent(nullptr, nullptr) != FALSE; }

bool HeadlessGL::makeCurrent() const {
  return context_ && wglMakeCurrent(static_cast<HDC>(dc_), static_cast<HGLRC>(context_));
}
