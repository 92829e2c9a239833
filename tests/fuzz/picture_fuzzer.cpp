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

#include "tests/fuzz/fuzz_gl_context.h"

#define main preview_host_main
#include "host/preview_host.cpp"
#undef main

namespace {

int gFile = -1;
std::string gPath;

// Pictures larger than this many pixels are left alone: decoding them only costs
// memory and time (the header alone decides the allocation).
constexpr int64_t kMaxPixels = int64_t{1} << 22;
// Pictures up to this size also go through the GL upload.
constexpr int64_t kMaxUploadPixels = int64_t{1} << 18;


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  createFuzzerGLContext();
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
  // stb's header reader has the table faults that loadImage guards against: only
  // bytes that pass the guard are measured with it.
  int w = 0, h = 0, channels = 0;
  if (!jpegDecoderFault(data, size) && stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels) &&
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
    if (!surfaces.create(picture, gPath, 8, 8, &error) && error.empty()) std::abort();
    surfaces.release();
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  return 0;
}
