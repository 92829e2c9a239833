#include "host/image_io.h"

#include <algorithm>

// The codecs are compiled here once. Only what we read and write: PNG and JPEG.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

bool loadImage(const std::string& path, Image* image, std::string* error) {
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &channels, 4);
  if (!pixels) {
    if (error) *error = path + ": " + (stbi_failure_reason() ? stbi_failure_reason() : "cannot read");
    return false;
  }
  image->width = w;
  image->height = h;
  image->rgba.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(pixels);
  return true;
}

bool savePng(const std::string& path, const Image& image, std::string* error) {
  const size_t need = static_cast<size_t>(std::max(image.width, 0)) *
                      static_cast<size_t>(std::max(image.height, 0)) * 4;
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() < need) {
    if (error) *error = path + ": empty or short image";
    return false;
  }
  if (!stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4)) {
    if (error) *error = path + ": cannot write";
    return false;
  }
  return true;
}

void flipRows(Image* image) {
  const size_t row = static_cast<size_t>(image->width) * 4;
  if (row == 0 || image->rgba.size() < row * static_cast<size_t>(image->height)) return;
  for (int32_t top = 0, bottom = image->height - 1; top < bottom; ++top, --bottom) {
    std::swap_ranges(image->rgba.begin() + static_cast<std::ptrdiff_t>(row * top),
                     image->rgba.begin() + static_cast<std::ptrdiff_t>(row * (top + 1)),
                     image->rgba.begin() + static_cast<std::ptrdiff_t>(row * bottom));
  }
}
