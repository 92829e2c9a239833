// preview-host: loads the plugin library through its two exports, as an FFGL host
// does, and renders pictures through it on a headless GL 4.1 core context.
//
//   preview-host [--plugin FILE] --list
//   preview-host [--plugin FILE] --in PICTURE --out FILE.png [--size WxH]
//                [--frames N] [--fps F] [--warmup N] [--bpm B] [Name=Value ...]
//
// PICTURE is one PNG or JPEG, or a numbered sequence given as a pattern with one
// number field ("clip/frame_%04d.png", starting at 0 or 1), played frame by frame.
// With more than one frame the frames are written as FILE_0000.png, FILE_0001.png, ...
// The person mask comes from an analysis thread a few frames behind the picture,
// so written frames follow a second of warm-up frames unless --warmup says otherwise.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gl/gl_api.h"
#include "host/headless_gl.h"
#include "host/image_io.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"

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
  float bpm = 120.0f;
  std::vector<std::string> assignments;
};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: preview-host [--plugin FILE] --list\n"
               "       preview-host [--plugin FILE] --in PICTURE --out FILE.png [--size WxH]\n"
               "                    [--frames N] [--fps F] [--warmup N] [--bpm B] [Name=Value ...]\n"
               "  --plugin FILE  the plugin library (default: %s next to preview-host)\n"
               "  --list         the plugin's parameters as a host sees them\n"
               "  --in PICTURE   PNG or JPEG input picture, or a numbered sequence as a\n"
               "                 pattern such as clip/frame_%%04d.png (from 0 or 1)\n"
               "  --out FILE     PNG output; with --frames N > 1, FILE_0000.png and so on\n"
               "  --size WxH     output size (default: the picture's)\n"
               "  --frames N     number of frames to render (default 1, or the sequence's\n"
               "                 length; a shorter sequence loops)\n"
               "  --fps F        frame rate of the sequence (default 30)\n"
               "  --warmup N     frames drawn before the first one written, while the\n"
               "                 person mask arrives (default 30)\n"
               "  --bpm B        tempo sent as beat info (default 120)\n"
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

// False with a message; `exitCode` 0 after --help.
bool parseOptions(int argc, char** argv, Options* o, std::string* error) {
  o->plugin = directoryOf(argv[0]) + "/" + kPluginFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string* value) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      *value = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--list") {
      o->list = true;
    } else if (a == "--plugin") {
      if (!next(&o->plugin)) return false;
    } else if (a == "--in") {
      if (!next(&o->in)) return false;
    } else if (a == "--out") {
      if (!next(&o->out)) return false;
    } else if (a == "--size") {
      if (!next(&v)) return false;
      const size_t x = v.find('x');
      if (x == std::string::npos || !parseInt(v.substr(0, x), 1, 16384, &o->width) ||
          !parseInt(v.substr(x + 1), 1, 16384, &o->height)) {
        *error = "--size wants WxH with sizes from 1 to 16384, not '" + v + "'";
        return false;
      }
    } else if (a == "--frames") {
      if (!next(&v)) return false;
      if (!parseInt(v, 1, 100000, &o->frames)) {
        *error = "--frames wants a number from 1 to 100000, not '" + v + "'";
        return false;
      }
      o->framesGiven = true;
    } else if (a == "--warmup") {
      if (!next(&v)) return false;
      if (!parseInt(v, 0, 100000, &o->warmup)) {
        *error = "--warmup wants a number from 0 to 100000, not '" + v + "'";
        return false;
      }
    } else if (a == "--fps") {
      if (!next(&v)) return false;
      if (!parseDouble(v, 1.0, 1000.0, &o->fps)) {
        *error = "--fps wants a number from 1 to 1000, not '" + v + "'";
        return false;
      }
    } else if (a == "--bpm") {
      double bpm = 0.0;
      if (!next(&v)) return false;
      if (!parseDouble(v, 1.0, 999.0, &bpm)) {
        *error = "--bpm wants a number from 1 to 999, not '" + v + "'";
        return false;
      }
      o->bpm = static_cast<float>(bpm);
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

  bool create(const Image& picture, int32_t outWidth, int32_t outHeight, std::string* error) {
    // Strictly larger than the picture, as hosts' textures often are.
    const int32_t hwWidth = (picture.width / 128 + 1) * 128;
    const int32_t hwHeight = (picture.height / 128 + 1) * 128;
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

// Everything between loading the library and unloading it.
int run(const Options& o, const PluginLibrary& library) {
  PluginHost host(library.plugMain);
  if (!host.initialise()) return fail("the plugin refused to initialise");
  const ffgl::PluginInfo* info = host.info();
  if (!info || info->apiMajor != 2) return fail(o.plugin + " is not an FFGL 2 plugin");
  const std::vector<HostedParam> params = host.parameters();

  struct Assignment {
    uint32_t index;
    float value;
  };
  std::vector<Assignment> assignments;
  for (const std::string& text : o.assignments) {
    Assignment a{0, 0.0f};
    std::string error;
    if (!parseAssignment(params, text, &a.index, &a.value, &error)) return fail(error, 2);
    assignments.push_back(a);
  }

  Image picture;
  InputClip clip;
  int32_t frames = o.frames;
  if (!o.list) {
    std::string error;
    if (!clip.open(o.in, &error)) return fail(error);
    if (clip.sequence && !o.framesGiven) frames = clip.count;
    if (!loadImage(clip.name(0), &picture, &error)) return fail("cannot read " + clip.name(0) + ": " + error);
    // The output's folder is made when missing; failing that, saving says why.
    const std::filesystem::path folder = std::filesystem::path(o.out).parent_path();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  }
  const int32_t outWidth = o.list ? 64 : (o.width ? o.width : picture.width);
  const int32_t outHeight = o.list ? 64 : (o.height ? o.height : picture.height);

#if !defined(_WIN32)
  // Behave like a host that has exactly OpenGL 4.1 / GLSL 4.10 (Mesa would
  // otherwise answer with its newest version); a value already set wins.
  setenv("MESA_GL_VERSION_OVERRIDE", "4.1", 0);
  setenv("MESA_GLSL_VERSION_OVERRIDE", "410", 0);
#endif
  HeadlessGL gl;
  std::string error;
  if (!gl.create(&error)) return fail("cannot create the GL context: " + error);
  std::fprintf(stderr, "preview-host: %s\n", HeadlessGL::describe().c_str());

  // Instantiated at the picture's size, then resized to the output as a host does
  // when its composition size is known.
  const ffgl::Viewport first{0, 0, static_cast<uint32_t>(o.list ? 64 : picture.width),
                             static_cast<uint32_t>(o.list ? 64 : picture.height)};
  FFInstanceID instance = host.instantiate(first);
  if (!instance) return fail("the plugin failed to instantiate on the GL context");
  int status = 0;
  if (o.list) {
    printList(host, params, instance);
  } else {
    HostSurfaces surfaces;
    const ffgl::Viewport viewport{0, 0, static_cast<uint32_t>(outWidth), static_cast<uint32_t>(outHeight)};
    if (!surfaces.create(picture, outWidth, outHeight, &error)) {
      status = fail(error);
    } else if (!host.resize(instance, viewport)) {
      status = fail("the plugin refused the resize");
    }
    for (const Assignment& a : assignments) {
      if (status == 0 && !host.setParameter(instance, a.index, a.value)) {
        status = fail("the plugin refused the value of '" + params[a.index].name + "'");
      }
    }
    for (const Assignment& a : assignments) {
      if (status == 0) {
        std::fprintf(stderr, "preview-host: %s = %s\n", params[a.index].name.c_str(),
                     host.display(instance, a.index).c_str());
      }
    }
    // The plugin runs on its own clock: frames are paced in real time so that a
    // sequence shows the effect at the frame rate asked for.
    const auto start = std::chrono::steady_clock::now();
    int32_t shown = 0;  // the clip frame in the input texture
    for (int32_t f = 0; status == 0 && f < o.warmup + frames; ++f) {
      const int32_t k = f < o.warmup ? 0 : (f - o.warmup) % clip.count;
      if (k != shown) {
        const std::string name = clip.name(k);
        if (!loadImage(name, &picture, &error)) {
          status = fail("cannot read " + name + ": " + error);
          break;
        }
        if (picture.width != static_cast<int32_t>(surfaces.input.Width) ||
            picture.height != static_cast<int32_t>(surfaces.input.Height)) {
          status = fail(name + " is " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                        ", not the size of the sequence's first picture");
          break;
        }
        surfaces.upload(picture);
        shown = k;
      }
      const double t = f / o.fps;
      std::this_thread::sleep_until(start + std::chrono::duration<double>(t));
      const double beats = t * o.bpm / 60.0;
      host.setTime(instance, t);
      host.setBeatInfo(instance, o.bpm, static_cast<float>(std::fmod(beats / 4.0, 1.0)));
      if (!host.process(instance, surfaces.input, surfaces.fbo)) {
        status = fail("the plugin did not draw frame " + std::to_string(f));
        break;
      }
      if (f < o.warmup) continue;
      Image frame;
      const std::string name = frameFileName(o.out, f - o.warmup, frames);
      if (!surfaces.read(outWidth, outHeight, &frame)) {
        status = fail("cannot read the frame back");
      } else if (!savePng(name, frame, &error)) {
        status = fail("cannot write " + name + ": " + error);
      } else {
        std::printf("%s\n", name.c_str());
      }
    }
    surfaces.release();
  }
  host.deinstantiate(instance);
  gl.destroy();
  return status;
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
