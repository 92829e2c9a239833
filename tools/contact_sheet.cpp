// contact-sheet: renders the print look over a photograph once per ink set and
// once per paper, with the whole frame as the subject, and writes the tiles into
// one PNG so that the look can be judged by eye.
//
//   contact-sheet [input.png|jpg] [output.png]
//
// Top row: the five ink sets on cream paper. Middle row: the four papers with the
// first ink set ("Transparent" over a grey checkerboard), then the input itself.
// With the whole frame as the subject plate B lies exactly under plate A, so a
// bottom row repeats the ink sets with a rough hand-drawn person mask (head and
// torso of the sample photograph) to show the misregistered second plate.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "effects/drumprint.h"
#include "fx/effect.h"
#include "gl/gl_objects.h"
#include "gl/log.h"
#include "host/headless_gl.h"
#include "host/image_io.h"
#include "fx/effect_desc.h"

namespace {

constexpr int32_t kTile = 512;
constexpr int32_t kColumns = 5;
constexpr int32_t kRows = 3;

void printLine(const char* line) { std::fprintf(stderr, "%s\n", line); }

// Premultiplied RGBA over an opaque checkerboard, so that alpha shows.
void overCheckerboard(Image* tile) {
  for (int32_t y = 0; y < tile->height; ++y) {
    for (int32_t x = 0; x < tile->width; ++x) {
      uint8_t* p = &tile->rgba[(static_cast<size_t>(y) * static_cast<size_t>(tile->width) + static_cast<size_t>(x)) * 4];
      const int bg = ((x / 16 + y / 16) % 2) ? 150 : 200;
      const int a = p[3];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::min(255, p[c] + (255 - a) * bg / 255));
      p[3] = 255;
    }
  }
}

// A stand-in person mask for the 512 x 512 sample: an ellipse for the head and a
// rounded torso below it. Rows bottom-up, as GL reads them.
std::vector<uint8_t> standInMask() {
  std::vector<uint8_t> mask(static_cast<size_t>(kTile) * kTile, 0);
  for (int32_t row = 0; row < kTile; ++row) {
    const float y = static_cast<float>(kTile - 1 - row);  // from the top
    for (int32_t x = 0; x < kTile; ++x) {
      const float hx = (static_cast<float>(x) - 232.0f) / 80.0f, hy = (y - 110.0f) / 100.0f;
      const float tx = (static_cast<float>(x) - 240.0f) / 230.0f, ty = (y - 520.0f) / 330.0f;
      const bool inside = hx * hx + hy * hy < 1.0f || (y > 180.0f && tx * tx + ty * ty < 1.0f);
      mask[static_cast<size_t>(row) * kTile + static_cast<size_t>(x)] = inside ? 255 : 0;
    }
  }
  return mask;
}

void place(Image* sheet, const Image& tile, int32_t column, int32_t row) {
  for (int32_t y = 0; y < tile.height; ++y) {
    const size_t from = static_cast<size_t>(y) * static_cast<size_t>(tile.width) * 4;
    const size_t to = ((static_cast<size_t>(row * kTile + y)) * static_cast<size_t>(sheet->width) +
                       static_cast<size_t>(column * kTile)) * 4;
    std::copy(tile.rgba.begin() + static_cast<std::ptrdiff_t>(from),
              tile.rgba.begin() + static_cast<std::ptrdiff_t>(from + static_cast<size_t>(tile.width) * 4),
              sheet->rgba.begin() + static_cast<std::ptrdiff_t>(to));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string inputPath = argc > 1 ? argv[1] : QEV_CONTACT_SHEET_INPUT;
  const std::string outputPath = argc > 2 ? argv[2] : QEV_CONTACT_SHEET_OUTPUT;

  std::string error;
  Image photo;
  if (!loadImage(inputPath, &photo, &error)) {
    std::fprintf(stderr, "contact-sheet: %s\n", error.c_str());
    return 1;
  }
  HeadlessGL gl;
  if (!gl.create(&error)) {
    std::fprintf(stderr, "contact-sheet: no GL context: %s\n", error.c_str());
    return 1;
  }
  fx::setLogSink(&printLine);
  fx::pumpLog();

  // GL reads pictures bottom-up.
  Image upload = photo;
  flipRows(&upload);
  Texture input, white, person;
  const std::vector<uint8_t> personMask = standInMask();
  const uint8_t one = 255;
  RenderTarget target;
  std::unique_ptr<fx::Effect> effect(kEffectDesc.create());
  if (!input.create(upload.width, upload.height, GL_RGBA8, true, false, upload.rgba.data()) ||
      !white.create(1, 1, GL_R8, false, false, &one) ||
      !person.create(kTile, kTile, GL_R8, true, false, personMask.data()) ||
      !target.create(kTile, kTile, GL_RGBA8, false, false) || !effect->init()) {
    std::fprintf(stderr, "contact-sheet: GL set-up failed\n");
    return 1;
  }

  Image sheet;
  sheet.width = kTile * kColumns;
  sheet.height = kTile * kRows;
  sheet.rgba.assign(static_cast<size_t>(sheet.width) * static_cast<size_t>(sheet.height) * 4, 255);

  struct Look {
    float inks, paper;
    int32_t column, row;
    bool person;
  };
  const Look looks[] = {{0, 0, 0, 0, false}, {1, 0, 1, 0, false}, {2, 0, 2, 0, false}, {3, 0, 3, 0, false},
                        {4, 0, 4, 0, false}, {0, 0, 0, 1, false}, {0, 1, 1, 1, false}, {0, 2, 2, 1, false},
                        {0, 3, 3, 1, false}, {0, 0, 0, 2, true},  {1, 0, 1, 2, true},  {2, 0, 2, 2, true},
                        {3, 0, 3, 2, true},  {4, 0, 4, 2, true}};
  const fx::SubjectInfo subject;
  for (const Look& look : looks) {
    std::vector<float> params(static_cast<size_t>(kEffectDesc.paramCount));
    for (int32_t i = 0; i < kEffectDesc.paramCount; ++i) params[static_cast<size_t>(i)] = kEffectDesc.params[i].defaultValue;
    params[0] = look.inks;
    params[5] = look.paper;

    // The whole frame as the subject: no person, the white mask bound.
    fx::FrameContext ctx;
    ctx.width = kTile;
    ctx.height = kTile;
    ctx.inputTexture = input.id;
    ctx.maskTexture = look.person ? person.id : white.id;
    ctx.person = look.person;
    ctx.subject = &subject;
    ctx.targetFbo = target.fbo;
    ctx.params = params.data();
    ctx.mix = 1.0f;
    effect->render(ctx);
    resetGLState();

    Image tile;
    tile.width = kTile;
    tile.height = kTile;
    tile.rgba.resize(static_cast<size_t>(kTile) * kTile * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kTile, kTile, GL_RGBA, GL_UNSIGNED_BYTE, tile.rgba.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    flipRows(&tile);
    overCheckerboard(&tile);
    place(&sheet, tile, look.column, look.row);
  }
  if (photo.width == kTile && photo.height == kTile) place(&sheet, photo, 4, 1);

  effect->deinit();
  target.release();
  person.release();
  white.release();
  input.release();
  gl.destroy();

  if (!savePng(outputPath, sheet, &error)) {
    std::fprintf(stderr, "contact-sheet: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", outputPath.c_str());
  return 0;
}
