// A GL 4.1 core context without a window or display, made current on the calling
// thread, with the GL entry points loaded: EGL on Mesa (Linux), WGL on a hidden
// window (Windows). Used by the preview host and the GL tests.
#pragma once
#include <string>

class HeadlessGL {
 public:
  HeadlessGL() = default;
  ~HeadlessGL();
  HeadlessGL(const HeadlessGL&) = delete;
  HeadlessGL& operator=(const HeadlessGL&) = delete;

  // Creates the context and makes it current; on failure `error` says why.
  bool create(std::string* error);
  // Releases the context (the process-wide display stays open); when it was
  // current, none is current afterwards.
  void destroy();
  // Makes this (created) context current on the calling thread.
  bool makeCurrent() const;
  // Leaves the calling thread with no context current (this one stays alive).
  bool makeNoneCurrent() const;
  bool valid() const { return context_ != nullptr; }

  // "GL_VERSION / GL_RENDERER" of the current context.
  static std::string describe();

 private:
  // Loads the GL entry points on the new current context and checks it is 4.1 core.
  static bool loadEntryPoints(std::string* error);

  void* display_ = nullptr;
  void* context_ = nullptr;
  void* window_ = nullptr;  // Windows only
  void* dc_ = nullptr;      // Windows only
};
