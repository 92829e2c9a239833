// The preview host's picture input: a PNG or JPEG file of any content is decoded
// by loadImage and, when it decodes, handed to the host's surfaces (padded,
// premultiplied, uploaded) on the headless GL context, as preview-host does with
// --in. The tool's own translation unit is compiled in, since its input handling
// lives there rather than in a library.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "stb_image.h"

#define main preview_host_main
#include "host/preview_host.cpp"
#undef main

namespace {

int gFile = -1;
std::string gPath;

// Pictures larger than this many pixels are left alone: decoding them only costs
// memory and time (the header alone decides the allocation, see the report of
// the picture fuzzer in tests/fuzz/known/README.md).
constexpr int64_t kMaxPixels = int64_t{1} << 22;
// Pictures up to this size also go through the GL upload.
constexpr int64_t kMaxUploadPixels = int64_t{1} << 18;

// Debian's stb_image (0.0~git20220908) builds a JPEG Huffman table without checking
// that its 16 code counts add up to at most 256, and then writes past the table's
// arrays (reproducer in known/picture/). Until the host refuses such files itself,
// inputs with such a table are skipped; QEV_FUZZ_KNOWN=1 lets them through.
bool huffmanCountsFit(const uint8_t* data, size_t size) {
  const char* known = std::getenv("QEV_FUZZ_KNOWN");
  if (known && known[0] == '1') return true;
  for (size_t at = 0; at + 4 <= size; ++at) {
    if (data[at] != 0xFF || data[at + 1] != 0xC4) continue;
    // A define-Huffman-table segment: its length, then tables of a class/id
    // byte, 16 code counts and as many symbol bytes as the counts add up to.
    int32_t left = (int32_t(data[at + 2]) << 8 | data[at + 3]) - 2;
    size_t p = at + 4;
    while (left > 0 && p < size) {
      int32_t n = 0;
      for (size_t i = 1; i <= 16; ++i) n += p + i < size ? data[p + i] : 0;
      if (n > 256) return false;
      p += 17 + size_t(n);
      left -= 17 + n;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("MESA_GL_VERSION_OVERRIDE", "4.1", 0);
  setenv("MESA_GLSL_VERSION_OVERRIDE", "410", 0);
  static HeadlessGL gl;
  std::string error;
  if (!gl.create(&error)) {
    std::fprintf(stderr, "cannot create the GL context: %s\n", error.c_str());
    std::exit(1);
  }
  // The input file lives in memory; loadImage reads it by name.
  gFile = memfd_create("fuzz-picture", 0);
  if (gFile < 0) {
    std::perror("memfd_create");
    std::exit(1);
  }
  gPath = "/proc/self/fd/" + std::to_string(gFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!huffmanCountsFit(data, size)) return -1;
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels) &&
      int64_t{w} * int64_t{h} > kMaxPixels)
    return -1;
  if (ftruncate(gFile, 0) != 0 || pwrite(gFile, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  Image picture;
  std::string error;
  if (!loadImage(gPath, &picture, &error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgba.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 4)
    std::abort();
  flipRows(&picture);
  if (int64_t{picture.width} * picture.height <= kMaxUploadPixels) {
    HostSurfaces surfaces;
    if (!surfaces.create(picture, 8, 8, &error) && error.empty()) std::abort();
    surfaces.release();
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  return 0;
}
