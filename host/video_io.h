// Video files in and out, over Debian's FFmpeg libraries (libavformat, libavcodec,
// libswscale, libavutil). Linux builds only: the Windows preview host keeps
// pictures and numbered sequences.
//
// Frames travel as `Image`s (RGBA8, rows top-down), the same as pictures, so the
// preview host hands them to the plugin exactly as it hands a photograph.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "host/image_io.h"

struct VideoInfo {
  int32_t width = 0;  // after rotation
  int32_t height = 0;
  int32_t fpsNum = 30;  // frame rate as a fraction
  int32_t fpsDen = 1;
  int64_t frames = 0;  // the file's frame count (counted when the container does not say)
  int32_t rotation = 0;  // degrees clockwise applied to the decoded pictures: 0, 90, 180 or 270
  std::string codec;     // the decoder's name
  double fps() const { return static_cast<double>(fpsNum) / fpsDen; }
};

class VideoReader {
 public:
  VideoReader();
  ~VideoReader();
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;

  // False with a reason naming the file when it cannot be read or decoded.
  bool open(const std::string& path, std::string* error);
  const VideoInfo& info() const;
  // The next frame; false at the end (`error` left empty) or on a decoding
  // failure (`error` says what and where).
  bool read(Image* frame, std::string* error);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class VideoWriter {
 public:
  VideoWriter();
  ~VideoWriter();  // an unfinished file is removed
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // Writes to a temporary name next to `path`; only `finish` gives the file its
  // name, so a failed or interrupted render never leaves a file that looks whole.
  // H.264 when an encoder for it opens, else MPEG-4 part 2 (always built into
  // libavcodec). Width and height must be even (4:2:0 chroma).
  // `rotation` (0, 90, 180, 270 degrees clockwise) is stored as the stream's display
  // matrix, for players to turn the picture upright; the pixels are written as given.
  bool open(const std::string& path, int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen,
            std::string* error, int32_t rotation = 0);
  const std::string& codecName() const;
  bool write(const Image& frame, std::string* error);
  bool finish(std::string* error);

 private:
  struct State;
  std::unique_ptr<State> s_;
};
