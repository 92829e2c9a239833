// GLSL programs: the shared version line, the fx prelude, the full-screen-triangle
// vertex shader and a linked program with a cache of uniform locations.
//
// Linked programs are shared: every ShaderProgram built from the same sources on
// the same GL context holds the same program, compiled once. A program nobody
// holds any more stays compiled for the next one, until releaseIdlePrograms: a new
// instance then compiles nothing (a driver's compile costs the host's thread time,
// and with a software driver it leaves heap behind every time). Programs hold no
// per-user state here: every draw sets the uniforms it reads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gl/gl_api.h"

extern const char kGlslVersion[];   // "#version 410 core\n"
extern const char kGlslPrelude[];   // fxHash12, fxHash22, fxHash11, fxNoise, fxLuma, fxUnpremul, fxStripe
extern const char kFullScreenVS[];  // attribute-less triangle, writes vUV

// Compiles one shader; logs "shader '<name>' (vs|fs) failed: <log>" and returns 0 on failure.
GLuint compileShader(GLenum type, const char* source, const char* name);

// The version line, the prelude, then `body`.
std::string fragmentSource(const char* body);

struct ShaderProgram {
  struct UniformSlot {
    std::string name;
    GLint location;
  };

  GLuint id = 0;
  uint64_t shared = 0;  // which of the shared programs `id` is (names repeat across contexts)
  std::vector<UniformSlot> cache;

  // Replaces whatever the object held with the program of these sources on the
  // current context: the shared one, or one compiled and linked now (failures are
  // logged and not kept). True when the object holds a linked program.
  bool build(const char* vsSource, const char* fsSource, const char* name);
  // Lets go of the program (if any) and empties the cache. Safe on an empty object.
  void release();
  // Location of `name`, or -1; one GL query per name per successful link.
  GLint uniform(const char* name);

  // Set a uniform of this program, which must be current, through the location
  // cache. A uniform the program lacks is skipped: the result is false then.
  bool setInt(const char* name, GLint v);
  bool setFloat(const char* name, float v);
  bool setVec2(const char* name, float x, float y);
  bool setVec3(const char* name, const float v[3]);
  bool setVec4(const char* name, const float v[4]);
  bool setFloats(const char* name, const float* v, GLsizei count);
};

// Deletes the shared programs of the current context that no ShaderProgram holds;
// those of other contexts are kept. Needs the context current (does nothing
// without one). Returns how many it deleted.
int releaseIdlePrograms();

// Shared programs on record, held or idle, on every context.
int sharedProgramCount();

// The current GL context as its window-system API names it (WGL; EGL or GLX), or
// null when none is current or it cannot be named: the key of what is shared per
// context.
const void* currentGLContext();
