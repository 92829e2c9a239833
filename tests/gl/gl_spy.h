// Counts and tracks selected GL calls on the real context by wrapping GLEW's
// function pointers (the calls still go to the driver).
#pragma once
#include <set>

#include "gl/gl_api.h"

// While an instance lives, nine GLEW pointers lead to the wrappers below, which record the call
// and pass it on. The members are static because GL function pointers carry no object. For the
// same reason just one spy may live at a time: a second would save the wrappers as the real
// functions, and they would then call themselves without end. GLEW must have loaded its pointers
// beforehand.
struct GlSpy {
  // Reset on construction and not on destruction, so the figures can still be read after the spy
  // has gone.
  static inline int uniformLookups = 0;
  static inline int framebufferCalls = 0;
  // Ids created and not yet deleted while the spy is installed; an id left over at the end points
  // to a leak.
  static inline std::set<GLuint> liveShaders;
  static inline std::set<GLuint> livePrograms;

  static inline PFNGLGETUNIFORMLOCATIONPROC realGetUniformLocation = nullptr;
  static inline PFNGLCREATESHADERPROC realCreateShader = nullptr;
  static inline PFNGLDELETESHADERPROC realDeleteShader = nullptr;
  static inline PFNGLCREATEPROGRAMPROC realCreateProgram = nullptr;
  static inline PFNGLDELETEPROGRAMPROC realDeleteProgram = nullptr;
  static inline PFNGLGENFRAMEBUFFERSPROC realGenFramebuffers = nullptr;
  static inline PFNGLDELETEFRAMEBUFFERSPROC realDeleteFramebuffers = nullptr;
  static inline PFNGLBINDFRAMEBUFFERPROC realBindFramebuffer = nullptr;
  static inline PFNGLCHECKFRAMEBUFFERSTATUSPROC realCheckFramebufferStatus = nullptr;

  // GLAPIENTRY gives the wrappers the calling convention of the pointer types they are assigned
  // to; on 32-bit Windows it differs from the default.
  static GLint GLAPIENTRY getUniformLocation(GLuint program, const GLchar* name) {
    ++uniformLookups;
    return realGetUniformLocation(program, name);
  }
  static GLuint GLAPIENTRY createShader(GLenum type) {
    GLuint s = realCreateShader(type);
    liveShaders.insert(s);
    return s;
  }
  // Erasing an id that is not in the set does nothing, so shaders older than the spy can be
  // deleted through it too.
  static void GLAPIENTRY deleteShader(GLuint s) {
    liveShaders.erase(s);
    realDeleteShader(s);
  }
  static GLuint GLAPIENTRY createProgram() {
    GLuint p = realCreateProgram();
    livePrograms.insert(p);
    return p;
  }
  static void GLAPIENTRY deleteProgram(GLuint p) {
    livePrograms.erase(p);
    realDeleteProgram(p);
  }
  // Adds one per call, however many ids are requested.
  static void GLAPIENTRY genFramebuffers(GLsizei n, GLuint* ids) {
    ++framebufferCalls;
    realGenFramebuffers(n, ids);
  }
  static void GLAPIENTRY deleteFramebuffers(GLsizei n, const GLuint* ids) {
    ++framebufferCalls;
    realDeleteFramebuffers(n, ids);
  }
  static void GLAPIENTRY bindFramebuffer(GLenum target, GLuint fbo) {
    ++framebufferCalls;
    realBindFramebuffer(target, fbo);
  }
  static GLenum GLAPIENTRY checkFramebufferStatus(GLenum target) {
    ++framebufferCalls;
    return realCheckFramebufferStatus(target);
  }

  // The real pointers must be saved before any wrapper is installed, or the wrapper would forward
  // to itself.
  GlSpy() {
    uniformLookups = framebufferCalls = 0;
    liveShaders.clear();
    livePrograms.clear();
    realGetUniformLocation = glGetUniformLocation;
    realCreateShader = glCreateShader;
    realDeleteShader = glDeleteShader;
    realCreateProgram = glCreateProgram;
    realDeleteProgram = glDeleteProgram;
    realGenFramebuffers = glGenFramebuffers;
    realDeleteFramebuffers = glDeleteFramebuffers;
    realBindFramebuffer = glBindFramebuffer;
    realCheckFramebufferStatus = glCheckFramebufferStatus;
    glGetUniformLocation = getUniformLocation;
    glCreateShader = createShader;
    glDeleteShader = deleteShader;
    glCreateProgram = createProgram;
    glDeleteProgram = deleteProgram;
    glGenFramebuffers = genFramebuffers;
    glDeleteFramebuffers = deleteFramebuffers;
    glBindFramebuffer = bindFramebuffer;
    glCheckFramebufferStatus = checkFramebufferStatus;
  }
  // Puts back the saved pointers, so later calls go straight to the driver again.
  ~GlSpy() {
    glGetUniformLocation = realGetUniformLocation;
    glCreateShader = realCreateShader;
    glDeleteShader = realDeleteShader;
    glCreateProgram = realCreateProgram;
    glDeleteProgram = realDeleteProgram;
    glGenFramebuffers = realGenFramebuffers;
    glDeleteFramebuffers = realDeleteFramebuffers;
    glBindFramebuffer = realBindFramebuffer;
    glCheckFramebufferStatus = realCheckFramebufferStatus;
  }
};
