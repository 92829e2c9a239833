// Plain records of GL names: textures, render targets, the full-screen triangle,
// and the reset of the GL state before control goes back to the host.
// None of them touches GL in a constructor or destructor: owners release them
// from their GL de-initialisation while the context is current.
#pragma once
#include <cstdint>

#include "gl/gl_api.h"

struct Texture {
  GLuint id = 0;
  int32_t width = 0;
  int32_t height = 0;
  GLenum internalFormat = 0;

  // Sizes of 0 or less become 1. `format`/`type` 0 pick the upload format from
  // the internal format. True when GL reported no error.
  bool create(int32_t width, int32_t height, GLenum internalFormat, bool linear, bool repeat,
              const void* pixels = nullptr, GLenum format = 0, GLenum type = 0);
  void release();
};

struct RenderTarget {
  GLuint fbo = 0;  // 0: not usable
  Texture texture;

  // True when the framebuffer is complete; the new target is cleared to (0, 0, 0, 0).
  bool create(int32_t width, int32_t height, GLenum internalFormat, bool linear, bool repeat);
  // Re-creates only when the size or format differs; no GL call otherwise.
  bool ensure(int32_t width, int32_t height, GLenum internalFormat, bool linear, bool repeat);
  void release();
  // Binds fbo, or fallbackFbo when there is none, to GL_FRAMEBUFFER.
  void bind(GLuint fallbackFbo) const;
};

struct FullScreenTriangle {
  GLuint vao = 0;

  bool create();
  void release();
  // Draws three vertices with whatever program, framebuffer and textures are set.
  void draw() const;
};

// Sets what a full-screen pass relies on and a host may have left otherwise:
// no scissor, depth, stencil, blending, culling, logic op, sRGB encoding or
// rasteriser discard; filled polygons; all colour channels written; no sampler
// object on units 0 to 7 overriding the textures' own filtering.
void setDrawState();

// Puts the state items that the passes touch back to GL's initial values.
// Leaves the framebuffer binding, viewport, clear colour and pixel store alone.
void resetGLState();

// For as long as it lives, pixel transfers between GL and memory are tightly
// packed: alignment 1, no row length, no skipped rows or pixels, in both
// directions, and uploads read client memory (no pixel unpack buffer bound). The
// host's own pixel store and pixel buffer bindings come back when it ends, so
// neither what the host left set spoils our uploads and read-backs, nor do they
// change what the host's next transfer does.
class PixelTransferScope {
 public:
  PixelTransferScope();
  ~PixelTransferScope();
  PixelTransferScope(const PixelTransferScope&) = delete;
  PixelTransferScope& operator=(const PixelTransferScope&) = delete;

 private:
  static constexpr int kPixelStoreItems = 8;  // alignment, row length and skips, each way
  GLint saved_[kPixelStoreItems];              // the host's pixel store
  GLint unpackBuffer_ = 0, packBuffer_ = 0;
};

// Keeps the caller's framebuffer bindings (draw and read) and viewport across
// passes of ours drawn outside a frame, and puts them back as it ends.
class FramebufferScope {
 public:
  FramebufferScope();
  ~FramebufferScope();
  FramebufferScope(const FramebufferScope&) = delete;
  FramebufferScope& operator=(const FramebufferScope&) = delete;

 private:
  GLint draw_ = 0, read_ = 0;
  GLint viewport_[4] = {0, 0, 0, 0};
};

// The side of a small stand-in for a texture whose side is `side`: 2 when that
// is a power of two, else 3. Drivers may key a program's compiled variant on
// whether a sampled texture's sides are powers of two (llvmpipe does), so a
// stand-in drawn to warm a program keeps that of the real one.
int32_t standInSide(int32_t side);

// Discards pending GL errors (at most 16).
void drainGLErrors();

// Keeps the GL errors that someone else (the host) left pending across calls of
// ours that may raise one of their own. Drivers keep only the first error, and
// reading ours back would take theirs instead: so theirs are read as the scope
// starts, the caller drops ours where it knows it raised one, and theirs are
// raised again, in their order, as the scope ends. GL_OUT_OF_MEMORY (and the
// stack errors of later versions) cannot be raised on purpose: that one is lost.
class ForeignGLErrors {
 public:
  ForeignGLErrors();
  ~ForeignGLErrors();
  ForeignGLErrors(const ForeignGLErrors&) = delete;
  ForeignGLErrors& operator=(const ForeignGLErrors&) = delete;

  // Discards the errors our calls raised since the scope started.
  void dropOurs();

 private:
  static constexpr int kMaxErrors = 8;  // one flag per error kind: never more than a handful
  GLenum pending_[kMaxErrors] = {};
  int count_ = 0;
};

// Raises `error` on purpose, changing no other state: GL_INVALID_ENUM,
// GL_INVALID_VALUE, GL_INVALID_OPERATION, GL_INVALID_FRAMEBUFFER_OPERATION.
// False (nothing raised) for any other code.
bool raiseGLError(GLenum error);
