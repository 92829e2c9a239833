#include "host/image_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

// The codecs are compiled here once. Only what we read and write: PNG and JPEG.
// The failure texts are stb's longer ones ("Corrupt PNG"), not its short codes.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_FAILURE_USERMSG
// stb's internal asserts are compiled out in the builds we ship (NDEBUG); with this the
// Debug, sanitizer and fuzz builds run the same decoder, and memory faults in it are
// still caught there by the sanitizers.
#define STBI_ASSERT(x) ((void)0)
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

bool readFile(const std::string& path, std::vector<unsigned char>* bytes, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return refuse(path, std::strerror(errno), error);
  unsigned char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + got);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  return failed ? refuse(path, std::strerror(err), error) : true;
}


}  // namespace

// The stb_image we build with trusts a JPEG Huffman table's 16 code counts to add up
// to at most 256 and writes past its tables when they do not, so such files are
// refused before decoding. The walk follows the decoder's: segments are skipped by
// their length, bytes between them (a scan's entropy-coded data) one at a time, and
// a define-Huffman-table segment holds tables while its length lasts.
bool jpegHuffmanTablesFit(const unsigned char* d, size_t n) {
  size_t p = 2;  // after the start-of-image marker
  while (p + 1 < n) {
    const unsigned char m = d[p + 1];
    if (d[p] != 0xFF || m == 0xFF) {  // not a marker, or a fill byte before one
      ++p;
      continue;
    }
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // stuffed byte, TEM, RSTn, SOI
      p += 2;
      continue;
    }
    if (m == 0xD9) return true;  // end of image
    if (p + 4 > n) return true;  // cut short: the decoder refuses it itself
    const size_t length = size_t(d[p + 2]) << 8 | d[p + 3];
    if (m == 0xC4) {
      const auto at = [&](size_t i) -> size_t { return i < n ? d[i] : 0; };  // the decoder reads 0 past the end
      long left = long(length) - 2;
      size_t q = p + 4;
      while (left > 0) {
        size_t codes = 0;
        for (size_t i = 1; i <= 16; ++i) codes += at(q + i);
        if (codes > 256) return false;
        q += 17 + codes;
        left -= long(17 + codes);
      }
    }
    p += 2 + length;
  }
  return true;
}

bool loadImage(const std::string& path, Image* image, std::string* error) {
  std::vector<unsigned char> bytes;
  if (!readFile(path, &bytes, error)) return false;
  if (bytes.empty()) return refuse(path, "empty file", error);
  const PictureFormat format = sniff(bytes.data(), bytes.size());
  if (format == PictureFormat::kUnknown) return refuse(path, "not a PNG or JPEG picture", error);
  const char* name = format == PictureFormat::kPng ? "PNG" : "JPEG";
  if (format == PictureFormat::kJpeg && !jpegHuffmanTablesFit(bytes.data(), bytes.size()))
    return refuse(path, "corrupt JPEG data (a Huffman table with more than 256 codes)", error);
  if (bytes.size() > size_t(INT32_MAX)) return refuse(path, "file too large", error);
  int w = 0, h = 0, channels = 0;
  stbi__g_failure_reason = nullptr;  // a reason left from an earlier picture is not this one's
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &channels, 4);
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
