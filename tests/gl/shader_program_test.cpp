#include <gtest/gtest.h>

#include <string>

#include "gl/log.h"
#include "gl/shader.h"
#include "host/headless_gl.h"
#include "tests/gl/gl_spy.h"
#include "tests/gl/log_capture.h"
#include "tests/support/gl_test_main.h"

namespace {

const char kBody[] =
    "uniform float uA;\nuniform float uB;\nuniform float uUnused;\nout vec4 fragColor;\n"
    "void main() { fragColor = vec4( uA, uB, 0.0, 1.0 ); }\n";
// Declares the uniforms in the other order, so their locations differ.
const char kOtherBody[] =
    "uniform float uB;\nuniform float uA;\nuniform float uC;\nout vec4 fragColor;\n"
    "void main() { fragColor = vec4( uB, uC, uA, 1.0 ); }\n";

class ShaderProgramTest : public testing::Test {
 protected:
  void SetUp() override { fx::pumpLog(); }
  // Programs kept compiled by one test are not seen by the next.
  void TearDown() override { releaseIdlePrograms(); }
  LogCapture log;
};

TEST_F(ShaderProgramTest, FragmentSourceIsVersionPreludeBody) {
  const std::string s = fragmentSource("void main() {}\n");
  EXPECT_EQ(s, std::string("#version 410 core\n") + kGlslPrelude + "void main() {}\n");
  EXPECT_EQ(std::string(kGlslVersion).size(), 18u);
  EXPECT_EQ(kGlslPrelude[0], '\n');
  EXPECT_EQ(std::string(kGlslPrelude).back(), '\n');
  EXPECT_EQ(std::string(kFullScreenVS).rfind("#version 410 core\n", 0), 0u);
}

TEST_F(ShaderProgramTest, BothCompileFailuresAreLoggedVertexFirst) {
  GlSpy spy;
  ShaderProgram program;
  EXPECT_FALSE(program.build("#version 410 core\nvoid main() { nope; }\n",
                             "#version 410 core\nvoid main() { alsoNope; }\n", "broken"));
  EXPECT_EQ(program.id, 0u);
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("shader 'broken' (vs) failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("shader 'broken' (fs) failed: ", 0), 0u) << lines[1];
  EXPECT_GT(lines[0].size(), std::string("shader 'broken' (vs) failed: ").size()) << "info log missing";
  EXPECT_TRUE(GlSpy::liveShaders.empty());
  EXPECT_TRUE(GlSpy::livePrograms.empty());
}

TEST_F(ShaderProgramTest, OneFailedStageDeletesTheOtherShader) {
  GlSpy spy;
  ShaderProgram program;
  EXPECT_FALSE(program.build(kFullScreenVS, "#version 410 core\nvoid main() { broken }\n", "half"));
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("shader 'half' (fs) failed: ", 0), 0u);
  EXPECT_TRUE(GlSpy::liveShaders.empty());
  EXPECT_TRUE(GlSpy::livePrograms.empty());
}

TEST_F(ShaderProgramTest, FailedLinkLeavesNothingAlive) {
  GlSpy spy;
  ShaderProgram program;
  // Compiles on its own, but a fragment stage without main() cannot link.
  const std::string fs = fragmentSource("out vec4 fragColor;\nvoid helper() { fragColor = vec4( 1.0 ); }\n");
  EXPECT_FALSE(program.build(kFullScreenVS, fs.c_str(), "unlinked"));
  EXPECT_EQ(program.id, 0u);
  EXPECT_EQ(program.uniform("uA"), -1);
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("program 'unlinked' link failed: ", 0), 0u) << lines[0];
  EXPECT_TRUE(GlSpy::liveShaders.empty());
  EXPECT_TRUE(GlSpy::livePrograms.empty());
}

TEST_F(ShaderProgramTest, UniformCacheQueriesEachNameOncePerLink) {
  ShaderProgram program;
  {
    GlSpy spy;
    // An empty object answers -1 without asking GL.
    EXPECT_EQ(program.uniform("uA"), -1);
    EXPECT_EQ(GlSpy::uniformLookups, 0);
  }
  ASSERT_TRUE(program.build(kFullScreenVS, fragmentSource(kBody).c_str(), "cache"));
  GlSpy spy;
  const GLint a = program.uniform("uA");
  const GLint b = program.uniform("uB");
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  // Declared but unused, and not declared at all: both -1, remembered.
  EXPECT_EQ(program.uniform("uUnused"), -1);
  EXPECT_EQ(program.uniform("uNowhere"), -1);
  EXPECT_EQ(GlSpy::uniformLookups, 4);
  for (int frame = 0; frame < 10; ++frame) {
    EXPECT_EQ(program.uniform("uA"), a);
    EXPECT_EQ(program.uniform("uB"), b);
    EXPECT_EQ(program.uniform("uUnused"), -1);
    EXPECT_EQ(program.uniform("uNowhere"), -1);
  }
  EXPECT_EQ(GlSpy::uniformLookups, 4);
  // Names compare by length and bytes, not by prefix.
  EXPECT_EQ(program.uniform("u"), -1);
  EXPECT_EQ(program.uniform("uAB"), -1);
  EXPECT_EQ(GlSpy::uniformLookups, 6);
  program.release();
}

TEST_F(ShaderProgramTest, TypedSettersSetThroughTheCacheAndSkipWhatIsMissing) {
  const char body[] =
      "uniform int uI;\nuniform float uF;\nuniform vec2 uV2;\nuniform vec3 uV3;\nuniform vec4 uV4;\n"
      "uniform float uArr[ 3 ];\nout vec4 fragColor;\n"
      "void main() { fragColor = vec4( float( uI ) + uF + uV2.x + uV3.y + uV4.z + uArr[ 0 ] + uArr[ 2 ] ); }\n";
  ShaderProgram program;
  ASSERT_TRUE(program.build(kFullScreenVS, fragmentSource(body).c_str(), "setters"));
  glUseProgram(program.id);
  GlSpy spy;
  const float v3[3] = {1.5f, 2.5f, 3.5f};
  const float v4[4] = {4.0f, 5.0f, 6.0f, 7.0f};
  const float arr[3] = {8.0f, 9.0f, 10.0f};
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_TRUE(program.setInt("uI", 7));
    EXPECT_TRUE(program.setFloat("uF", 0.25f));
    EXPECT_TRUE(program.setVec2("uV2", -1.0f, 2.0f));
    EXPECT_TRUE(program.setVec3("uV3", v3));
    EXPECT_TRUE(program.setVec4("uV4", v4));
    EXPECT_TRUE(program.setFloats("uArr[0]", arr, 3));
    // Absent from the program: skipped, reported, no GL error.
    EXPECT_FALSE(program.setFloat("uMissing", 1.0f));
    EXPECT_FALSE(program.setVec4("uAlsoMissing", v4));
  }
  EXPECT_EQ(GlSpy::uniformLookups, 8);  // once per name, however many frames
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  GLint i = 0;
  glGetUniformiv(program.id, glGetUniformLocation(program.id, "uI"), &i);
  EXPECT_EQ(i, 7);
  float got[4] = {};
  glGetUniformfv(program.id, glGetUniformLocation(program.id, "uF"), got);
  EXPECT_EQ(got[0], 0.25f);
  glGetUniformfv(program.id, glGetUniformLocation(program.id, "uV2"), got);
  EXPECT_EQ(got[0], -1.0f);
  EXPECT_EQ(got[1], 2.0f);
  glGetUniformfv(program.id, glGetUniformLocation(program.id, "uV3"), got);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], v3[k]);
  glGetUniformfv(program.id, glGetUniformLocation(program.id, "uV4"), got);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], v4[k]);
  for (int k = 0; k < 3; ++k) {
    const std::string name = "uArr[" + std::to_string(k) + "]";
    glGetUniformfv(program.id, glGetUniformLocation(program.id, name.c_str()), got);
    EXPECT_EQ(got[0], arr[k]) << name;
  }
  glUseProgram(0);
  program.release();
}

TEST_F(ShaderProgramTest, RebuildLetsGoOfTheOldProgramAndGivesFreshLocations) {
  GlSpy spy;
  ShaderProgram program;
  ASSERT_TRUE(program.build(kFullScreenVS, fragmentSource(kBody).c_str(), "first"));
  const GLuint first = program.id;
  EXPECT_EQ(program.uniform("uC"), -1);
  ASSERT_TRUE(program.build(kFullScreenVS, fragmentSource(kOtherBody).c_str(), "second"));
  EXPECT_NE(program.id, first);
  EXPECT_EQ(GlSpy::livePrograms.size(), 2u);  // the first one idle, still compiled
  const int before = GlSpy::uniformLookups;
  EXPECT_EQ(program.uniform("uA"), glGetUniformLocation(program.id, "uA"));
  EXPECT_GE(program.uniform("uC"), 0);
  EXPECT_EQ(GlSpy::uniformLookups, before + 1 + 2);
  program.release();
  EXPECT_EQ(program.id, 0u);
  EXPECT_TRUE(program.cache.empty());
  EXPECT_EQ(releaseIdlePrograms(), 2);
  EXPECT_TRUE(GlSpy::livePrograms.empty());
  program.release();  // safe when empty
}

// One program per sources and context, compiled once: held by every object built
// from those sources, kept compiled while nobody holds it, deleted only by
// releaseIdlePrograms and never while held.
TEST_F(ShaderProgramTest, SameSourcesShareOneProgramCompiledOnce) {
  GlSpy spy;
  const std::string fs = fragmentSource(kBody), otherFs = fragmentSource(kOtherBody);
  ShaderProgram a, b, c;
  ASSERT_TRUE(a.build(kFullScreenVS, fs.c_str(), "a"));
  ASSERT_TRUE(b.build(kFullScreenVS, fs.c_str(), "b"));
  ASSERT_TRUE(c.build(kFullScreenVS, otherFs.c_str(), "c"));
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, c.id);
  EXPECT_EQ(GlSpy::livePrograms.size(), 2u);
  EXPECT_EQ(sharedProgramCount(), 2);
  const GLuint shared = a.id;

  a.release();
  EXPECT_EQ(releaseIdlePrograms(), 0);  // b and c hold theirs
  EXPECT_TRUE(glIsProgram(shared));
  b.release();
  c.release();
  // Nobody holds them: still compiled, and the next object takes one as it is.
  EXPECT_EQ(GlSpy::livePrograms.size(), 2u);
  ShaderProgram d;
  ASSERT_TRUE(d.build(kFullScreenVS, fs.c_str(), "d"));
  EXPECT_EQ(d.id, shared);
  EXPECT_EQ(GlSpy::livePrograms.size(), 2u) << "nothing compiled";
  EXPECT_EQ(releaseIdlePrograms(), 1);  // c's; d holds the other
  EXPECT_EQ(GlSpy::livePrograms.size(), 1u);
  d.release();
  EXPECT_EQ(releaseIdlePrograms(), 1);
  EXPECT_TRUE(GlSpy::livePrograms.empty());
  EXPECT_EQ(sharedProgramCount(), 0);

  // A failed build is not kept: the next one compiles (and reports) again.
  const char broken[] = "#version 410 core\nvoid main() { broken }\n";
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(a.build(kFullScreenVS, broken, "broken"));
  EXPECT_EQ(log.take().size(), 2u);
  EXPECT_EQ(sharedProgramCount(), 0);

  // A program name that is no longer one (deleted behind the set's back, as when
  // the host destroyed its context and a new one came at the same address) is
  // not handed out: the program is built anew. The old holder letting go later
  // does not count against the new program, even if GL gave it the same name.
  ASSERT_TRUE(a.build(kFullScreenVS, fs.c_str(), "a"));
  glDeleteProgram(a.id);
  ASSERT_TRUE(b.build(kFullScreenVS, fs.c_str(), "b"));
  EXPECT_TRUE(glIsProgram(b.id));
  EXPECT_EQ(sharedProgramCount(), 1);
  a.release();
  EXPECT_EQ(releaseIdlePrograms(), 0) << "b still holds it";
  EXPECT_TRUE(glIsProgram(b.id));
  b.release();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Programs belong to the context they were built on: another context gets its
// own, and releasing the idle ones there leaves the first context's alone.
TEST_F(ShaderProgramTest, EachContextHasItsOwnPrograms) {
  const std::string fs = fragmentSource(kBody);
  ShaderProgram first;
  ASSERT_TRUE(first.build(kFullScreenVS, fs.c_str(), "first context"));
  const GLuint firstId = first.id;
  {
    HeadlessGL other;
    std::string error;
    ASSERT_TRUE(other.create(&error)) << error;  // now current
    ShaderProgram second;
    ASSERT_TRUE(second.build(kFullScreenVS, fs.c_str(), "second context"));
    EXPECT_TRUE(glIsProgram(second.id));
    EXPECT_EQ(sharedProgramCount(), 2);
    second.release();
    first.release();  // idle now, but not on this context
    EXPECT_EQ(releaseIdlePrograms(), 1);
    EXPECT_EQ(sharedProgramCount(), 1);
    other.destroy();
  }
  ASSERT_TRUE(makeTestContextCurrent());
  EXPECT_TRUE(glIsProgram(firstId));
  ShaderProgram again;
  ASSERT_TRUE(again.build(kFullScreenVS, fs.c_str(), "first context again"));
  EXPECT_EQ(again.id, firstId);
  again.release();
  EXPECT_EQ(releaseIdlePrograms(), 1);
  EXPECT_FALSE(glIsProgram(firstId));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
