// clip-tool: the video and picture files the preview host's tests read, made with
// the same libraries the preview host uses, and the measure of where the print is.
//
//   clip-tool make IN.png OUT.video W H FRAMES FPS STEP [SIZE [ROTATION]]
//       a W x H clip of FRAMES frames at FPS: the photograph, scaled to SIZE x SIZE
//       (default H) and centred vertically, on a
//       grey ground, moving STEP px to the right per frame (a moving crop of a
//       wider scene), so the performer's place in every frame is known; ROTATION
//       (degrees clockwise) is stored in the file for players to apply
//   clip-tool picture OUT.png W H
//       a grey ramp picture of that size
//   clip-tool info VIDEO
//       "WxH N frames NUM/DEN fps CODEC", N counted by decoding every frame
//   clip-tool track RENDERED.video STEP
//       per frame, the horizontal centre of the printed ink (paper white, no
//       grain and no stripes); then "moved" (centre of the last frame minus the
//       first) and "lag" (how many frames the print trails the performer, from
//       the second half of the clip, taking frame 0 as drawn after the warm-up)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/image_io.h"
#include "host/video_io.h"
#include "stb_image_write.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: clip-tool make IN.png OUT.video W H FRAMES FPS STEP [SIZE [ROTATION]]\n"
               "       clip-tool picture OUT.png W H\n"
               "       clip-tool info VIDEO\n"
               "       clip-tool track RENDERED.video STEP\n");
  return 2;
}

// Box-filtered scale of a picture to size x size.
Image scaled(const Image& in, int32_t size) {
  Image out;
  out.width = out.height = size;
  out.rgba.resize(static_cast<size_t>(size) * size * 4);
  for (int32_t y = 0; y < size; ++y) {
    const int32_t y0 = y * in.height / size, y1 = std::max(y0 + 1, (y + 1) * in.height / size);
    for (int32_t x = 0; x < size; ++x) {
      const int32_t x0 = x * in.width / size, x1 = std::max(x0 + 1, (x + 1) * in.width / size);
      for (int c = 0; c < 4; ++c) {
        int64_t sum = 0;
        for (int32_t sy = y0; sy < y1; ++sy) {
          for (int32_t sx = x0; sx < x1; ++sx) sum += in.rgba[(static_cast<size_t>(sy) * in.width + sx) * 4 + c];
        }
        out.rgba[(static_cast<size_t>(y) * size + x) * 4 + c] =
            static_cast<uint8_t>(sum / (static_cast<int64_t>(y1 - y0) * (x1 - x0)));
      }
    }
  }
  return out;
}

int make(int argc, char** argv) {
  Image photo;
  std::string error;
  if (!loadImage(argv[0], &photo, &error)) {
    std::fprintf(stderr, "clip-tool: %s\n", error.c_str());
    return 1;
  }
  const int32_t w = std::atoi(argv[2]), h = std::atoi(argv[3]), frames = std::atoi(argv[4]);
  const int32_t fps = std::atoi(argv[5]), step = std::atoi(argv[6]);
  const int32_t size = argc > 7 ? std::min(std::atoi(argv[7]), h) : h;
  if (w <= 0 || h <= 0 || frames <= 0 || fps <= 0 || size <= 0) return usage();
  const Image person = scaled(photo, size);
  const int32_t x0 = std::max(0, (w - size - step * (frames - 1)) / 2);
  const int32_t y0 = (h - size) / 2;
  VideoWriter writer;
  const int32_t rotation = argc > 8 ? std::atoi(argv[8]) : 0;
  if (!writer.open(argv[1], w, h, fps, 1, &error, rotation)) {
    std::fprintf(stderr, "clip-tool: %s\n", error.c_str());
    return 1;
  }
  Image frame;
  frame.width = w;
  frame.height = h;
  for (int32_t k = 0; k < frames; ++k) {
    frame.rgba.assign(static_cast<size_t>(w) * h * 4, 128);
    const int32_t left = x0 + k * step;
    for (int32_t y = 0; y < size; ++y) {
      for (int32_t x = std::max(0, left); x < std::min(w, left + size); ++x) {
        const uint8_t* s = &person.rgba[(static_cast<size_t>(y) * size + (x - left)) * 4];
        std::copy(s, s + 4, &frame.rgba[(static_cast<size_t>(y + y0) * w + x) * 4]);
      }
    }
    for (size_t i = 3; i < frame.rgba.size(); i += 4) frame.rgba[i] = 255;
    if (!writer.write(frame, &error)) {
      std::fprintf(stderr, "clip-tool: %s\n", error.c_str());
      return 1;
    }
  }
  if (!writer.finish(&error)) {
    std::fprintf(stderr, "clip-tool: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %dx%d, %d frames at %d fps, %s\n", argv[1], w, h, frames, fps, writer.codecName().c_str());
  return 0;
}

int picture(char** argv) {
  const std::string out = argv[0];
  const int32_t w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i / 3) % 251);
  return stbi_write_png(out.c_str(), w, h, 3, rgb.data(), w * 3) ? 0 : 1;
}

// Horizontal centre of the pixels darker than the white paper.
double inkCentre(const Image& frame) {
  double sum = 0.0, weight = 0.0;
  for (int32_t y = 0; y < frame.height; ++y) {
    for (int32_t x = 0; x < frame.width; ++x) {
      const uint8_t* p = &frame.rgba[(static_cast<size_t>(y) * frame.width + x) * 4];
      const int luma = (p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8;
      if (luma < 170) {
        sum += x;
        weight += 1.0;
      }
    }
  }
  return weight > 0.0 ? sum / weight : -1.0;
}

int info(char** argv) {
  VideoReader reader;
  std::string error;
  if (!reader.open(argv[0], &error)) {
    std::fprintf(stderr, "clip-tool: %s\n", error.c_str());
    return 1;
  }
  const VideoInfo& i = reader.info();
  int64_t decoded = 0;
  Image frame;
  while (reader.read(&frame, &error)) ++decoded;
  std::printf("%dx%d %lld frames %d/%d fps %s\n", i.width, i.height, static_cast<long long>(decoded), i.fpsNum,
              i.fpsDen, i.codec.c_str());
  return error.empty() ? 0 : 1;
}

int track(char** argv) {
  VideoReader reader;
  std::string error;
  if (!reader.open(argv[0], &error)) {
    std::fprintf(stderr, "clip-tool: %s\n", error.c_str());
    return 1;
  }
  const double step = std::atof(argv[1]);
  std::vector<double> centres;
  Image frame;
  while (reader.read(&frame, &error)) centres.push_back(inkCentre(frame));
  if (!error.empty() || centres.empty()) {
    std::fprintf(stderr, "clip-tool: %s\n", error.empty() ? "no frames" : error.c_str());
    return 1;
  }
  for (size_t k = 0; k < centres.size(); ++k) std::printf("frame %zu centre %.1f\n", k, centres[k]);
  // centre_k = centre_0 + step * (k - lag)
  double lag = 0.0;
  size_t n = 0;
  for (size_t k = centres.size() / 2; k < centres.size(); ++k, ++n) {
    lag += static_cast<double>(k) - (centres[k] - centres[0]) / step;
  }
  std::printf("moved %.1f\n", centres.back() - centres.front());
  std::printf("lag %.2f\n", n ? lag / static_cast<double>(n) : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string what = argv[1];
  if (what == "make" && argc >= 9 && argc <= 11) return make(argc - 2, argv + 2);
  if (what == "picture" && argc == 5) return picture(argv + 2);
  if (what == "info" && argc == 3) return info(argv + 2);
  if (what == "track" && argc == 4) return track(argv + 2);
  return usage();
}
