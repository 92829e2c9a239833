// GLSL programs: the shared version line, the fx prelude, the full-screen-triangle
// vertex shader and a linked program with a cache of uniform locations.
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
  std::vector<UniformSlot> cache;

  // Replaces whatever the object held; true when both shaders compiled and the program linked.
  bool build(const char* vsSource, const char* fsSource, const char* name);
  // Deletes the program (if any) and empties the cache. Safe on an empty object.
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
