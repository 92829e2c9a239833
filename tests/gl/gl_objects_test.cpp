/*
 * Exercises textures, render targets, the full-screen triangle and the GL state reset against a
 * real GL context, judging them by what GL reports and by pixels read back. The tests share that
 * context, so a binding or pixel-store value left changed by one could alter the next, and most
 * cleanup here exists for that reason. Objects are freed through explicit release calls, after
 * whatever framebuffer shows them is unbound. Several tests first put GL in an unusual state,
 * because a default value could not show whether code restored the state or merely reset it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gl/gl_objects.h"
#include "gl/log.h"
#include "gl/shader.h"
#include "tests/gl/gl_spy.h"
#include "tests/gl/log_capture.h"

namespace {

GLint getInt(GLenum name) {
  // A query GL rejects writes nothing, so the -1 survives and fails the comparison instead of
  // passing for a real 0.
  GLint v = -1;
  glGetIntegerv(name, &v);
  return v;
}

// Samples `texture` at the centre into a float target and returns the RGBA read.
std::vector<float> sampleCentre(GLuint texture) {
  ShaderProgram program;
  EXPECT_TRUE(program.build(kFullScreenVS,
                            fragmentSource("uniform sampler2D uT;\nout vec4 fragColor;\n"
                                           "void main() { fragColor = texture( uT, vec2( 0.5 ) ); }\n")
                                .c_str(),
                            "sample"));
  RenderTarget target;
  // A float target stores the sampled value without rounding to 8 bits or clamping, so callers may
  // compare the result exactly.
  EXPECT_TRUE(target.create(1, 1, GL_RGBA32F, false, false));
  FullScreenTriangle triangle;
  triangle.create();
  target.bind(0);
  glViewport(0, 0, 1, 1);
  glUseProgram(program.id);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  // glUniform1i writes to the program in use, so this has to follow glUseProgram; the 0 is the
  // texture unit, matching GL_TEXTURE0 above.
  glUniform1i(program.uniform("uT"), 0);
  triangle.draw();
  std::vector<float> px(4);
  glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, px.data());
  // Done by hand because resetGLState leaves the framebuffer binding as it is, and the target is
  // about to be released.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  triangle.release();
  target.release();
  program.release();
  resetGLState();
  return px;
}

// A framebuffer of the caller's, bound while it lives: what a render target must
// leave bound after its own creation.
struct OuterFramebuffer {
  GLuint fbo = 0;
  Texture texture;
  OuterFramebuffer() {
    texture.create(2, 2, GL_RGBA8, false, false);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.id, 0);
  }
  // Unbinds before deleting, and deletes the framebuffer before the texture attached to it.
  // Targets made inside a test are released earlier, while this framebuffer is still alive to be
  // restored to.
  ~OuterFramebuffer() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    texture.release();
  }
};

std::vector<uint8_t> readRGBA8(const RenderTarget& target) {
  // Four bytes per pixel, so a 5x3 target gives 60. The 0xAB filler makes a read that wrote
  // nothing fail a check for cleared pixels, which zeros would let through.
  std::vector<uint8_t> px(static_cast<size_t>(target.texture.width) * target.texture.height * 4, 0xAB);
  // Only the read binding is touched, and it ends at 0 rather than at its earlier value; the draw
  // binding stays as the test set it.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, target.texture.width, target.texture.height, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return px;
}

TEST(Texture, CreateClampsSizeAndLeavesNoBindingBehind) {
  Texture t;
  // A unit other than 0 is made active so that a create which switches units and returns to unit 0
  // is caught.
  glActiveTexture(GL_TEXTURE3);
  ASSERT_TRUE(t.create(0, -5, GL_RGBA8, true, false));
  EXPECT_NE(t.id, 0u);
  EXPECT_EQ(t.width, 1);
  EXPECT_EQ(t.height, 1);
  EXPECT_EQ(t.internalFormat, static_cast<GLenum>(GL_RGBA8));
  EXPECT_EQ(getInt(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
  EXPECT_EQ(getInt(GL_TEXTURE_BINDING_2D), 0);
  EXPECT_EQ(getInt(GL_UNPACK_ALIGNMENT), 4);
  // Asks GL for the size of level 0, since the fields checked above could hold clamped values
  // while the allocation used others.
  GLint w = 0, h = 0;
  glBindTexture(GL_TEXTURE_2D, t.id);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 1);
  t.release();
  EXPECT_EQ(t.id, 0u);
  EXPECT_EQ(t.width, 0);
  EXPECT_EQ(t.internalFormat, 0u);
  // A second release on an emptied object has to be harmless.
  t.release();
  resetGLState();
}

TEST(Texture, OneByteR8WhiteSamplesAsOne) {
  const uint8_t white = 255;
  Texture t;
  ASSERT_TRUE(t.create(1, 1, GL_R8, true, false, &white));
  const auto px = sampleCentre(t.id);
  // The byte 255 is normalized as 255/255 = 1. Only red is compared, as it is the one channel an
  // R8 texture stores.
  EXPECT_EQ(px[0], 1.0f);
  t.release();
}

// Rows are read tightly packed whatever the host left in the unpack state (3-byte
// rows would be misread with the default alignment of 4, skips and row lengths read
// elsewhere, a bound unpack buffer would take the pointer for an offset into it),
// and the host's state is as it was afterwards: a host that keeps an alignment of 1
// for its own uploads keeps it.
TEST(Texture, OddWidthRowsAreTightlyPackedWhateverTheHostLeftSet) {
  // Two rows of three bytes. With an alignment of 4, GL would look for the second row at byte 4
  // and get 50, 60 and one byte past the array, instead of 40, 50, 60.
  const uint8_t pixels[6] = {10, 20, 30, 40, 50, 60};
  GLuint hostBuffer = 0;
  glGenBuffers(1, &hostBuffer);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, hostBuffer);
  // Gives the buffer real storage, so a pointer mistaken for an offset is tested against a buffer
  // that has data behind it.
  glBufferData(GL_PIXEL_UNPACK_BUFFER, 4096, nullptr, GL_STREAM_DRAW);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  struct Case {
    const char* name;
    GLint alignment, rowLength, skipRows, skipPixels;
    GLuint buffer;
  } cases[] = {{"GL's initial state", 4, 0, 0, 0, 0},
               {"alignment 1", 1, 0, 0, 0, 0},
               {"alignment 8, row length 100, skips", 8, 100, 2, 3, 0},
               {"an unpack buffer bound", 4, 0, 0, 0, hostBuffer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, c.alignment);
    // In the third case a row of 100 one-byte pixels is padded to 104, so honouring the skips
    // would start reading at 2 * 104 + 3 = 211 bytes, far outside the six supplied.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, c.rowLength);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, c.skipRows);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, c.skipPixels);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, c.buffer);
    Texture t;
    ASSERT_TRUE(t.create(3, 2, GL_R8, false, false, pixels));
    EXPECT_EQ(getInt(GL_UNPACK_ALIGNMENT), c.alignment);
    EXPECT_EQ(getInt(GL_UNPACK_ROW_LENGTH), c.rowLength);
    EXPECT_EQ(getInt(GL_UNPACK_SKIP_ROWS), c.skipRows);
    EXPECT_EQ(getInt(GL_UNPACK_SKIP_PIXELS), c.skipPixels);
    EXPECT_EQ(getInt(GL_PIXEL_UNPACK_BUFFER_BINDING), static_cast<GLint>(c.buffer));
    // Back to GL's initial values before the next case or test, as create has just been shown to
    // keep whatever was set.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

    GLuint readFbo = 0;
    glGenFramebuffers(1, &readFbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, readFbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.id, 0);
    uint8_t back[6] = {};
    // Packing needs the same care: with an alignment of 4 the second row would start at byte 4 and
    // end at byte 6, one past the end of back.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 3, 2, GL_RED, GL_UNSIGNED_BYTE, back);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &readFbo);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], pixels[i]) << i;
    t.release();
  }
  glDeleteBuffers(1, &hostBuffer);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(Texture, UploadFormatFollowsTheInternalFormat) {
  struct Case {
    GLenum internalFormat;
    GLenum componentType;
  } cases[] = {{GL_R8, GL_UNSIGNED_NORMALIZED}, {GL_RG8, GL_UNSIGNED_NORMALIZED}, {GL_R16F, GL_FLOAT},
               {GL_R32F, GL_FLOAT}, {GL_RG16F, GL_FLOAT}, {GL_RGBA16F, GL_FLOAT}, {GL_RGBA8, GL_UNSIGNED_NORMALIZED}};
  for (const Case& c : cases) {
    Texture t;
    EXPECT_TRUE(t.create(4, 4, c.internalFormat, false, true)) << std::hex << c.internalFormat;
    glBindTexture(GL_TEXTURE_2D, t.id);
    GLint type = 0, wrap = 0, filter = 0;
    // The component type tells normalized storage from float storage. Red is enough to ask about
    // because all the formats in the table have it.
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_TYPE, &type);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrap);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(static_cast<GLenum>(type), c.componentType);
    EXPECT_EQ(wrap, GL_REPEAT);
    EXPECT_EQ(filter, GL_NEAREST);
    t.release();
  }
}

TEST(Texture, StaleErrorsAreDiscardedAndAFailedCreateKeepsTheObject) {
  LogCapture log;
  fx::pumpLog();
  // An error left pending by someone else does not fail the creation, and a
  // failed creation drops its own error but not theirs.
  glEnable(0xFFFF);
  Texture ok;
  EXPECT_TRUE(ok.create(2, 2, GL_RGBA8, false, false));
  ok.release();
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  // Twice the reported limit is refused whatever the driver's maximum is, for example 32768 where
  // the limit is 16384.
  const int32_t tooWide = maxSize * 2;
  {
    Texture refused;
    EXPECT_FALSE(refused.create(tooWide, 1, GL_RGBA8, false, false));
    // A failed create still holds a texture name, so the caller has to release it.
    refused.release();
  }
  // The first read returns the error raised by glEnable, still pending after both creations; the
  // second shows that the refused texture added none of its own.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  Texture t;
  EXPECT_FALSE(t.create(tooWide, 1, GL_RGBA8, false, false));
  EXPECT_NE(t.id, 0u);
  EXPECT_EQ(t.width, tooWide);
  EXPECT_EQ(t.internalFormat, static_cast<GLenum>(GL_RGBA8));
  t.release();
  EXPECT_EQ(t.id, 0u);

  // A target whose texture fails gives up at once, without a message.
  RenderTarget target;
  EXPECT_FALSE(target.create(tooWide, 1, GL_RGBA8, false, false));
  EXPECT_EQ(target.fbo, 0u);
  EXPECT_NE(target.texture.id, 0u);
  // Asks for the same size and format as the failed attempt. Comparing only those would report
  // success for a target that has no framebuffer.
  EXPECT_FALSE(target.ensure(tooWide, 1, GL_RGBA8, false, false));
  EXPECT_EQ(target.fbo, 0u);
  target.release();
  EXPECT_EQ(target.texture.id, 0u);
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(RenderTarget, CreateClearsAndRestoresTheBinding) {
  // With a framebuffer other than 0 bound, restoring the binding can be told apart from simply
  // binding 0.
  OuterFramebuffer outerFbo;
  const GLuint outer = outerFbo.fbo;

  RenderTarget target;
  ASSERT_TRUE(target.create(5, 3, GL_RGBA8, true, false));
  EXPECT_NE(target.fbo, 0u);
  EXPECT_EQ(getInt(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(outer));
  for (uint8_t v : readRGBA8(target)) EXPECT_EQ(v, 0);
  target.release();
}

TEST(RenderTarget, EnsureSameSizeMakesNoGlCallAndNewHeightRecreatesCleared) {
  RenderTarget target;
  ASSERT_TRUE(target.ensure(6, 4, GL_RGBA8, true, false));
  // Paint it, so a re-creation shows as cleared pixels.
  target.bind(0);
  glViewport(0, 0, 6, 4);
  // This clear colour stays set, so the zeros expected after the 6x5 re-creation cannot come from
  // GL's default clear colour.
  glClearColor(1, 0.5f, 0.25f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // GL may hand out a freed name again, so equal names alone would not prove the target was kept;
  // the call count and the painted pixels are checked too.
  const GLuint fbo = target.fbo, tex = target.texture.id;
  {
    GlSpy spy;
    // linear/repeat are not looked at: the target keeps its filtering.
    EXPECT_TRUE(target.ensure(6, 4, GL_RGBA8, false, true));
    EXPECT_EQ(GlSpy::framebufferCalls, 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  EXPECT_EQ(target.fbo, fbo);
  EXPECT_EQ(target.texture.id, tex);
  EXPECT_EQ(readRGBA8(target)[0], 255);
  glBindTexture(GL_TEXTURE_2D, target.texture.id);
  GLint filter = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
  glBindTexture(GL_TEXTURE_2D, 0);
  // Still the linear filter of the first ensure, although the second asked for nearest.
  EXPECT_EQ(filter, GL_LINEAR);

  ASSERT_TRUE(target.ensure(6, 5, GL_RGBA8, true, false));
  EXPECT_EQ(target.texture.height, 5);
  for (uint8_t v : readRGBA8(target)) EXPECT_EQ(v, 0);
  // A zero or negative size counts as 1.
  ASSERT_TRUE(target.ensure(0, -3, GL_RGBA8, true, false));
  EXPECT_EQ(target.texture.width, 1);
  EXPECT_EQ(target.texture.height, 1);
  target.release();
  EXPECT_EQ(target.fbo, 0u);
  EXPECT_EQ(target.texture.id, 0u);
  resetGLState();
}

TEST(RenderTarget, IncompleteFramebufferIsLoggedAndReleased) {
  LogCapture log;
  fx::pumpLog();
  OuterFramebuffer outerFbo;
  const GLuint outer = outerFbo.fbo;

  // A shared-exponent format is a valid texture but never colour-renderable.
  RenderTarget target;
  EXPECT_FALSE(target.create(300, 200, GL_RGB9_E5, false, false));
  EXPECT_EQ(target.fbo, 0u);
  // Here the texture is released as well, unlike the case where the texture itself is refused and
  // its name stays with the target.
  EXPECT_EQ(target.texture.id, 0u);
  EXPECT_EQ(getInt(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(outer));
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  // The status (0x8cd6 incomplete attachment, or 0x8cdd unsupported) is the
  // driver's; the rest of the line is ours.
  EXPECT_EQ(lines[0].rfind("fbo incomplete 0x8cd", 0), 0u) << lines[0];
  const std::string tail = " (300x200 fmt 0x8c3d)";
  // Stops the test before the subtraction below can wrap around on a short line and make substr
  // throw.
  ASSERT_GT(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];

  // A failed target binds the fallback.
  target.bind(outer);
  EXPECT_EQ(getInt(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(outer));
  drainGLErrors();
}

TEST(FullScreenTriangle, CreateKeepsOneObject) {
  FullScreenTriangle t;
  ASSERT_TRUE(t.create());
  const GLuint vao = t.vao;
  // Creating again must keep the existing vertex array, since replacing it would leak the first
  // one.
  ASSERT_TRUE(t.create());
  EXPECT_EQ(t.vao, vao);
  t.release();
  EXPECT_EQ(t.vao, 0u);
  t.release();
}

TEST(GLState, ResetPutsEveryItemBackAndLeavesTheFramebuffer) {
  RenderTarget target;
  ASSERT_TRUE(target.create(4, 4, GL_RGBA8, false, false));
  ShaderProgram program;
  ASSERT_TRUE(program.build(kFullScreenVS,
                            fragmentSource("out vec4 fragColor;\nvoid main() { fragColor = vec4( 1.0 ); }\n").c_str(),
                            "dirty"));
  FullScreenTriangle triangle;
  triangle.create();
  GLuint buffers[3];
  glGenBuffers(3, buffers);
  Texture textures[8];
  for (int unit = 0; unit < 8; ++unit) {
    textures[unit].create(1, 1, GL_RGBA8, false, false);
    // Bound by hand after create, which leaves no binding behind. All eight units are filled so
    // that a reset clearing only the active one is caught.
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, textures[unit].id);
  }
  glActiveTexture(GL_TEXTURE5);
  glUseProgram(program.id);
  glBindVertexArray(triangle.vao);
  glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[1]);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[2]);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_SUBTRACT);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_SCISSOR_TEST);
  // Three channels are masked off; a mask left like this would silently drop output from later
  // draws and clears.
  glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_FALSE);
  target.bind(0);
  glViewport(1, 1, 2, 2);

  resetGLState();

  // Has to be read before the loop below, which changes the active unit itself.
  EXPECT_EQ(getInt(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
  EXPECT_EQ(getInt(GL_CURRENT_PROGRAM), 0);
  EXPECT_EQ(getInt(GL_VERTEX_ARRAY_BINDING), 0);
  EXPECT_EQ(getInt(GL_ARRAY_BUFFER_BINDING), 0);
  EXPECT_EQ(getInt(GL_PIXEL_PACK_BUFFER_BINDING), 0);
  EXPECT_EQ(getInt(GL_PIXEL_UNPACK_BUFFER_BINDING), 0);
  for (int unit = 0; unit < 8; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    EXPECT_EQ(getInt(GL_TEXTURE_BINDING_2D), 0) << "unit " << unit;
  }
  // The loop ends on unit 7, so unit 0 is made active again for whatever runs next.
  glActiveTexture(GL_TEXTURE0);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_EQ(getInt(GL_BLEND_EQUATION_RGB), GL_FUNC_ADD);
  EXPECT_EQ(getInt(GL_BLEND_EQUATION_ALPHA), GL_FUNC_ADD);
  EXPECT_EQ(getInt(GL_BLEND_SRC_RGB), GL_ONE);
  EXPECT_EQ(getInt(GL_BLEND_SRC_ALPHA), GL_ONE);
  EXPECT_EQ(getInt(GL_BLEND_DST_RGB), GL_ZERO);
  EXPECT_EQ(getInt(GL_BLEND_DST_ALPHA), GL_ZERO);
  EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
  GLboolean mask[4] = {};
  glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  for (GLboolean m : mask) EXPECT_TRUE(m);
  // Not the reset's business: the framebuffer binding and the viewport.
  EXPECT_EQ(getInt(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(target.fbo));
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  // The viewport set before the reset was 1, 1, 2, 2, so an origin of 1 and a width of 2 mean it
  // was left alone.
  EXPECT_EQ(viewport[0], 1);
  EXPECT_EQ(viewport[2], 2);

  // The target is still bound, as the reset does not touch it, so it is unbound before being
  // released.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteBuffers(3, buffers);
  for (Texture& t : textures) t.release();
  triangle.release();
  program.release();
  target.release();
}

}  // namespace
