#include "host/image_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

// The codecs are compiled here once. Only what we read and write: PNG and JPEG.
// The failure texts are stb's longer ones ("Corrupt PNG"), not its short codes.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_FAILURE_USERMSG
#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

namespace {

enum class PictureFormat { kUnknown, kPng, kJpeg };

// The format from the file's first bytes: stb tries each decoder in turn and keeps
// the last one's complaint, so a broken JPEG would otherwise read "bad png sig".
PictureFormat sniff(const unsigned char* head, size_t size) {
  static const unsigned char kPngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size >= 8 && std::memcmp(head, kPngSig, 8) == 0) return PictureFormat::kPng;
  if (size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return PictureFormat::kJpeg;
  return PictureFormat::kUnknown;
}

bool refuse(const std::string& path, const std::string& reason, std::string* error) {
  if (error) *error = path + ": " + reason;
  return false;
}

}  // namespace

bool loadImage(const std::string& path, Image* image, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return refuse(path, std::strerror(errno), error);
  unsigned char head[8] = {0};
  const size_t got = std::fread(head, 1, sizeof head, f);
  if (got == 0) {
    std::fclose(f);
    return refuse(path, "empty file", error);
  }
  const PictureFormat format = sniff(head, got);
  if (format == PictureFormat::kUnknown) {
    std::fclose(f);
    return refuse(path, "not a PNG or JPEG picture", error);
  }
  const char* name = format == PictureFormat::kPng ? "PNG" : "JPEG";
  std::fseek(f, 0, SEEK_SET);
  int w = 0, h = 0, channels = 0;
  stbi__g_failure_reason = nullptr;  // a reason left from an earlier picture is not this one's
  stbi_uc* pixels = stbi_load_from_file(f, &w, &h, &channels, 4);
  std::fclose(f);
  if (!pixels) {
    // stb gives up on some truncated files without saying why, and when a JPEG is
    // too short for its header test it falls through to the PNG decoder's complaint.
    const std::string why = stbi_failure_reason() ? stbi_failure_reason() : "";
    const char* other = format == PictureFormat::kPng ? "JPEG" : "PNG";
    const bool useful = !why.empty() && why.find(other) == std::string::npos && why.find("not of any known type") == std::string::npos;
    return refuse(path, std::string("truncated or corrupt ") + name + " data" + (useful ? " (" + why + ")" : ""), error);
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
    return refuse(path, "empty or short image", error);
  }
  int size = 0;
  unsigned char* png = stbi_write_png_to_mem(image.rgba.data(), image.width * 4, image.width, image.height, 4, &size);
  if (!png) return refuse(path, "cannot encode the picture", error);
  // Written under a temporary name and renamed once complete: a full disk or a
  // killed render never leaves a truncated file under the real name.
  const std::string temp = path + ".part";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) {
    std::free(png);
    return refuse(path, std::string("cannot write: ") + std::strerror(errno), error);
  }
  bool ok = std::fwrite(png, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
  int err = ok ? 0 : errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  std::free(png);
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, path, ec);
  if (!ok || ec) {
    std::filesystem::remove(temp, ec);
    return refuse(path, std::string("cannot write: ") + (ok ? "cannot rename the finished file" : std::strerror(err)),
                  error);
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
