#include "gl/shader.h"

#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "gl/log.h"

const char kGlslVersion[] = "#version 410 core\n";

const char kGlslPrelude[] = R"GLSL(
float fxHash12( vec2 p )
{
    vec3 p3 = fract( vec3( p.xyx ) * 0.1031 );
    p3 += dot( p3, p3.yzx + 33.33 );
    return fract( ( p3.x + p3.y ) * p3.z );
}

vec2 fxHash22( vec2 p )
{
    vec3 p3 = fract( vec3( p.xyx ) * vec3( 0.1031, 0.1030, 0.0973 ) );
    p3 += dot( p3, p3.yzx + 33.33 );
    return fract( ( p3.xx + p3.yz ) * p3.zy );
}

float fxHash11( float p )
{
    p = fract( p * 0.1031 );
    p *= p + 33.33;
    p *= p + p;
    return fract( p );
}

float fxNoise( vec2 p )
{
    vec2 i = floor( p );
    vec2 f = fract( p );
    vec2 u = f * f * ( 3.0 - 2.0 * f );
    return mix( mix( fxHash12( i ), fxHash12( i + vec2( 1.0, 0.0 ) ), u.x ),
                mix( fxHash12( i + vec2( 0.0, 1.0 ) ), fxHash12( i + vec2( 1.0, 1.0 ) ), u.x ),
                u.y );
}

float fxLuma( vec3 c )
{
    return dot( c, vec3( 0.2126, 0.7152, 0.0722 ) );
}

// The guard only keeps the division finite: every alpha an input texture can
// hold (8-bit 1/255 and up, half floats far below) is un-premultiplied.
vec3 fxUnpremul( vec4 c )
{
    return c.a > 0.0001 ? c.rgb / c.a : vec3( 0.0 );
}

float fxStripe( float coord, float period, float duty )
{
    return step( fract( coord / period ), duty );
}
)GLSL";

// One triangle over the whole viewport from the vertex index alone: vertices at
// (-1,-1), (3,-1), (-1,3), so vUV runs 0..1 across the viewport, y up.
const char kFullScreenVS[] = R"GLSL(#version 410 core
out vec2 vUV;
void main()
{
    vec2 p = vec2( float( ( gl_VertexID << 1 ) & 2 ), float( gl_VertexID & 2 ) );
    vUV = p;
    gl_Position = vec4( p * 2.0 - 1.0, 0.0, 1.0 );
}
)GLSL";

GLuint compileShader(GLenum type, const char* source, const char* name) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return shader;
  char info[4096] = {};
  glGetShaderInfoLog(shader, 4095, nullptr, info);
  fx::log("shader '%s' (%s) failed: %s", name, type == GL_VERTEX_SHADER ? "vs" : "fs", info);
  glDeleteShader(shader);
  return 0;
}

std::string fragmentSource(const char* body) {
  std::string s;
  s.reserve(sizeof(kGlslVersion) + sizeof(kGlslPrelude) + std::strlen(body));
  s += kGlslVersion;
  s += kGlslPrelude;
  s += body;
  return s;
}

namespace {

// The current context, as its window-system API names it: WGL on Windows; EGL or
// GLX on Linux, whichever the host's process has loaded and made current. Null
// when neither has a current context (or names it).
const void* currentContext() {
#ifdef _WIN32
  return wglGetCurrentContext();
#else
  using CurrentFn = void* (*)();
  for (const char* symbol : {"eglGetCurrentContext", "glXGetCurrentContext"}) {
    if (auto fn = reinterpret_cast<CurrentFn>(dlsym(RTLD_DEFAULT, symbol))) {
      if (void* context = fn()) return context;
    }
  }
  return nullptr;
#endif
}

}  // namespace

const void* currentGLContext() { return currentContext(); }

namespace {

struct SharedProgram {
  const void* context;
  std::string vs, fs;
  GLuint id;
  int users;
  uint64_t serial;  // never reused, unlike program names
};

std::mutex gSharedMutex;
std::vector<SharedProgram> gShared;
uint64_t gLastSerial = 0;

// Compiles and links; 0 (logged) on failure, with nothing left alive.
GLuint linkProgram(const char* vsSource, const char* fsSource, const char* name) {
  // Both stages are compiled even when the first fails, so one build reports both.
  GLuint vs = compileShader(GL_VERTEX_SHADER, vsSource, name);
  GLuint fs = compileShader(GL_FRAGMENT_SHADER, fsSource, name);
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return 0;
  }
  GLuint id = glCreateProgram();
  glAttachShader(id, vs);
  glAttachShader(id, fs);
  glLinkProgram(id);
  // The linked program needs its shaders no more: detached, they go now rather
  // than live on with it.
  glDetachShader(id, vs);
  glDetachShader(id, fs);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(id, GL_LINK_STATUS, &ok);
  if (ok) return id;
  char info[4096] = {};
  glGetProgramInfoLog(id, 4095, nullptr, info);
  fx::log("program '%s' link failed: %s", name, info);
  glDeleteProgram(id);
  return 0;
}

}  // namespace

bool ShaderProgram::build(const char* vsSource, const char* fsSource, const char* name) {
  release();
  const void* current = currentContext();
  std::lock_guard<std::mutex> lock(gSharedMutex);
  for (auto it = gShared.begin(); it != gShared.end(); ++it) {
    if (it->context != current || it->vs != vsSource || it->fs != fsSource) continue;
    // A context the host destroyed can leave its address to a new one, where the
    // name is no program of ours: the record is dropped, the program built anew.
    GLint linked = 0;
    if (glIsProgram(it->id)) glGetProgramiv(it->id, GL_LINK_STATUS, &linked);
    if (!linked) {
      gShared.erase(it);
      break;
    }
    ++it->users;
    id = it->id;
    shared = it->serial;
    return true;
  }
  const GLuint linked = linkProgram(vsSource, fsSource, name);
  if (!linked) return false;
  gShared.push_back(SharedProgram{current, vsSource, fsSource, linked, 1, ++gLastSerial});
  id = linked;
  shared = gLastSerial;
  return true;
}

void ShaderProgram::release() {
  if (id) {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    for (SharedProgram& p : gShared) {
      if (p.serial == shared && p.users > 0) {
        --p.users;
        break;
      }
    }
  }
  id = 0;
  shared = 0;
  cache.clear();
}

int releaseIdlePrograms() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  if (gShared.empty()) return 0;  // also before GL was ever loaded
  const void* current = currentContext();
  // Without a context that can be named, only one that answers at all.
  if (!current && !glGetString(GL_VERSION)) return 0;
  int deleted = 0;
  for (auto it = gShared.begin(); it != gShared.end();) {
    if (it->context == current && it->users == 0) {
      glDeleteProgram(it->id);
      ++deleted;
      it = gShared.erase(it);
    } else {
      ++it;
    }
  }
  return deleted;
}

int sharedProgramCount() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  return static_cast<int>(gShared.size());
}

GLint ShaderProgram::uniform(const char* name) {
  const size_t len = std::strlen(name);
  for (const UniformSlot& slot : cache) {
    if (slot.name.size() == len && std::memcmp(slot.name.data(), name, len) == 0) return slot.location;
  }
  const GLint location = id ? glGetUniformLocation(id, name) : -1;
  cache.push_back(UniformSlot{std::string(name, len), location});
  return location;
}

bool ShaderProgram::setInt(const char* name, GLint v) {
  const GLint loc = uniform(name);
  if (loc >= 0) glUniform1i(loc, v);
  return loc >= 0;
}

bool ShaderProgram::setFloat(const char* name, float v) {
  const GLint loc = uniform(name);
  if (loc >= 0) glUniform1f(loc, v);
  return loc >= 0;
}

bool ShaderProgram::setVec2(const char* name, float x, float y) {
  const GLint loc = uniform(name);
  if (loc >= 0) glUniform2f(loc, x, y);
  return loc >= 0;
}

bool ShaderProgram::setVec3(const char* name, const float v[3]) {
  const GLint loc = uniform(name);
  if (loc >= 0) glUniform3fv(loc, 1, v);
  return loc >= 0;
}

bool ShaderProgram::setVec4(const char* name, const float v[4]) {
  const GLint loc = uniform(name);
  if (loc >= 0) glUniform4fv(loc, 1, v);
  return loc >= 0;
}

bool ShaderProgram::setFloats(const char* name, const float* v, GLsizei count) {
  const GLint loc = uniform(name);
  if (loc >= 0) glUniform1fv(loc, count, v);
  return loc >= 0;
}
