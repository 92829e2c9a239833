/*
 * Reads video files into upright RGBA pictures and writes RGBA pictures to H.264 or MPEG-4 files,
 * through FFmpeg. Each class keeps its FFmpeg objects in a State that open() replaces, so
 * reopening drops whatever the previous file held. The reader pulls frames from the decoder, feeds
 * it packets when it runs dry, then converts and rotates the result. The writer goes the other
 * way, encoding into a ".part" file that gets its real name only when finish() succeeds; without
 * that call the output is deleted. Failures return false and put a text starting with the path in
 * *error, if given.
 */
#include "host/video_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

std::string avText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// Rotates a picture clockwise by 90, 180 or 270 degrees.
void rotate(Image* image, int32_t degrees) {
  // Nothing is copied for an upright picture. Any angle other than 0, 90 and 180 ends up in the
  // 270 branch below, so callers must pass a normalised quarter turn.
  if (degrees == 0) return;
  const int32_t w = image->width, h = image->height;
  Image out;
  // A quarter turn exchanges width and height; a half turn keeps them.
  const bool swap = degrees != 180;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.rgba.resize(image->rgba.size());
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      int32_t nx = x, ny = y;
      if (degrees == 90) {
        // With a 3x2 picture, the top left pixel (0,0) goes to (1,0), the top right corner of the
        // 2x3 result.
        nx = h - 1 - y;
        ny = x;
      } else if (degrees == 180) {
        nx = w - 1 - x;
        ny = h - 1 - y;
      } else {  // 270
        nx = y;
        ny = w - 1 - x;
      }
      // Four bytes per pixel, rows without padding. The cast makes the index arithmetic size_t, so
      // a large picture cannot overflow int.
      const uint8_t* s = &image->rgba[(static_cast<size_t>(y) * w + x) * 4];
      std::copy(s, s + 4, &out.rgba[(static_cast<size_t>(ny) * out.width + nx) * 4]);
    }
  }
  *image = std::move(out);
}

// Counts the stream's packets when the container does not state a frame count
// (Matroska, raw streams): one packet is one frame for every video codec we meet.
int64_t countPackets(const std::string& path, int stream) {
  // Opens the file a second time, so the caller's own demuxer stays at its start. Failure to open
  // or probe gives 0, which VideoReader::open reports as a video without frames.
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return 0;
  int64_t n = 0;
  if (avformat_find_stream_info(fc, nullptr) >= 0) {
    AVPacket* p = av_packet_alloc();
    while (p && av_read_frame(fc, p) >= 0) {
      if (p->stream_index == stream) ++n;
      // av_read_frame hands over a reference each time; it must be dropped for packets of other
      // streams too.
      av_packet_unref(p);
    }
    av_packet_free(&p);
  }
  avformat_close_input(&fc);
  return n;
}

}  // namespace

// ---- reading

struct VideoReader::State {
  std::string path;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scale = nullptr;
  int stream = -1;
  // Once set, no more packets are read; read() only collects what the decoder still holds.
  bool flushing = false;  // the demuxer is done; the decoder is being drained
  bool done = false;
  // Frames converted so far, which is also the zero-based number of the frame named in error
  // texts.
  int64_t decoded = 0;
  VideoInfo info;

  // Also runs after an open() that stopped halfway: these FFmpeg calls accept null pointers, so
  // members not yet created need no checks.
  ~State() {
    sws_freeContext(scale);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  bool fail(const std::string& what, std::string* error) {
    if (error) *error = path + ": " + what;
    return false;
  }

  // Turns the decoded frame into tightly packed RGBA and rotates it upright. The size comes from
  // the frame itself, so it follows a stream that changes size midway and may then differ from
  // info.
  bool convert(Image* out, std::string* error) {
    const int w = frame->width, h = frame->height;
    // Reuses the scaler while size and pixel format stay the same, and replaces it when either
    // changes. Source and target sizes are equal, so only the pixel format is converted.
    scale = sws_getCachedContext(scale, w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGBA,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scale) return fail("cannot convert the pixel format of frame " + std::to_string(decoded), error);
    out->width = w;
    out->height = h;
    out->rgba.resize(static_cast<size_t>(w) * h * 4);
    uint8_t* dst[4] = {out->rgba.data(), nullptr, nullptr, nullptr};
    int stride[4] = {w * 4, 0, 0, 0};
    sws_scale(scale, frame->data, frame->linesize, 0, h, dst, stride);
    rotate(out, info.rotation);
    ++decoded;
    return true;
  }
};

VideoReader::VideoReader() : s_(new State) {}
VideoReader::~VideoReader() = default;

const VideoInfo& VideoReader::info() const { return s_->info; }

bool VideoReader::open(const std::string& path, std::string* error) {
  s_.reset(new State);
  State& s = *s_;
  s.path = path;
  // This level is global to the process, not tied to this reader.
  av_log_set_level(AV_LOG_ERROR);
  int r = avformat_open_input(&s.format, path.c_str(), nullptr, nullptr);
  if (r < 0) return s.fail("cannot open: " + avText(r), error);
  r = avformat_find_stream_info(s.format, nullptr);
  if (r < 0) return s.fail("cannot read the streams: " + avText(r), error);
  s.stream = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (s.stream < 0) return s.fail("no video stream", error);
  AVStream* st = s.format->streams[s.stream];
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  if (!decoder) {
    const char* name = avcodec_get_name(st->codecpar->codec_id);
    char tag[AV_FOURCC_MAX_STRING_SIZE] = {0};
    av_fourcc_make_string(tag, st->codecpar->codec_tag);
    return s.fail(std::string("no decoder for the video codec '") + name + "' (tag " + tag + ")", error);
  }
  s.codec = avcodec_alloc_context3(decoder);
  // The stream's parameters, including any codec headers the container stores, must be in the
  // context before avcodec_open2.
  if (!s.codec || avcodec_parameters_to_context(s.codec, st->codecpar) < 0) {
    return s.fail("cannot set up the decoder", error);
  }
  r = avcodec_open2(s.codec, decoder, nullptr);
  if (r < 0) return s.fail(std::string("cannot open the ") + decoder->name + " decoder: " + avText(r), error);
  if (s.codec->width <= 0 || s.codec->height <= 0) return s.fail("the video has no picture size", error);
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.packet || !s.frame) return s.fail("out of memory", error);

  VideoInfo& info = s.info;
  info.codec = decoder->name;
  AVRational rate = st->avg_frame_rate;
  // The average rate is preferred, then the stream's base rate. If neither is usable, or the
  // result is above 1000 frames per second, 30 is assumed, so info has a positive rate.
  if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 1000.0) rate = AVRational{30, 1};
  av_reduce(&info.fpsNum, &info.fpsDen, rate.num, rate.den, 1 << 30);
  // A display matrix asks for the picture to be turned; the clockwise angle that
  // puts it upright, in quarter turns.
  if (const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
    const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    // A matrix that cannot be inverted yields NaN, which lround could not turn into a meaningful
    // integer; the rotation then keeps its default.
    if (std::isfinite(ccw)) {
      // FFmpeg's angle is counterclockwise, hence the minus. An angle of 90 gives quarter -1, and
      // ((-1 % 4) + 4) % 4 * 90 is 270; an angle of -90 gives 90. Other angles go to the nearest
      // quarter turn.
      const int32_t quarter = static_cast<int32_t>(std::lround(-ccw / 90.0));
      info.rotation = ((quarter % 4) + 4) % 4 * 90;
    }
  }
  // info describes the picture as read() returns it, so a 1920x1080 stream turned by 90 is
  // reported as 1080x1920.
  const bool swap = info.rotation == 90 || info.rotation == 270;
  info.width = swap ? s.codec->height : s.codec->width;
  info.height = swap ? s.codec->width : s.codec->height;
  // Counting reads the whole file once, so it is done only when the container gives no number.
  info.frames = st->nb_frames > 0 ? st->nb_frames : countPackets(path, s.stream);
  if (info.frames <= 0) return s.fail("the video holds no frames", error);
  return true;
}

bool VideoReader::read(Image* out, std::string* error) {
  // False means either the end or a failure; clearing the text first lets the caller tell them
  // apart, since the end leaves it empty.
  if (error) error->clear();
  State& s = *s_;
  if (!s.codec || s.done) return false;
  for (;;) {
    // The decoder is asked before any packet is read, because one packet can yield several frames
    // and reordered frames come out late.
    int r = avcodec_receive_frame(s.codec, s.frame);
    if (r >= 0) {
      const bool ok = s.convert(out, error);
      av_frame_unref(s.frame);
      return ok;
    }
    if (r == AVERROR_EOF) {
      s.done = true;
      return false;
    }
    if (r != AVERROR(EAGAIN)) {
      return s.fail("cannot decode frame " + std::to_string(s.decoded) + ": " + avText(r), error);
    }
    // A drained decoder has nothing more to ask for, so wanting input now counts as the end.
    if (s.flushing) {
      s.done = true;
      return false;
    }
    r = av_read_frame(s.format, s.packet);
    if (r == AVERROR_EOF) {
      s.flushing = true;
      // The null packet starts draining: frames held back for reordering come out on the next
      // rounds of the loop.
      avcodec_send_packet(s.codec, nullptr);
      continue;
    }
    if (r < 0) return s.fail("cannot read frame " + std::to_string(s.decoded) + ": " + avText(r), error);
    if (s.packet->stream_index == s.stream) {
      r = avcodec_send_packet(s.codec, s.packet);
      if (r < 0 && r != AVERROR(EAGAIN)) {
        av_packet_unref(s.packet);
        return s.fail("cannot decode frame " + std::to_string(s.decoded) + ": " + avText(r), error);
      }
    }
    av_packet_unref(s.packet);
  }
}

// ---- writing

struct VideoWriter::State {
  std::string path;
  std::string temp;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scale = nullptr;
  std::string codecName;
  int64_t pts = 0;
  // With finished, this gates write() and finish(): both work only between a successful open() and
  // a successful finish().
  bool headerWritten = false;
  bool finished = false;

  ~State() {
    sws_freeContext(scale);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (format) {
      // avformat_free_context does not close the output file, so that happens first, and also
      // before the unfinished file is removed below.
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
    if (!finished && !temp.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
    }
  }

  bool fail(const std::string& what, std::string* error) {
    if (error) *error = path + ": " + what;
    return false;
  }

  // Tries one encoder; true when it opened for this size, rate and container.
  bool tryEncoder(const AVCodec* encoder, int32_t w, int32_t h, AVRational rate) {
    // Only a definite yes from the container counts; an unknown answer is treated as a no.
    if (!encoder || avformat_query_codec(format->oformat, encoder->id, FF_COMPLIANCE_NORMAL) != 1) return false;
    AVCodecContext* c = avcodec_alloc_context3(encoder);
    if (!c) return false;
    c->width = w;
    c->height = h;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so write() can number frames 0, 1, 2. At 30000/1001 frames per second
    // a tick lasts 1001/30000 s.
    c->time_base = av_inv_q(rate);
    c->framerate = rate;
    c->gop_size = 12;
    // Some containers, MP4 among them, keep the codec headers once in the file header instead of
    // in the stream, and the encoder must know before it is opened.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (encoder->id == AV_CODEC_ID_H264) {
      // A preview: x264's faster presets lose little at this quality and keep the
      // encoder from dominating a render.
      av_opt_set(c->priv_data, "preset", "veryfast", 0);
      av_opt_set(c->priv_data, "crf", "18", 0);
    } else {
      c->flags |= AV_CODEC_FLAG_QSCALE;
      // Fixed quantiser 3, expressed in the lambda units this field takes.
      c->global_quality = FF_QP2LAMBDA * 3;
    }
    // Hardware encoders and the like fail here on a machine without the device.
    av_log_set_level(AV_LOG_QUIET);
    const int r = avcodec_open2(c, encoder, nullptr);
    av_log_set_level(AV_LOG_ERROR);
    if (r < 0) {
      avcodec_free_context(&c);
      return false;
    }
    // The context passes to State only on success; a failed attempt has freed its own, so the next
    // encoder starts afresh.
    codec = c;
    codecName = encoder->name;
    return true;
  }

  // Sends one frame (null: the end) and writes every packet the encoder has ready.
  bool encode(const AVFrame* f, std::string* error) {
    int r = avcodec_send_frame(codec, f);
    if (r < 0) return fail("cannot encode: " + avText(r), error);
    for (;;) {
      r = avcodec_receive_packet(codec, packet);
      // EAGAIN means the encoder wants more frames first, which is normal early on; EOF comes
      // after the null frame, once everything is out.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) return fail("cannot encode: " + avText(r), error);
      // The muxer may have chosen a finer time base in the header. With 1/30 for the codec and
      // 1/15360 for the stream, frame 2 becomes 1024.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(format, packet);
      av_packet_unref(packet);
      if (r < 0) return fail("cannot write: " + avText(r), error);
    }
    // Output is buffered, so a full disk can show up here although the packet write itself
    // reported success.
    if (format->pb && format->pb->error < 0) return fail("cannot write: " + avText(format->pb->error), error);
    return true;
  }
};

VideoWriter::VideoWriter() : s_(new State) {}
VideoWriter::~VideoWriter() = default;

const std::string& VideoWriter::codecName() const { return s_->codecName; }

bool VideoWriter::open(const std::string& path, int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen,
                       std::string* error, int32_t rotation) {
  s_.reset(new State);
  State& s = *s_;
  s.path = path;
  // YUV 4:2:0 stores one colour sample per 2x2 pixels, so odd sizes are refused.
  if (width <= 0 || height <= 0 || width % 2 || height % 2) {
    return s.fail("a video needs an even width and height, not " + std::to_string(width) + "x" +
                      std::to_string(height) + " (pick one with --size)",
                  error);
  }
  // The container is chosen from the extension of the final path, before ".part" is added to it.
  if (avformat_alloc_output_context2(&s.format, nullptr, nullptr, path.c_str()) < 0 || !s.format) {
    return s.fail("no video container is known for this file name (.mp4, .mov, .mkv, .avi, ...)", error);
  }
  const AVRational rate{fpsNum, fpsDen};
  // Tried in order, stopping at the first that opens: libx264, FFmpeg's default H.264 encoder,
  // then MPEG-4.
  const bool opened = s.tryEncoder(avcodec_find_encoder_by_name("libx264"), width, height, rate) ||
                      s.tryEncoder(avcodec_find_encoder(AV_CODEC_ID_H264), width, height, rate) ||
                      s.tryEncoder(avcodec_find_encoder(AV_CODEC_ID_MPEG4), width, height, rate);
  if (!opened) return s.fail("no H.264 or MPEG-4 encoder opens for this container and size", error);
  s.stream = avformat_new_stream(s.format, nullptr);
  if (!s.stream) return s.fail("out of memory", error);
  s.stream->time_base = s.codec->time_base;
  s.stream->avg_frame_rate = rate;
  if (avcodec_parameters_from_context(s.stream->codecpar, s.codec) < 0) return s.fail("cannot set up the stream", error);
  // Frames are stored as they are given; the rotation is only noted in the stream, and must be
  // there before the header is written.
  if (rotation % 360 != 0) {
    auto* matrix = reinterpret_cast<int32_t*>(
        av_stream_new_side_data(s.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    if (!matrix) return s.fail("out of memory", error);
    // Read back, the matrix gives the opposite angle: the turn a player applies.
    av_display_rotation_set(matrix, rotation);
  }
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!s.frame || !s.packet) return s.fail("out of memory", error);
  s.frame->format = AV_PIX_FMT_YUV420P;
  s.frame->width = width;
  s.frame->height = height;
  if (av_frame_get_buffer(s.frame, 0) < 0) return s.fail("out of memory", error);
  s.scale = sws_getContext(width, height, AV_PIX_FMT_RGBA, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                           nullptr, nullptr);
  if (!s.scale) return s.fail("cannot convert RGBA to YUV 4:2:0", error);

  // Sits beside the target, so the final rename stays within one directory and an existing file
  // remains untouched until then.
  s.temp = path + ".part";
  int r = avio_open(&s.format->pb, s.temp.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) {
    s.temp.clear();  // nothing was made
    return s.fail("cannot create " + path + ".part: " + avText(r), error);
  }
  r = avformat_write_header(s.format, nullptr);
  if (r < 0) return s.fail("cannot write the header: " + avText(r), error);
  s.headerWritten = true;
  return true;
}

bool VideoWriter::write(const Image& image, std::string* error) {
  State& s = *s_;
  if (!s.headerWritten || s.finished) return s.fail("not open for writing", error);
  // The scaler and the frame buffer are made for one size. The picture must also hold width * 4 *
  // height bytes, which the scaler reads by the stride below.
  if (image.width != s.codec->width || image.height != s.codec->height) {
    return s.fail("frame " + std::to_string(s.pts) + " has another size than the video", error);
  }
  // The encoder may still refer to the previous frame's buffer; this gives the frame a fresh one
  // in that case, so pixels awaiting encoding are not overwritten.
  if (av_frame_make_writable(s.frame) < 0) return s.fail("out of memory", error);
  const uint8_t* src[4] = {image.rgba.data(), nullptr, nullptr, nullptr};
  const int stride[4] = {image.width * 4, 0, 0, 0};
  sws_scale(s.scale, src, stride, 0, image.height, s.frame->data, s.frame->linesize);
  s.frame->pts = s.pts++;
  return s.encode(s.frame, error);
}

bool VideoWriter::finish(std::string* error) {
  State& s = *s_;
  if (!s.headerWritten || s.finished) return s.fail("not open for writing", error);
  // The order matters: delayed packets must come out before the trailer, which completes the
  // container, and the file must be closed before it is renamed.
  if (!s.encode(nullptr, error)) return false;
  int r = av_write_trailer(s.format);
  if (r < 0) return s.fail("cannot write the end of the file: " + avText(r), error);
  // Closing flushes the last buffered bytes, so its result is checked too. It also nulls pb, which
  // keeps the destructor from closing it again.
  r = avio_closep(&s.format->pb);
  if (r < 0) return s.fail("cannot write: " + avText(r), error);
  std::error_code ec;
  std::filesystem::rename(s.temp, s.path, ec);
  if (ec) return s.fail("cannot rename " + s.temp + " to it: " + ec.message(), error);
  // Set last: after an earlier failure, the State destructor still removes the temporary file.
  s.finished = true;
  return true;
}
