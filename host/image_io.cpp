#include "host/image_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/stb_codecs.h"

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

// Readies a PNG's chunks for stb, or says why the file is refused before decoding.
// - stb grows its image-data buffer to fit a chunk's claimed length before reading
//   the chunk, so a small file claiming a chunk of a gigabyte made it allocate one.
//   A chunk that runs past the end of the file is refused; stb refuses such a file
//   too, only after that allocation. IEND is the exception: stb reads no more
//   than its length and type.
// - stb copies each image-data (IDAT) chunk into that buffer, which it grows only
//   when a chunk needs room, so an empty first chunk is copied to a null pointer.
//   Empty IDAT chunks carry nothing and are dropped whole, CRCs with them.
// The walk ends at IEND or with the file.
const char* preparePngChunks(std::vector<unsigned char>* png) {
  std::vector<unsigned char>& d = *png;
  size_t read = 8, write = 8;     // after the signature
  while (d.size() - read >= 8) {  // a chunk's length and type
    const size_t length = size_t(d[read]) << 24 | size_t(d[read + 1]) << 16 | size_t(d[read + 2]) << 8 | d[read + 3];
    if (std::memcmp(&d[read + 4], "IEND", 4) == 0) break;
    const size_t chunk = 12 + length;  // length, type, data, CRC
    if (chunk > d.size() - read) return "a chunk runs past the end of the file";
    if (length != 0 || std::memcmp(&d[read + 4], "IDAT", 4) != 0) {
      if (write != read) std::memmove(&d[write], &d[read], chunk);
      write += chunk;
    }
    read += chunk;
  }
  d.erase(d.begin() + static_cast<std::ptrdiff_t>(write), d.begin() + static_cast<std::ptrdiff_t>(read));
  return nullptr;
}

}  // namespace

// The stb_image we build with trusts parts of a JPEG's structure that it should
// check, and then writes or reads past its tables: a Huffman table whose 16 code
// counts add up to more than 256, and a scan decoded with a Huffman or quantisation
// table the file never defined (its tables are uninitialised memory then). Such
// files are refused before decoding. The walk follows the decoder's: segments are
// skipped by their length, bytes between them (a scan's entropy-coded data) one at
// a time, a define-Huffman-table segment holds tables while its length lasts, and a
// scan names its components' tables as the decoder reads them (DC and AC tables
// in a sequential scan; in a progressive one the DC table of a first DC scan, the
// AC table of an AC scan).
const char* jpegDecoderFault(const unsigned char* d, size_t n) {
  const auto at = [&](size_t i) -> size_t { return i < n ? d[i] : 0; };  // the decoder reads 0 past the end
  bool huffman[2][4] = {}, quant[4] = {}, huffmanFrame = false, progressive = false;
  struct Component {
    size_t id, tq;
  };
  std::vector<Component> frame;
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
    if (m == 0xD9) return nullptr;  // end of image
    if (p + 4 > n) return nullptr;  // cut short: the decoder refuses it itself
    const size_t length = size_t(d[p + 2]) << 8 | d[p + 3];
    if (m == 0xC4) {  // Huffman tables
      long left = long(length) - 2;
      size_t q = p + 4;
      while (left > 0) {
        size_t codes = 0;
        for (size_t i = 1; i <= 16; ++i) codes += at(q + i);
        if (codes > 256) return "a Huffman table with more than 256 codes";
        const size_t tc = at(q) >> 4, th = at(q) & 15;
        if (tc <= 1 && th <= 3) huffman[tc][th] = true;
        q += 17 + codes;
        left -= long(17 + codes);
      }
    } else if (m == 0xDB) {  // quantisation tables: 64 entries of 1 or 2 bytes
      long left = long(length) - 2;
      size_t q = p + 4;
      while (left > 0) {
        const size_t pq = at(q) >> 4, tq = at(q) & 15;
        if (tq <= 3) quant[tq] = true;
        const size_t size = 1 + (pq ? 128 : 64);
        q += size;
        left -= long(size);
      }
    } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {  // the frame
      // Only Huffman-coded baseline, extended and progressive frames are decoded;
      // the decoder refuses the other kinds itself.
      huffmanFrame = m <= 0xC2;
      progressive = m == 0xC2;
      frame.clear();
      for (size_t i = 0, count = at(p + 9); i < count; ++i) frame.push_back({at(p + 10 + 3 * i), at(p + 12 + 3 * i)});
    } else if (m == 0xDA && huffmanFrame) {  // a scan
      const size_t count = at(p + 4), ss = at(p + 5 + 2 * count), ah = at(p + 7 + 2 * count) >> 4;
      for (size_t i = 0; i < count; ++i) {
        const size_t id = at(p + 5 + 2 * i), td = at(p + 6 + 2 * i) >> 4, ta = at(p + 6 + 2 * i) & 15;
        const bool dc = !progressive || (ss == 0 && ah == 0), ac = !progressive || ss > 0;
        if ((dc && td <= 3 && !huffman[0][td]) || (ac && ta <= 3 && !huffman[1][ta]))
          return "a scan with a Huffman table the file does not define";
        for (const Component& c : frame) {
          if (c.id == id && c.tq <= 3 && !quant[c.tq]) return "a scan with a quantisation table the file does not define";
        }
      }
    }
    p += 2 + length;
  }
  return nullptr;
}

bool isVideoPath(const std::string& path) {
  if (path.find('%') != std::string::npos) return false;
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  std::string ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(ext == "png" || ext == "jpg" || ext == "jpeg");
}

bool loadImage(const std::string& path, Image* image, std::string* error) {
  std::vector<unsigned char> bytes;
  if (!readFile(path, &bytes, error)) return false;
  if (bytes.empty()) return refuse(path, "empty file", error);
  const PictureFormat format = sniff(bytes.data(), bytes.size());
  if (format == PictureFormat::kUnknown) return refuse(path, "not a PNG or JPEG picture", error);
  const char* name = format == PictureFormat::kPng ? "PNG" : "JPEG";
  if (format == PictureFormat::kPng) {
    if (const char* fault = preparePngChunks(&bytes))
      return refuse(path, std::string("truncated or corrupt PNG data (") + fault + ")", error);
  }
  if (format == PictureFormat::kJpeg) {
    if (const char* fault = jpegDecoderFault(bytes.data(), bytes.size()))
      return refuse(path, std::string("corrupt JPEG data (") + fault + ")", error);
  }
  if (bytes.size() > size_t(INT32_MAX)) return refuse(path, "file too large", error);
  int w = 0, h = 0, channels = 0;
  resetStbFailureReason();  // a reason left from an earlier picture is not this one's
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
