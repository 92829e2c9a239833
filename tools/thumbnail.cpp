// thumbnail: a picture cropped to another aspect and scaled down with a box filter,
// for the README's pictures and the thumbnail hosts show in their effect browsers.
//
//   thumbnail IN.png OUT.png|OUT.jpg W H [OUT.rgba]
//
// The crop keeps the full width or height, centred across and from the top down
// (a portrait keeps the head). OUT.rgba, when given, gets the same pixels as raw
// RGBA8 bytes, rows top-down: the form the plugin embeds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/image_io.h"
#include "stb_image_write.h"

namespace {

Image cropScaled(const Image& in, int32_t w, int32_t h) {
  // The largest part of `in` with the aspect w:h.
  int32_t cw = in.width, ch = static_cast<int32_t>(static_cast<int64_t>(in.width) * h / w);
  if (ch > in.height) {
    ch = in.height;
    cw = static_cast<int32_t>(static_cast<int64_t>(in.height) * w / h);
  }
  const int32_t cx = (in.width - cw) / 2;
  Image out;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int32_t y = 0; y < h; ++y) {
    const int32_t y0 = y * ch / h, y1 = std::max(y0 + 1, (y + 1) * ch / h);
    for (int32_t x = 0; x < w; ++x) {
      const int32_t x0 = cx + x * cw / w, x1 = std::max(x0 + 1, cx + (x + 1) * cw / w);
      for (int c = 0; c < 4; ++c) {
        int64_t sum = 0;
        for (int32_t sy = y0; sy < y1; ++sy) {
          for (int32_t sx = x0; sx < x1; ++sx) sum += in.rgba[(static_cast<size_t>(sy) * in.width + sx) * 4 + c];
        }
        const int64_t n = static_cast<int64_t>(y1 - y0) * (x1 - x0);
        out.rgba[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: thumbnail IN.png OUT.png|OUT.jpg W H [OUT.rgba]\n");
    return 2;
  }
  const int32_t w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  Image in;
  std::string error;
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) {
    std::fprintf(stderr, "thumbnail: bad size %sx%s\n", argv[3], argv[4]);
    return 2;
  }
  if (!loadImage(argv[1], &in, &error)) {
    std::fprintf(stderr, "thumbnail: cannot read %s\n", error.c_str());
    return 1;
  }
  const Image out = cropScaled(in, w, h);
  const std::string outPath = argv[2];
  const bool jpeg = outPath.size() > 4 && outPath.compare(outPath.size() - 4, 4, ".jpg") == 0;
  if (jpeg ? !stbi_write_jpg(argv[2], w, h, 4, out.rgba.data(), 90) : !savePng(argv[2], out, &error)) {
    std::fprintf(stderr, "thumbnail: cannot write %s\n", error.c_str());
    return 1;
  }
  if (argc == 6) {
    FILE* f = std::fopen(argv[5], "wb");
    const bool ok = f && std::fwrite(out.rgba.data(), 1, out.rgba.size(), f) == out.rgba.size();
    if (!f || std::fclose(f) != 0 || !ok) {
      std::fprintf(stderr, "thumbnail: cannot write %s\n", argv[5]);
      return 1;
    }
  }
  return 0;
}
