// preview-host: loads the plugin library through its two exports, as an FFGL host
// does, and renders pictures and clips through it on a headless GL 4.1 core context.
//
//   preview-host [--plugin FILE] --list
//   preview-host [--plugin FILE] --in INPUT --out OUTPUT [--size WxH] [--frames N]
//                [--fps F] [--warmup N] [--bpm B] [--fast] [--quiet] [Name=Value ...]
//
// INPUT is one PNG or JPEG, a numbered sequence given as a pattern with one number
// field ("clip/frame_%04d.png", starting at 0 or 1), or (Linux) a video file. OUTPUT
// is a PNG (with more than one frame: FILE_0000.png, FILE_0001.png, ...) or (Linux)
// a video file. Clips are handed to the plugin at their frame rate in wall-clock
// time, as a live host does, unless --fast. The person mask comes from an analysis
// thread a few frames behind the picture, so written frames follow a second of
// warm-up frames unless --warmup says otherwise.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define QEV_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define QEV_ISATTY(fd) isatty(fd)
#endif

#include "gl/gl_api.h"
#include "host/headless_gl.h"
#include "host/image_io.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"
#if QEV_HAVE_VIDEO
#include "host/video_io.h"
#endif

namespace {

#if defined(_WIN32)
const char kPluginFile[] = "QevFXDrumprint.dll";
#else
const char kPluginFile[] = "QevFXDrumprint.so";
#endif

struct Options {
  std::string plugin;
  bool list = false;
  std::string in;
  std::string out;
  int32_t width = 0;  // 0: the picture's size
  int32_t height = 0;
  int32_t frames = 1;
  bool framesGiven = false;
  int32_t warmup = 30;
  double fps = 30.0;
  bool fpsGiven = false;
  float bpm = 120.0f;
  bool fast = false;
  bool quiet = false;
  std::vector<std::string> assignments;
};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: preview-host [--plugin FILE] --list\n"
               "       preview-host [--plugin FILE] --in INPUT --out OUTPUT [--size WxH] [--frames N]\n"
               "                    [--fps F] [--warmup N] [--bpm B] [--fast] [--quiet] [Name=Value ...]\n"
               "  --plugin FILE  the plugin library (default: %s next to preview-host)\n"
               "  --list         the plugin's parameters as a host sees them\n"
#if QEV_HAVE_VIDEO
               "  --in INPUT     a PNG or JPEG picture, a numbered sequence as a pattern such\n"
               "                 as clip/frame_%%04d.png (from 0 or 1), or a video file (any\n"
               "                 container and codec FFmpeg's libraries decode)\n"
               "  --out OUTPUT   a PNG (with more than one frame FILE_0000.png and so on), or a\n"
               "                 video file (.mp4, .mov, .mkv, .avi): H.264 when an encoder for\n"
               "                 it is present, else MPEG-4 part 2; the codec used is reported\n"
#else
               "  --in INPUT     a PNG or JPEG picture, or a numbered sequence as a pattern such\n"
               "                 as clip/frame_%%04d.png (from 0 or 1). This Windows build reads\n"
               "                 and writes pictures and numbered sequences only, no video\n"
               "                 files (the Linux build does)\n"
               "  --out OUTPUT   a PNG; with more than one frame FILE_0000.png and so on\n"
#endif
               "  --size WxH     output size (default: the input's)\n"
               "  --frames N     number of frames to render (default 1, or the clip's length;\n"
               "                 a shorter clip loops)\n"
               "  --fps F        frame rate of a sequence or picture (default 30); a video\n"
               "                 file's own rate unless given\n"
               "  --warmup N     frames of the first picture drawn before the first one\n"
               "                 written, while the person mask arrives (default 30); always\n"
               "                 paced in real time\n"
               "  --bpm B        tempo sent as beat info (default 120)\n"
               "  --fast         hand frames over as fast as they render instead of at the\n"
               "                 clip's rate: the person mask then trails the performer by\n"
               "                 more frames, and by a number that depends on the machine\n"
               "  --quiet        no progress and no notes, only errors and the files written\n"
               "  Name=Value     a parameter by name, set to a number or an option's name,\n"
               "                 e.g. \"Inks=Teal + Pink\" \"Paper=Kraft\" \"Offset=0.7\"\n",
               kPluginFile);
}

int fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "preview-host: %s\n", message.c_str());
  return code;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool parseInt(const std::string& s, int32_t lo, int32_t hi, int32_t* out) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != 0 || v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool parseDouble(const std::string& s, double lo, double hi, double* out) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != 0 || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// One option that takes a value; false with a message.
bool parseValueOption(const std::string& a, const std::string& v, Options* o, std::string* error) {
  if (a == "--plugin") {
    o->plugin = v;
  } else if (a == "--in") {
    o->in = v;
  } else if (a == "--out") {
    o->out = v;
  } else if (a == "--size") {
    const size_t x = v.find('x');
    if (x == std::string::npos || !parseInt(v.substr(0, x), 1, 16384, &o->width) ||
        !parseInt(v.substr(x + 1), 1, 16384, &o->height)) {
      *error = "--size wants WxH with sizes from 1 to 16384, not '" + v + "'";
      return false;
    }
  } else if (a == "--frames") {
    if (!parseInt(v, 1, 100000, &o->frames)) {
      *error = "--frames wants a number from 1 to 100000, not '" + v + "'";
      return false;
    }
    o->framesGiven = true;
  } else if (a == "--warmup") {
    if (!parseInt(v, 0, 100000, &o->warmup)) {
      *error = "--warmup wants a number from 0 to 100000, not '" + v + "'";
      return false;
    }
  } else if (a == "--fps") {
    if (!parseDouble(v, 1.0, 1000.0, &o->fps)) {
      *error = "--fps wants a number from 1 to 1000, not '" + v + "'";
      return false;
    }
    o->fpsGiven = true;
  } else {  // --bpm
    double bpm = 0.0;
    if (!parseDouble(v, 1.0, 999.0, &bpm)) {
      *error = "--bpm wants a number from 1 to 999, not '" + v + "'";
      return false;
    }
    o->bpm = static_cast<float>(bpm);
  }
  return true;
}

// False with a message.
bool parseOptions(int argc, char** argv, Options* o, std::string* error) {
  o->plugin = directoryOf(argv[0]) + "/" + kPluginFile;
  static const char* const kValueOptions[] = {"--plugin", "--in",  "--out", "--size",
                                              "--frames", "--warmup", "--fps", "--bpm"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool takesValue = std::find(std::begin(kValueOptions), std::end(kValueOptions), a) !=
                            std::end(kValueOptions);
    if (takesValue) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      if (!parseValueOption(a, argv[++i], o, error)) return false;
    } else if (a == "--list") {
      o->list = true;
    } else if (a == "--fast") {
      o->fast = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (a.size() > 1 && a[0] == '-' && a.find('=') == std::string::npos) {
      *error = "unknown option " + a;
      return false;
    } else if (a.find('=') != std::string::npos) {
      o->assignments.push_back(a);
    } else {
      *error = "unexpected argument '" + a + "' (parameters are written Name=Value)";
      return false;
    }
  }
  if (!o->list && (o->in.empty() || o->out.empty())) {
    *error = "give --list, or --in and --out";
    return false;
  }
  return true;
}
void printLogLine(const char* line) { std::fprintf(stderr, "plugin: %s\n", line); }

std::string fixedField(const char* field, size_t size) {
  std::string s(field, size);
  return s.substr(0, s.find('\0'));
}

std::string numberText(float v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(v));
  return buffer;
}

void printList(const PluginHost& host, const std::vector<HostedParam>& params, FFInstanceID instance) {
  const ffgl::PluginInfo* info = host.info();
  const ffgl::PluginExtendedInfo* ext = host.extendedInfo();
  if (info) {
    std::printf("%s [%s]: FFGL %u.%u, %s, version %u.%u, inputs %u..%u\n",
                fixedField(info->name, sizeof info->name).c_str(),
                fixedField(info->uniqueId, sizeof info->uniqueId).c_str(), info->apiMajor, info->apiMinor,
                info->pluginType == ffgl::kTypeEffect ? "effect" : "not an effect", ext ? ext->pluginMajor : 0,
                ext ? ext->pluginMinor : 0, host.capability(ffgl::kCapMinInputFrames),
                host.capability(ffgl::kCapMaxInputFrames));
  }
  if (ext && ext->description) std::printf("  %s\n", ext->description);
  if (ext && ext->about) std::printf("  %s\n", ext->about);
  std::printf("\n%2s  %-13s %-9s %-8s %-7s %-9s %s\n", "#", "name", "type", "default", "range", "group",
              "value text");
  for (const HostedParam& p : params) {
    const std::string range = numberText(p.min) + ".." + numberText(p.max);
    std::printf("%2u  %-13s %-9s %-8s %-7s %-9s \"%s\"\n", p.index, p.name.c_str(), paramTypeName(p.type),
                numberText(p.defaultValue).c_str(), range.c_str(), ("\"" + p.group + "\"").c_str(),
                host.display(instance, p.index).c_str());
    for (const HostedParam::Element& e : p.elements) {
      std::printf("      %-4s \"%s\"\n", numberText(e.value).c_str(), e.name.c_str());
    }
  }
}

// The host's own GL objects: the input picture in a texture larger than the
// picture (the used size is smaller than the hardware size, as hosts hand it
// over), and the framebuffer the plugin draws into.
struct HostSurfaces {
  GLuint inputTexture = 0;
  GLuint outputTexture = 0;
  GLuint fbo = 0;
  ffgl::TextureInfo input{};
  std::vector<uint8_t> padded;

  // `name` is the picture's file, for the message when the GL cannot hold it.
  bool create(const Image& picture, const std::string& name, int32_t outWidth, int32_t outHeight,
              std::string* error) {
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    if (picture.width > maxSize || picture.height > maxSize) {
      *error = name + ": " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
               " is larger than this GL's largest texture (" + std::to_string(maxSize) + ")";
      return false;
    }
    if (outWidth > maxSize || outHeight > maxSize) {
      *error = "--size " + std::to_string(outWidth) + "x" + std::to_string(outHeight) +
               " is larger than this GL's largest texture (" + std::to_string(maxSize) + ")";
      return false;
    }
    // Larger than the picture, as hosts' textures often are, as far as the GL allows.
    const int32_t hwWidth = std::min((picture.width / 128 + 1) * 128, static_cast<int32_t>(maxSize));
    const int32_t hwHeight = std::min((picture.height / 128 + 1) * 128, static_cast<int32_t>(maxSize));
    input = {static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height),
             static_cast<uint32_t>(hwWidth), static_cast<uint32_t>(hwHeight), 0};
    glGenTextures(1, &inputTexture);
    input.Handle = inputTexture;
    upload(picture);
    glBindTexture(GL_TEXTURE_2D, inputTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

    glGenTextures(1, &outputTexture);
    glBindTexture(GL_TEXTURE_2D, outputTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, outWidth, outHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, outputTexture, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
      *error = "cannot create the host's textures and framebuffer";
      return false;
    }
    return true;
  }

  // Puts a picture of the input's used size into the input texture: rows
  // bottom-up as GL reads them, colours premultiplied as FFGL hosts hand them
  // to effects, and the padding repeating the picture's edge (linear filtering
  // at the used border reaches half a texel into it).
  void upload(const Image& picture) {
    const int32_t w = static_cast<int32_t>(input.Width), h = static_cast<int32_t>(input.Height);
    const int32_t hwWidth = static_cast<int32_t>(input.HardwareWidth);
    const int32_t hwHeight = static_cast<int32_t>(input.HardwareHeight);
    padded.resize(static_cast<size_t>(hwWidth) * hwHeight * 4);
    for (int32_t y = 0; y < hwHeight; ++y) {
      const int32_t sy = h - 1 - std::min(y, h - 1);
      for (int32_t x = 0; x < hwWidth; ++x) {
        const uint8_t* src = &picture.rgba[(static_cast<size_t>(sy) * w + std::min(x, w - 1)) * 4];
        uint8_t* dst = &padded[(static_cast<size_t>(y) * hwWidth + x) * 4];
        if (src[3] == 255) {  // opaque, as video frames are: premultiplying changes nothing
          std::copy(src, src + 4, dst);
          continue;
        }
        for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * src[3] + 127) / 255);
        dst[3] = src[3];
      }
    }
    glBindTexture(GL_TEXTURE_2D, inputTexture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, hwWidth, hwHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, padded.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  bool read(int32_t width, int32_t height, Image* out) const {
    out->width = width;
    out->height = height;
    out->rgba.assign(static_cast<size_t>(width) * height * 4, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out->rgba.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    flipRows(out);
    return glGetError() == GL_NO_ERROR;
  }

  void release() {
    if (fbo) glDeleteFramebuffers(1, &fbo);
    if (outputTexture) glDeleteTextures(1, &outputTexture);
    if (inputTexture) glDeleteTextures(1, &inputTexture);
    fbo = outputTexture = inputTexture = 0;
  }
};

// The input: one picture, or a numbered sequence named by a pattern with one number
// field ("%d", "%04d"). The pattern is parsed here, never handed to printf.
struct InputClip {
  std::string prefix;
  std::string suffix;
  int digits = 0;  // zero-padded width of the number
  bool sequence = false;
  int32_t first = 0;
  int32_t count = 1;

  std::string name(int32_t k) const {
    if (!sequence) return prefix;
    std::string number = std::to_string(first + k);
    if (static_cast<int>(number.size()) < digits) number.insert(0, digits - number.size(), '0');
    return prefix + number + suffix;
  }

  bool open(const std::string& path, std::string* error) {
    const size_t percent = path.find('%');
    if (percent == std::string::npos) {
      prefix = path;
      return true;
    }
    size_t end = percent + 1;
    while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
    if (end >= path.size() || path[end] != 'd' || end - percent - 1 > 2 ||
        path.find('%', end) != std::string::npos) {
      *error = "--in: a sequence is named with one number field such as %04d, not '" + path + "'";
      return false;
    }
    sequence = true;
    prefix = path.substr(0, percent);
    suffix = path.substr(end + 1);
    digits = end > percent + 1 ? std::stoi(path.substr(percent + 1, end - percent - 1)) : 0;
    std::error_code ec;
    first = 0;
    if (!std::filesystem::exists(name(0), ec)) first = 1;
    count = 0;
    while (count < 100000 && std::filesystem::exists(name(count), ec)) ++count;
    if (count == 0) {
      first = 0;
      *error = "cannot read " + path + ": neither " + name(0) + " nor the frame numbered 1 exists";
      return false;
    }
    return true;
  }
};

std::string frameFileName(const std::string& out, int32_t frame, int32_t frames) {
  if (frames <= 1) return out;
  const size_t slash = out.find_last_of("/\\");
  size_t dot = out.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = out.size();
  char number[16];
  std::snprintf(number, sizeof number, "_%04d", frame);
  return out.substr(0, dot) + number + out.substr(dot);
}

// What the frames come from: one picture, a numbered sequence, or a video file,
// read frame by frame as the render asks for them.
struct Input {
  InputClip clip;
#if QEV_HAVE_VIDEO
  std::unique_ptr<VideoReader> video;
  int32_t nextVideoFrame = 0;  // the reader's position
#endif
  Image picture;      // the clip frame in hand
  int32_t shown = -1;  // its index
  int32_t count = 1;   // frames in the clip
  int32_t fpsNum = 30000, fpsDen = 1000;
  bool isVideo = false;

  double fps() const { return static_cast<double>(fpsNum) / fpsDen; }

  bool open(const Options& o, std::string* error) {
    fpsNum = static_cast<int32_t>(std::lround(o.fps * 1000.0));
    fpsDen = 1000;
    if (isVideoPath(o.in)) {
#if QEV_HAVE_VIDEO
      isVideo = true;
      return openVideo(o, error);
#else
      *error = o.in + ": not a PNG or JPEG picture; this Windows build reads pictures and numbered sequences "
               "only, not video files";
      return false;
#endif
    }
    if (!clip.open(o.in, error)) return false;
    count = clip.count;
    return load(0, error);
  }

  // Makes clip frame k the picture in hand; frames of a sequence must share the
  // first one's size.
  bool load(int32_t k, std::string* error) {
    if (k == shown) return true;
    const int32_t width = picture.width, height = picture.height;
    bool ok = false;
#if QEV_HAVE_VIDEO
    if (isVideo) ok = readVideoFrame(k, error);
#endif
    if (!isVideo) {
      ok = loadImage(clip.name(k), &picture, error);
      if (!ok) *error = "cannot read " + *error;
    }
    if (!ok) return false;
    if (shown >= 0 && (picture.width != width || picture.height != height)) {
      *error = name(k) + " is " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
               (isVideo ? ", not the size of the video's first frame" : ", not the size of the sequence's first picture");
      return false;
    }
    shown = k;
    return true;
  }

  std::string name(int32_t k) const { return isVideo ? "frame " + std::to_string(k) + " of " + clip.prefix : clip.name(k); }

#if QEV_HAVE_VIDEO
  bool openVideo(const Options& o, std::string* error) {
    clip.prefix = o.in;
    video.reset(new VideoReader);
    if (!video->open(o.in, error)) {
      *error = "cannot read " + *error;
      return false;
    }
    const VideoInfo& info = video->info();
    count = static_cast<int32_t>(std::min<int64_t>(info.frames, 100000));
    if (!o.fpsGiven) {
      fpsNum = info.fpsNum;
      fpsDen = info.fpsDen;
    }
    if (!o.quiet) {
      std::fprintf(stderr, "preview-host: %s: %dx%d, %d frames at %.3g fps, %s%s\n", o.in.c_str(), info.width,
                   info.height, count, info.fps(), info.codec.c_str(),
                   info.rotation ? (", turned " + std::to_string(info.rotation) + " degrees").c_str() : "");
    }
    return load(0, error);
  }

  // Video frames come in order; a clip that loops starts the file again.
  bool readVideoFrame(int32_t k, std::string* error) {
    if (k < nextVideoFrame) {
      video.reset(new VideoReader);
      if (!video->open(clip.prefix, error)) return false;
      nextVideoFrame = 0;
    }
    for (; nextVideoFrame <= k; ++nextVideoFrame) {
      if (video->read(&picture, error)) continue;
      if (error->empty()) {
        *error = clip.prefix + ": ends after " + std::to_string(nextVideoFrame) + " frames, not the " +
                 std::to_string(count) + " its header states (truncated?)";
      }
      *error = "cannot read " + *error;
      return false;
    }
    return true;
  }
#endif
};

// Progress of a render on stderr: one updating line on a terminal, a plain line
// every few seconds otherwise, nothing when quiet. The last line says how it went.
// A render below the clip's rate (a software GL renders 720p at about 12 fps)
// hands frames to the plugin later than a live host would, so the mask trails by
// other numbers of frames than it would there. The rate is that of the hand-overs
// (warm-up frames included, the writes between them too): one note says so as
// soon as it shows, after some frames so that one slow frame does not count, and
// the last line again.
class Progress {
 public:
  Progress(bool quiet, int32_t total, double clipFps)
      : enabled_(!quiet), tty_(QEV_ISATTY(2) != 0), total_(total), clipFps_(clipFps) {}

  void start() { start_ = last_ = Clock::now(); }

  // A frame given to the plugin.
  void handedOver() {
    const Clock::time_point now = Clock::now();
    if (handed_++ == 0) firstHanded_ = now;
    lastHanded_ = now;
    if (!enabled_ || noted_ || handed_ < kFramesBeforeNote || !belowClip()) return;
    noted_ = true;
    if (tty_ && showing_) std::fprintf(stderr, "\r%*s\r", 72, "");
    std::fprintf(stderr, "preview-host: note: rendering at %.1f fps, below the clip's %g fps: the mask's timing "
                 "differs from a live host's\n", handOverRate(), clipFps_);
    showing_ = false;
  }

  void update(int32_t done) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    const double sinceLast = std::chrono::duration<double>(now - last_).count();
    if (done < total_ && sinceLast < (tty_ ? 0.2 : 5.0)) return;
    if (done >= total_) return;  // the finishing line says it
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double fps = elapsed > 0.0 ? done / elapsed : 0.0;
    const double left = fps > 0.0 ? (total_ - done) / fps : 0.0;
    const int leftSeconds = static_cast<int>(std::lround(left));
    std::fprintf(stderr, "%spreview-host: %d/%d frames, %.1f fps, %d:%02d left%s", tty_ ? "\r" : "", done, total_,
                 fps, leftSeconds / 60, leftSeconds % 60, tty_ ? "   " : "\n");
    std::fflush(stderr);
    showing_ = tty_;
  }

  // Lists a finished file on stdout, first clearing a progress line that the
  // terminal shows on the same screen line.
  void fileWritten(const std::string& name) {
    if (enabled_ && tty_ && showing_) {
      std::fprintf(stderr, "\r%*s\r", 72, "");
      std::fflush(stderr);
      showing_ = false;
    }
    std::printf("%s\n", name.c_str());
    std::fflush(stdout);
  }

  void finish(int32_t done) {
    if (!enabled_) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fps = elapsed > 0.0 ? done / elapsed : 0.0;
    char below[128] = "";
    if (belowClip()) {
      std::snprintf(below, sizeof below, ", below the clip's %g fps: the mask's timing differs from a live host's",
                    clipFps_);
    }
    std::fprintf(stderr, "%spreview-host: %d/%d frames in %.1f s, %.1f fps%s%s\n", tty_ ? "\r" : "", done, total_,
                 elapsed, fps, below, tty_ ? "            " : "");
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int32_t kFramesBeforeNote = 10;

  double handOverRate() const {
    const double span = std::chrono::duration<double>(lastHanded_ - firstHanded_).count();
    return handed_ > 1 && span > 0.0 ? (handed_ - 1) / span : 0.0;
  }
  // Timer jitter aside, a render that keeps up hands frame f over at f / fps.
  bool belowClip() const { return handed_ > 1 && handOverRate() < 0.98 * clipFps_; }

  bool enabled_;
  bool tty_;
  int32_t total_;
  double clipFps_;
  bool noted_ = false;
  int32_t handed_ = 0;
  bool showing_ = false;  // a progress line is on the terminal
  Clock::time_point start_, last_, firstHanded_, lastHanded_;
};

// Where the frames go: one PNG, numbered PNGs, or a video file. Every file is
// written under a temporary name and renamed once complete.
struct Output {
  std::string path;
  int32_t frames = 1;
#if QEV_HAVE_VIDEO
  std::unique_ptr<VideoWriter> video;
#endif

  bool open(const Options& o, int32_t frameCount, int32_t width, int32_t height, const Input& input,
            std::string* error) {
    path = o.out;
    frames = frameCount;
    // The output's folder is made when missing; failing that, saving says why.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
    if (!isVideoPath(path)) return true;
#if QEV_HAVE_VIDEO
    video.reset(new VideoWriter);
    if (!video->open(path, width, height, input.fpsNum, input.fpsDen, error)) {
      *error = "cannot write " + *error;
      return false;
    }
    if (!o.quiet) {
      std::fprintf(stderr, "preview-host: writing %s: %dx%d at %.3g fps, codec %s\n", path.c_str(), width, height,
                   input.fps(), video->codecName().c_str());
    }
    return true;
#else
    (void)width, (void)height, (void)input;
    *error = path + ": this Windows build writes PNG pictures only, not video files";
    return false;
#endif
  }

  bool write(int32_t index, const Image& frame, Progress* progress, std::string* error) {
#if QEV_HAVE_VIDEO
    if (video) {
      if (video->write(frame, error)) return true;
      *error = "cannot write " + *error;
      return false;
    }
#endif
    const std::string name = frameFileName(path, index, frames);
    if (!savePng(name, frame, error)) {
      *error = "cannot write " + *error;
      return false;
    }
    progress->fileWritten(name);
    return true;
  }

  bool finish(Progress* progress, std::string* error) {
#if QEV_HAVE_VIDEO
    if (video) {
      if (!video->finish(error)) {
        *error = "cannot write " + *error;
        return false;
      }
      progress->fileWritten(path);
    }
#endif
    (void)progress, (void)error;
    return true;
  }
};

struct Assignment {
  uint32_t index;
  float value;
};

// Initialises the plugin as a host does and reads its parameters; turns the
// Name=Value arguments into parameter indices. 0, or the exit status.
int loadPlugin(const Options& o, const PluginHost& host, std::vector<HostedParam>* params,
               std::vector<Assignment>* assignments) {
  if (!host.initialise()) return fail("the plugin refused to initialise");
  const ffgl::PluginInfo* info = host.info();
  if (!info || info->apiMajor != 2) return fail(o.plugin + " is not an FFGL 2 plugin");
  *params = host.parameters();
  for (const std::string& text : o.assignments) {
    Assignment a{0, 0.0f};
    std::string error;
    if (!parseAssignment(*params, text, &a.index, &a.value, &error)) return fail(error, 2);
    assignments->push_back(a);
  }
  return 0;
}

// 0, or the exit status.
int createContext(const Options& o, HeadlessGL* gl) {
#if !defined(_WIN32)
  // Behave like a host that has exactly OpenGL 4.1 / GLSL 4.10 (Mesa would
  // otherwise answer with its newest version); a value already set wins.
  setenv("MESA_GL_VERSION_OVERRIDE", "4.1", 0);
  setenv("MESA_GLSL_VERSION_OVERRIDE", "410", 0);
#endif
  std::string error;
  if (!gl->create(&error)) return fail("cannot create the GL context: " + error);
  if (!o.quiet) std::fprintf(stderr, "preview-host: %s\n", HeadlessGL::describe().c_str());
  return 0;
}

int listParameters(const Options& o, const PluginHost& host, const std::vector<HostedParam>& params) {
  HeadlessGL gl;
  if (int status = createContext(o, &gl)) return status;
  FFInstanceID instance = host.instantiate(ffgl::Viewport{0, 0, 64, 64});
  int status = 0;
  if (instance) {
    printList(host, params, instance);
    host.deinstantiate(instance);
  } else {
    status = fail("the plugin failed to instantiate on the GL context");
  }
  gl.destroy();
  return status;
}

// The instance sized for the output, with the parameters of the command line.
int prepareInstance(const Options& o, const PluginHost& host, FFInstanceID instance, const ffgl::Viewport& viewport,
                    const std::vector<HostedParam>& params, const std::vector<Assignment>& assignments) {
  if (!host.resize(instance, viewport)) return fail("the plugin refused the resize");
  for (const Assignment& a : assignments) {
    if (!host.setParameter(instance, a.index, a.value)) {
      return fail("the plugin refused the value of '" + params[a.index].name + "'");
    }
  }
  for (const Assignment& a : assignments) {
    if (!o.quiet) {
      std::fprintf(stderr, "preview-host: %s = %s\n", params[a.index].name.c_str(),
                   host.display(instance, a.index).c_str());
    }
  }
  return 0;
}

// One render from the opened input to the opened output.
struct Render {
  const Options& o;
  const PluginHost& host;
  FFInstanceID instance;
  HostSurfaces& surfaces;
  Input& input;
  Output& output;
  int32_t frames;  // written after the warm-up
  int32_t width, height;

  // Clip time of draw f; live runs hand each frame over at that time after the
  // start, --fast only the warm-up frames (they exist for the mask to arrive).
  double pace(int32_t f, std::chrono::steady_clock::time_point start) const {
    const double t = f / input.fps();
    if (!o.fast || f < o.warmup) std::this_thread::sleep_until(start + std::chrono::duration<double>(t));
    return t;
  }

  bool draw(int32_t f, double t) const {
    host.setTime(instance, t);
    const double beats = t * o.bpm / 60.0;
    host.setBeatInfo(instance, o.bpm, static_cast<float>(std::fmod(beats / 4.0, 1.0)));
    if (host.process(instance, surfaces.input, surfaces.fbo)) return true;
    fail("the plugin did not draw frame " + std::to_string(f));
    return false;
  }

  int run() {
    Progress progress(o.quiet, frames, input.fps());
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    Image frame;
    for (int32_t f = 0; f < o.warmup + frames; ++f) {
      const int32_t k = f < o.warmup ? 0 : (f - o.warmup) % input.count;
      const int32_t before = input.shown;
      if (!input.load(k, &error)) return fail(error);
      if (input.shown != before) surfaces.upload(input.picture);
      if (f == o.warmup) progress.start();
      const double t = pace(f, start);
      progress.handedOver();
      if (!draw(f, t)) return 1;
      if (f < o.warmup) continue;
      if (!surfaces.read(width, height, &frame)) return fail("cannot read the frame back");
      if (!output.write(f - o.warmup, frame, &progress, &error)) return fail(error);
      progress.update(f - o.warmup + 1);
    }
    if (!output.finish(&progress, &error)) return fail(error);
    progress.finish(frames);
    return 0;
  }
};

int render(const Options& o, const PluginHost& host, const std::vector<HostedParam>& params,
           const std::vector<Assignment>& assignments) {
  Input input;
  std::string error;
  if (!input.open(o, &error)) return fail(error);
  const int32_t frames = input.count > 1 && !o.framesGiven ? input.count : o.frames;
  const int32_t width = o.width ? o.width : input.picture.width;
  const int32_t height = o.height ? o.height : input.picture.height;

  HeadlessGL gl;
  if (int status = createContext(o, &gl)) return status;
  // Instantiated at the picture's size, then resized to the output as a host does
  // when its composition size is known.
  const ffgl::Viewport first{0, 0, static_cast<uint32_t>(input.picture.width),
                             static_cast<uint32_t>(input.picture.height)};
  FFInstanceID instance = host.instantiate(first);
  if (!instance) {
    gl.destroy();
    return fail("the plugin failed to instantiate on the GL context");
  }
  HostSurfaces surfaces;
  Output output;
  int status = 0;
  const ffgl::Viewport viewport{0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  if (!surfaces.create(input.picture, input.name(0), width, height, &error)) {
    status = fail(error);
  } else if ((status = prepareInstance(o, host, instance, viewport, params, assignments)) == 0) {
    if (!output.open(o, frames, width, height, input, &error)) {
      status = fail(error);
    } else {
      status = Render{o, host, instance, surfaces, input, output, frames, width, height}.run();
    }
  }
  surfaces.release();
  host.deinstantiate(instance);
  gl.destroy();
  return status;
}

// Everything between loading the library and unloading it.
int run(const Options& o, const PluginLibrary& library) {
  PluginHost host(library.plugMain);
  std::vector<HostedParam> params;
  std::vector<Assignment> assignments;
  if (int status = loadPlugin(o, host, &params, &assignments)) return status;
  return o.list ? listParameters(o, host, params) : render(o, host, params, assignments);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
  }
  if (!parseOptions(argc, argv, &o, &error)) {
    fail(error);
    usage(stderr);
    return 2;
  }

  PluginLibrary library;
  if (!library.open(o.plugin, &error)) return fail("cannot load " + o.plugin + ": " + error);
  library.setLogCallback(printLogLine);
  const int status = run(o, library);
  // Also after a failure: as a host unloads, de-initialise before the library goes.
  PluginHost(library.plugMain).deinitialise();
  library.setLogCallback(nullptr);
  library.close();
  return status;
}
