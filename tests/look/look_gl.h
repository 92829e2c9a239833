// Small helpers for the look tests: textures from model textures, one render of
// an effect into an RGBA8 target, and reading pixels back.
#pragma once
#include <cstdint>
#include <vector>

#include "fx/effect.h"
#include "gl/gl_objects.h"
#include "tests/look/look_model.h"

namespace look {

inline Texture upload(const Tex& t) {
  Texture tex;
  tex.create(t.width, t.height, t.channels == 1 ? GL_R8 : GL_RGBA8, false, false, t.bytes.data());
  return tex;
}

// RGBA8 pixels of the rectangle, rows bottom-up.
inline std::vector<uint8_t> readPixels(const RenderTarget& rt, int32_t x, int32_t y, int32_t w, int32_t h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  glBindFramebuffer(GL_FRAMEBUFFER, rt.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return out;
}

// A frame context for `rt` with the record's defaults; the caller fills the rest.
inline fx::FrameContext contextFor(const RenderTarget& rt, const fx::SubjectInfo* subject, const float* params) {
  fx::FrameContext ctx;
  ctx.width = rt.texture.width;
  ctx.height = rt.texture.height;
  ctx.targetFbo = rt.fbo;
  ctx.subject = subject;
  ctx.params = params;
  return ctx;
}

}  // namespace look
