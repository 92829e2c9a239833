// The Windows halves of the host rig under Wine: the hidden-window WGL context and
// the LoadLibrary-based plugin loader.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "host/headless_gl.h"
#include "host/plugin_library.h"

namespace {

// Draws one attribute-less triangle in a constant colour into a small FBO and
// reads back the centre: shaders, VAOs, FBOs and read-back all go through the
// statically linked GLEW on this context.
std::vector<unsigned char> drawAndReadCentre() {
  // The vertices come out at (-1,-1), (3,-1) and (-1,3), so the single triangle covers the whole
  // clip square and every pixel of the target is filled without a vertex buffer.
  const char* vs =
      "#version 410 core\n"
      "void main() {\n"
      "  vec2 p = vec2((gl_VertexID == 1) ? 3.0 : -1.0, (gl_VertexID == 2) ? 3.0 : -1.0);\n"
      "  gl_Position = vec4(p, 0.0, 1.0);\n"
      "}\n";
  // Each channel is a whole step of an 8-bit target: 0.2 * 255 = 51, 0.4 gives 102, 0.6 gives 153
  // and 0.8 gives 204. That is why the tests can compare the bytes exactly.
  const char* fs =
      "#version 410 core\n"
      "out vec4 fragColor;\n"
      "void main() { fragColor = vec4(0.2, 0.4, 0.6, 0.8); }\n";
  // The check inside is a non-fatal EXPECT because the lambda returns a value; gtest's ASSERT
  // macros need a void function.
  auto compile = [](GLenum type, const char* src) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    EXPECT_EQ(ok, GL_TRUE);
    return s;
  };
  GLuint v = compile(GL_VERTEX_SHADER, vs), f = compile(GL_FRAGMENT_SHADER, fs);
  GLuint program = glCreateProgram();
  glAttachShader(program, v);
  glAttachShader(program, f);
  glLinkProgram(program);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  EXPECT_EQ(linked, GL_TRUE);

  GLuint tex = 0, fbo = 0, vao = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  // A core profile refuses to draw without a bound vertex array object, even when the shader reads
  // no attributes.
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  // A context's initial viewport follows its window, so it has to be set to the 8x8 texture before
  // drawing.
  glViewport(0, 0, 8, 8);
  glUseProgram(program);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  std::vector<unsigned char> px(4);
  glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());

  glUseProgram(0);
  glBindVertexArray(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteVertexArrays(1, &vao);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &tex);
  glDeleteProgram(program);
  glDeleteShader(v);
  glDeleteShader(f);
  // GL keeps an error until it is asked for, so this one query covers all calls above, clean-up
  // included.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  return px;
}

// The ASSERT in here leaves only this function; the calling test carries on after it.
void expectExactly41Core() {
  GLint major = 0, minor = 0, profile = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 1);  // the tests pin Mesa to 4.1, like a host that has exactly that
  EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
  const char* glsl = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
  ASSERT_NE(glsl, nullptr);
  // Searching from position 0 only makes this a prefix test, so extra text after "4.10" is
  // accepted.
  EXPECT_EQ(std::string(glsl).rfind("4.10", 0), 0u) << glsl;
}

TEST(HeadlessWgl, TestContextIsA41CoreContextThatRenders) {
  expectExactly41Core();
  const std::vector<unsigned char> px = drawAndReadCentre();
  EXPECT_EQ(px, (std::vector<unsigned char>{51, 102, 153, 204}));
}

// A second context on the same thread (new hidden window, class registered once),
// then the test context made current again as a host would.
TEST(HeadlessWgl, SecondContextCreatesRendersAndReleases) {
  // Both handles are kept because wglMakeCurrent needs the device context as well as the GL
  // context to switch back.
  HGLRC hostContext = wglGetCurrentContext();
  HDC hostDc = wglGetCurrentDC();
  ASSERT_NE(hostContext, nullptr);
  {
    HeadlessGL second;
    std::string error;
    ASSERT_TRUE(second.create(&error)) << error;
    EXPECT_NE(wglGetCurrentContext(), hostContext);
    expectExactly41Core();
    EXPECT_EQ(drawAndReadCentre(), (std::vector<unsigned char>{51, 102, 153, 204}));
    // Destroyed by hand, before the scope ends, so that the object's state can still be checked.
    // Afterwards the thread has no current context at all.
    second.destroy();
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
  }
  // The other tests of this process draw on this context too and would have none if it were not
  // made current again.
  ASSERT_TRUE(wglMakeCurrent(hostDc, hostContext));
  expectExactly41Core();
}

std::string fakePluginPath() {
  // Built next to this test executable.
  wchar_t exe[MAX_PATH];
  // The returned length excludes the terminating null, so it is the string's exact length.
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dir(exe, n);
  // Keeps the trailing separator: "C:\t\x.exe" becomes "C:\t\". Without any separator, npos + 1
  // wraps to 0 and the bare file name is left.
  dir.resize(dir.find_last_of(L"\\/") + 1);
  const std::wstring full = dir + L"qev_fake_plugin.dll";
  return std::string(full.begin(), full.end());  // build paths are ASCII
}

// The log callback receives nothing but the line, so the collected lines have to live in a global.
// Each is stored as a copy that outlasts the plugin's own text.
std::vector<std::string> gLogLines;
void collectLog(const char* line) { gLogLines.push_back(line); }

TEST(PluginLibraryWin32, LoadsCallsAndUnloadsThroughTheTwoExports) {
  const std::string path = fakePluginPath();
  PluginLibrary lib;
  std::string error;
  ASSERT_TRUE(lib.open(path, &error)) << error;
  ASSERT_NE(lib.plugMain, nullptr);
  ASSERT_NE(lib.setLogCallback, nullptr);
  // GetModuleHandleW does not raise the module's reference count, so looking here does not keep
  // the library loaded after close().
  EXPECT_NE(GetModuleHandleW(L"qev_fake_plugin.dll"), nullptr);

  gLogLines.clear();
  lib.setLogCallback(collectLog);
  // The fake plugin adds 7 to its input, so 3 must come back as 10, which proves that both the
  // argument and the result cross the call.
  const FFMixed r = lib.plugMain(ffgl::kGetNumParameters, ffgl::mixedUInt(3), nullptr);
  EXPECT_EQ(r.UIntValue, 10u);
  EXPECT_EQ(gLogLines, (std::vector<std::string>{"fake plugin: parameter count asked"}));

  lib.close();
  EXPECT_FALSE(lib.isOpen());
  EXPECT_EQ(lib.plugMain, nullptr);
  EXPECT_EQ(GetModuleHandleW(L"qev_fake_plugin.dll"), nullptr) << "FreeLibrary did not unload";

  // Opening again after an unload works (hosts rescan their plugin folders).
  ASSERT_TRUE(lib.open(path, &error)) << error;
  // The newly loaded module starts with a null callback again, so this call logs nothing; 0 + 7
  // gives 7.
  EXPECT_EQ(lib.plugMain(ffgl::kGetNumParameters, ffgl::mixedUInt(0), nullptr).UIntValue, 7u);
}

TEST(PluginLibraryWin32, RefusesWhatIsNotAPlugin) {
  struct Case {
    std::string path;
    std::string errorMentions;
  };
  // The two ways to fail: a file that cannot be loaded, and a real library that loads but lacks
  // the exports. Each must name its own cause.
  const Case cases[] = {
      {"no_such_plugin.dll", "no_such_plugin.dll"},
      {"C:\\windows\\system32\\kernel32.dll", "does not export plugMain and SetLogCallback"},
  };
  for (const Case& c : cases) {
    PluginLibrary lib;
    std::string error;
    EXPECT_FALSE(lib.open(c.path, &error)) << c.path;
    EXPECT_FALSE(lib.isOpen());
    EXPECT_EQ(lib.plugMain, nullptr);
    EXPECT_NE(error.find(c.errorMentions), std::string::npos) << c.path << ": " << error;
  }
}

}  // namespace
