/*
 * Creates, binds and frees GL textures, render targets and the empty vertex array of a full-screen
 * draw, and saves or resets GL state that is shared with a host. RenderTarget builds on Texture,
 * which in turn uploads inside a PixelTransferScope and a ForeignGLErrors scope, so host pixel
 * settings and pending errors outlive an upload. The scope classes read state in their constructor
 * and write it back in their destructor, so the same context must be current at both ends.
 */
#include "gl/gl_objects.h"

#include <iterator>

#include "gl/log.h"

namespace {

// Picks a client format and type that GL accepts with the internal format; they must be valid even
// when no pixels are passed. Formats not listed fall to RGBA bytes, so a new float format whose
// callers pass float pixels needs a case here or an explicit type.
void uploadFormatFor(GLenum internalFormat, GLenum* format, GLenum* type) {
  switch (internalFormat) {
    case GL_R8: *format = GL_RED; *type = GL_UNSIGNED_BYTE; break;
    case GL_RG8: *format = GL_RG; *type = GL_UNSIGNED_BYTE; break;
    case GL_R16F: *format = GL_RED; *type = GL_HALF_FLOAT; break;
    case GL_R32F: *format = GL_RED; *type = GL_FLOAT; break;
    case GL_RG16F: *format = GL_RG; *type = GL_HALF_FLOAT; break;
    case GL_RGBA16F: *format = GL_RGBA; *type = GL_HALF_FLOAT; break;
    default: *format = GL_RGBA; *type = GL_UNSIGNED_BYTE; break;
  }
}

}  // namespace

void drainGLErrors() {
  // The bound ends the loop even if glGetError keeps returning an error, as it may without a
  // current context.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

ForeignGLErrors::ForeignGLErrors() {
  for (GLenum e = glGetError(); e != GL_NO_ERROR && count_ < kMaxErrors; e = glGetError()) pending_[count_++] = e;
}

ForeignGLErrors::~ForeignGLErrors() {
  for (int i = 0; i < count_; ++i) raiseGLError(pending_[i]);
}

void ForeignGLErrors::dropOurs() { drainGLErrors(); }

bool raiseGLError(GLenum error) {
  switch (error) {
    case GL_INVALID_ENUM: {
      GLint unused = 0;
      glGetIntegerv(GL_NONE, &unused);
      return true;
    }
    case GL_INVALID_VALUE:
      // A negative count is refused before the array is looked at, so the null pointer is not
      // read.
      glDeleteTextures(-1, nullptr);
      return true;
    case GL_INVALID_OPERATION: {
      // Name 0 is never a query object.
      GLuint unused = 0;
      glGetQueryObjectuiv(0, GL_QUERY_RESULT_AVAILABLE, &unused);
      return true;
    }
    case GL_INVALID_FRAMEBUFFER_OPERATION: {
      // A framebuffer without attachments is incomplete: clearing it is refused.
      GLint previous = 0;
      glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
      GLuint fbo = 0;
      glGenFramebuffers(1, &fbo);
      // Only the draw binding is swapped, since glClear checks that one; the read binding stays as
      // it was.
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
      glClear(GL_COLOR_BUFFER_BIT);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(previous));
      glDeleteFramebuffers(1, &fbo);
      return true;
    }
    default:
      return false;
  }
}

bool Texture::create(int32_t w, int32_t h, GLenum fmt, bool linear, bool repeat, const void* pixels,
                     GLenum format, GLenum type) {
  // An old texture goes first, so create can be called again on a live record without leaking its
  // name.
  if (id) glDeleteTextures(1, &id);
  id = 0;
  width = height = 0;
  internalFormat = 0;
  if (w <= 0) w = 1;
  if (h <= 0) h = 1;

  GLenum uploadFormat, uploadType;
  uploadFormatFor(fmt, &uploadFormat, &uploadType);
  if (format) uploadFormat = format;
  if (type) uploadType = type;

  // A refused image raises an error of ours, which must not cost the host its own.
  ForeignGLErrors hosts;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  {
    // Rows of `pixels` are tightly packed whatever their width.
    PixelTransferScope tight;
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(fmt), w, h, 0, uploadFormat, uploadType, pixels);
  }
  // The storage tells whether GL took the image.
  GLint madeW = 0, madeH = 0;
  // A refused image leaves level 0 without storage, so these sizes stay 0 and differ from w and h,
  // which are at least 1. Asking this way avoids glGetError.
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &madeW);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &madeH);
  const GLint filter = linear ? GL_LINEAR : GL_NEAREST;
  const GLint wrap = repeat ? GL_REPEAT : GL_CLAMP_TO_EDGE;
  // GL's initial minifying filter needs mipmaps. With only level 0 uploaded, the texture would be
  // incomplete for sampling until this is set.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
  glBindTexture(GL_TEXTURE_2D, 0);
  width = w;
  height = h;
  internalFormat = fmt;
  if (madeW == w && madeH == h) return true;
  // Has to run before `hosts` is destroyed: the destructor raises the host's errors again, and a
  // later drain would discard them too.
  hosts.dropOurs();
  return false;
}

FramebufferScope::FramebufferScope() {
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_);
  glGetIntegerv(GL_VIEWPORT, viewport_);
}

// Draw and read are bound separately because a bind to GL_FRAMEBUFFER would set both to one name.
FramebufferScope::~FramebufferScope() {
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_));
  glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
}

// A power of two shares no bit with its predecessor: 1024 & 1023 is 0, giving 2, while 1920 & 1919
// is 1792, giving 3. Zero and negative sides give 3.
int32_t standInSide(int32_t side) { return side > 0 && (side & (side - 1)) == 0 ? 2 : 3; }

void Texture::release() {
  if (id) glDeleteTextures(1, &id);
  id = 0;
  width = height = 0;
  internalFormat = 0;
}

bool RenderTarget::create(int32_t w, int32_t h, GLenum fmt, bool linear, bool repeat) {
  release();
  if (!texture.create(w, h, fmt, linear, repeat)) return false;
  glGenFramebuffers(1, &fbo);
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.id, 0);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status == GL_FRAMEBUFFER_COMPLETE) {
    // The texture was allocated without pixels, so its content is undefined until this clear.
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    return true;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  fx::log("fbo incomplete 0x%x (%dx%d fmt 0x%x)", status, w, h, fmt);
  release();
  return false;
}

bool RenderTarget::ensure(int32_t w, int32_t h, GLenum fmt, bool linear, bool repeat) {
  // Clamped as Texture::create does, so a request for 0 matches the stored 1 instead of rebuilding
  // the target on each call.
  if (w <= 0) w = 1;
  if (h <= 0) h = 1;
  // A failed create leaves fbo at 0, so the next call tries again even at the same size.
  if (fbo && texture.id && texture.width == w && texture.height == h && texture.internalFormat == fmt) {
    return true;
  }
  return create(w, h, fmt, linear, repeat);
}

void RenderTarget::release() {
  if (fbo) glDeleteFramebuffers(1, &fbo);
  fbo = 0;
  texture.release();
}

void RenderTarget::bind(GLuint fallbackFbo) const {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo ? fbo : fallbackFbo);
}

bool FullScreenTriangle::create() {
  if (!vao) glGenVertexArrays(1, &vao);
  return vao != 0;
}

void FullScreenTriangle::release() {
  if (vao) glDeleteVertexArrays(1, &vao);
  vao = 0;
}

void FullScreenTriangle::draw() const {
  // A core context draws only with a vertex array bound, even an empty one.
  glBindVertexArray(vao);
  // No vertex attributes are read: the bound program must derive positions from gl_VertexID, as
  // kFullScreenVS does.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
}

void setDrawState() {
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_CULL_FACE);
  glDisable(GL_COLOR_LOGIC_OP);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_RASTERIZER_DISCARD);
  glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
  glDisable(GL_SAMPLE_COVERAGE);
  glDisable(GL_SAMPLE_MASK);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  for (GLuint unit = 0; unit < 8; ++unit) glBindSampler(unit, 0);
}

namespace {

// The pixel store items our transfers depend on, with the values of tightly packed rows.
struct PixelStoreItem {
  GLenum name;
  GLint tight;
};
// Alignment 1 matters for narrow formats: a GL_R8 row 3 pixels wide is 3 bytes, but at GL's
// initial alignment of 4 the next row would be read from byte 4.
const PixelStoreItem kPixelStore[] = {{GL_UNPACK_ALIGNMENT, 1}, {GL_UNPACK_ROW_LENGTH, 0},
                                       {GL_UNPACK_SKIP_ROWS, 0}, {GL_UNPACK_SKIP_PIXELS, 0},
                                       {GL_PACK_ALIGNMENT, 1},   {GL_PACK_ROW_LENGTH, 0},
                                       {GL_PACK_SKIP_ROWS, 0},   {GL_PACK_SKIP_PIXELS, 0}};

}  // namespace

PixelTransferScope::PixelTransferScope() {
  // The table's length and the size of saved_ are set in different files; an entry added to one
  // alone stops the build.
  static_assert(std::size(kPixelStore) == kPixelStoreItems, "one saved value per pixel store item");
  for (int i = 0; i < kPixelStoreItems; ++i) {
    // Saved before it is overwritten; the index ties saved_[i] to kPixelStore[i] for the
    // destructor.
    glGetIntegerv(kPixelStore[i].name, &saved_[i]);
    glPixelStorei(kPixelStore[i].name, kPixelStore[i].tight);
  }
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer_);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer_);
  // With an unpack buffer bound, GL would take the pixel pointer as an offset into that buffer.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

PixelTransferScope::~PixelTransferScope() {
  for (int i = 0; i < kPixelStoreItems; ++i) glPixelStorei(kPixelStore[i].name, saved_[i]);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpackBuffer_));
  glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(packBuffer_));
}

void resetGLState() {
  glUseProgram(0);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // Covers the same units as the sampler loop in setDrawState; a pass that samples from unit 8 or
  // above needs both loops widened.
  for (int unit = 7; unit >= 0; --unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_ONE, GL_ZERO);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}
