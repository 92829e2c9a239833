// Loading PNG/JPEG pictures and saving PNG files, over stb's image codecs.
// Pixels are RGBA8, rows top-down, tightly packed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// Any channel count in the file becomes RGBA (opaque where the file has no alpha).
bool loadImage(const std::string& path, Image* image, std::string* error);

// Why the stb_image we build with would write or read past its tables on these JPEG
// bytes (a Huffman table of more than 256 codes, a scan with a table the file does
// not define), or null. loadImage refuses such a file before decoding; anything
// that reads JPEG headers with stb checks this first.
const char* jpegDecoderFault(const unsigned char* data, size_t size);

// A file name for the video libraries rather than the picture codecs: anything that
// is not a PNG or JPEG picture and not a numbered-sequence pattern ("%04d").
bool isVideoPath(const std::string& path);

bool savePng(const std::string& path, const Image& image, std::string* error);

// Flips the rows in place: GL reads pictures bottom-up.
void flipRows(Image* image);
