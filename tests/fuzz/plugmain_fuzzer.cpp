// The plugin library as a hostile host meets it: plugMain call sequences decoded
// from the fuzz input, on the real headless GL 4.1 context. Instances are created,
// fed parameters, tempo, resizes and frames (well-formed and broken records), queried
// and de-instantiated in any order, also through stale ids; whatever the input,
// every instance still alive at its end is de-instantiated, so each input starts
// from a library without instances. The test build is loaded through its exports
// (the seam only pins the plugin clock, so runs repeat exactly).
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ffgl/ffgl_abi.h"
#include "gl/gl_api.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"
#include "tests/fuzz/fuzz_gl_context.h"
#include "tests/plugin/test_seam.h"

using namespace ffgl;

namespace {

constexpr int kSlots = 3;         // instances alive at once
constexpr size_t kMaxCalls = 40;  // calls per input
constexpr int32_t kMaxSide = 64;  // viewports and host textures stay small
// De-instantiating waits for the instance's analysis worker to finish the network
// run it is in (about 1.5 s under ASan), so instances per input are few, and most
// start without analysis (see the instantiate call).
constexpr int kMaxInstances = 4;

PluginLibrary* gLibrary = nullptr;
PluginHost* gHost = nullptr;
QevTestSeamFn gSeam = nullptr;

// Host-side GL objects, made once: input textures of several shapes, two target
// framebuffers, and names that are no 2D texture at all.
struct HostObjects {
  GLuint good[3] = {};  // 2D RGBA8 textures: 32x16 in 64x32, 64x64, 1x1
  uint32_t goodSize[3][2] = {{64, 32}, {64, 64}, {1, 1}};
  GLuint volume = 0;    // a 3D texture
  GLuint deleted = 0;   // a name deleted again
  GLuint fbo[2] = {};   // 64x64 and 7x5 colour targets
  GLuint fboTexture[2] = {};
} gObjects;

// QEV_FUZZ_TRACE=1 prints every call, for reading a failing input.
const bool kTrace = [] {
  const char* v = std::getenv("QEV_FUZZ_TRACE");
  return v && v[0] == '1';
}();

double traceMs() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void trace(const char* what, int slot, uint32_t result) {
  if (kTrace) std::fprintf(stderr, "%9.1f ms  %-12s slot %d -> 0x%x\n", traceMs(), what, slot, result);
}

void logLine(const char* line) {
  // Every line must be a readable, bounded C string.
  if (std::strlen(line) > 2047) std::abort();
}

GLuint makeTexture(int32_t w, int32_t h) {
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

void makeHostObjects() {
  for (int i = 0; i < 3; ++i)
    gObjects.good[i] = makeTexture(static_cast<int32_t>(gObjects.goodSize[i][0]),
                                   static_cast<int32_t>(gObjects.goodSize[i][1]));
  glGenTextures(1, &gObjects.volume);
  glBindTexture(GL_TEXTURE_3D, gObjects.volume);
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 4, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_3D, 0);
  glGenTextures(1, &gObjects.deleted);
  glDeleteTextures(1, &gObjects.deleted);
  const int32_t sizes[2][2] = {{64, 64}, {7, 5}};
  for (int i = 0; i < 2; ++i) {
    gObjects.fboTexture[i] = makeTexture(sizes[i][0], sizes[i][1]);
    glGenFramebuffers(1, &gObjects.fbo[i]);
    glBindFramebuffer(GL_FRAMEBUFFER, gObjects.fbo[i]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gObjects.fboTexture[i], 0);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  while (glGetError() != GL_NO_ERROR) {
  }
}

// What hosts rely on after a drawn frame: no program, unit 0 active and nothing
// bound on it, blending and scissor off, all channels writable, their framebuffer bound.
void checkStateAfterFrame(uint32_t hostFbo) {
  GLint program = -1, active = 0, texture = -1, fbo = -1, vao = -1;
  GLboolean mask[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
  glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  if (program != 0 || active != GL_TEXTURE0 || texture != 0 || vao != 0 || fbo != static_cast<GLint>(hostFbo) ||
      glIsEnabled(GL_BLEND) || glIsEnabled(GL_SCISSOR_TEST) || !mask[0] || !mask[1] || !mask[2] || !mask[3]) {
    std::fprintf(stderr, "GL state after a drawn frame: program %d, unit 0x%x, texture %d, vao %d, fbo %d (host %u)\n",
                 program, active, texture, vao, fbo, hostFbo);
    std::abort();
  }
}

// Floats a host may send: the ordinary, the borders and the absurd.
float pickFloat(FuzzedDataProvider& in) {
  static const float kValues[] = {0.0f, 1.0f, 0.5f, 0.002f, 0.0021f, 3.0f, 2.6f, -1.0f, 1e30f, -0.0f,
                                  std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::denorm_min()};
  if (in.ConsumeBool()) return in.PickValueInArray(kValues);
  const uint32_t bits = in.ConsumeIntegral<uint32_t>();
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t pickSide(FuzzedDataProvider& in) {
  // Mostly usable sizes, sometimes 0 or huge.
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return 0;
    case 1: return in.ConsumeBool() ? 0xFFFFFFFFu : 0x80000000u;
    default: return in.ConsumeIntegralInRange<uint32_t>(1, kMaxSide);
  }
}

uint32_t pickTexture(FuzzedDataProvider& in, uint32_t* hwW, uint32_t* hwH) {
  const int k = in.ConsumeIntegralInRange<int>(0, 6);
  if (k < 3) {
    *hwW = gObjects.goodSize[k][0];
    *hwH = gObjects.goodSize[k][1];
    return gObjects.good[k];
  }
  *hwW = *hwH = 16;
  switch (k) {
    case 3: return gObjects.volume;
    case 4: return gObjects.deleted;
    case 5: return 0;
    default: return in.ConsumeIntegral<uint32_t>();  // never created
  }
}

uint32_t pickFbo(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return 0;
    case 1: return gObjects.fbo[1];
    case 2: return in.ConsumeIntegral<uint32_t>();  // unknown
    default: return gObjects.fbo[0];
  }
}

// One process-OpenGL call: a good record, or one broken in one of the ways hosts break them.
void processFrame(FuzzedDataProvider& in, FFInstanceID id) {
  uint32_t hwW = 0, hwH = 0;
  TextureInfo tex{};
  tex.Handle = pickTexture(in, &hwW, &hwH);
  tex.HardwareWidth = hwW;
  tex.HardwareHeight = hwH;
  tex.Width = in.ConsumeIntegralInRange<uint32_t>(1, hwW);
  tex.Height = in.ConsumeIntegralInRange<uint32_t>(1, hwH);
  TextureInfo* inputs[2] = {&tex, &tex};
  // Storage for a misaligned copy of the records.
  alignas(8) unsigned char raw[sizeof(TextureInfo) + sizeof(ProcessOpenGLStruct) + 16] = {};
  ProcessOpenGLStruct frame{1, inputs, pickFbo(in)};
  const void* record = &frame;
  switch (in.ConsumeIntegralInRange<int>(0, 12)) {
    case 0: record = nullptr; break;
    case 1: frame.numInputTextures = 0; break;
    case 2: frame.inputTextures = nullptr; break;
    case 3: inputs[0] = nullptr; break;
    case 4: frame.numInputTextures = in.ConsumeBool() ? 2 : 0xFFFFFFFFu; break;
    case 5:  // sizes a host should never send
      tex.Width = pickSide(in);
      tex.Height = pickSide(in);
      tex.HardwareWidth = pickSide(in);
      tex.HardwareHeight = pickSide(in);
      break;
    case 6:  // the record itself at an odd address
      std::memcpy(raw + 1, &frame, sizeof frame);
      record = raw + 1;
      break;
    case 7: record = reinterpret_cast<const void*>(uintptr_t{in.ConsumeIntegralInRange<uint32_t>(1, 65535)}); break;
    default: break;  // well-formed
  }
  const uint32_t r = gHost->callPointer(kProcessOpenGL, record, id);
  if (r == kSuccess && (frame.HostFBO == 0 || frame.HostFBO == gObjects.fbo[0] || frame.HostFBO == gObjects.fbo[1]))
    checkStateAfterFrame(frame.HostFBO);
  if (kTrace) {
    const char* kind = record != &frame ? "odd pointer"
                       : frame.numInputTextures == 1 && frame.inputTextures && inputs[0] ? "good"
                                                                                          : "broken";
    std::fprintf(stderr, "%9.1f ms  frame        tex %u %ux%u of %ux%u fbo %u record %s -> 0x%x\n", traceMs(),
                 tex.Handle, tex.Width, tex.Height, tex.HardwareWidth, tex.HardwareHeight, frame.HostFBO, kind, r);
  }
}

void setParameter(FuzzedDataProvider& in, FFInstanceID id) {
  SetParameterStruct set{};
  set.index = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 11) : in.ConsumeIntegral<uint32_t>();
  set.value = mixedFloat(pickFloat(in));
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    gHost->callPointer(kSetParameter, nullptr, id);
    return;
  }
  const uint32_t r = gHost->callPointer(kSetParameter, &set, id);
  if (kTrace) {
    float f;
    std::memcpy(&f, &set.value.UIntValue, sizeof f);
    std::fprintf(stderr, "%9.1f ms  set param    %u = %g -> 0x%x\n", traceMs(), set.index, double(f), r);
  }
}

// Queries answered globally or per instance; results are read as a host reads them.
void query(FuzzedDataProvider& in, FFInstanceID id) {
  const uint32_t index = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 11) : in.ConsumeIntegral<uint32_t>();
  switch (in.ConsumeIntegralInRange<int>(0, 11)) {
    case 0: {
      FFMixed r = gHost->call(kGetParameterDisplay, mixedUInt(index), id);
      if (r.UIntValue != kFailure && plausiblePointer(r.PointerValue)) logLine(static_cast<const char*>(r.PointerValue));
      break;
    }
    case 1: {
      FFMixed r = gHost->call(kGetParameterName, mixedUInt(index), nullptr);
      if (r.PointerValue && plausiblePointer(r.PointerValue)) logLine(static_cast<const char*>(r.PointerValue));
      break;
    }
    case 2: gHost->call(kGetParameter, mixedUInt(index), id); break;
    case 3: gHost->call(kGetParameterDefault, mixedUInt(index), nullptr); break;
    case 4: gHost->call(kGetParameterType, mixedUInt(index), nullptr); break;
    case 5: gHost->call(kGetNumParameterElements, mixedUInt(index), nullptr); break;
    case 6: {
      ElementQuery q{index, in.ConsumeIntegralInRange<uint32_t>(0, 6)};
      FFMixed r = gHost->call(kGetParameterElementName, mixedPointer(&q), nullptr);
      if (r.PointerValue && plausiblePointer(r.PointerValue)) logLine(static_cast<const char*>(r.PointerValue));
      gHost->call(kGetParameterElementValue, mixedPointer(&q), nullptr);
      break;
    }
    case 7: {
      SetElementValue s{index, in.ConsumeIntegralInRange<uint32_t>(0, 6), mixedFloat(pickFloat(in))};
      gHost->callPointer(kSetParameterElementValue, &s, id);
      break;
    }
    case 8: {
      char buffer[64];
      std::memset(buffer, 'x', sizeof buffer);
      GetParameterGroupStruct g{index, {buffer, in.ConsumeIntegralInRange<uint32_t>(0, sizeof buffer)}};
      if (in.ConsumeBool()) g.stringBuffer.address = nullptr;
      // Some hosts pass the bare index where the record belongs.
      if (in.ConsumeBool()) gHost->call(kGetParameterGroup, mixedUInt(index & 0xFFFF), nullptr);
      else gHost->callPointer(kGetParameterGroup, &g, nullptr);
      break;
    }
    case 9: {
      GetRangeStruct range{index, 0.0f, 0.0f};
      gHost->callPointer(kGetRange, in.ConsumeBool() ? &range : nullptr, nullptr);
      break;
    }
    case 10: {
      Thumbnail t{0, 0, nullptr};
      gHost->callPointer(kGetThumbnail, &t, nullptr);
      break;
    }
    // Any function code, with a value below 64 KiB: where the code takes a record,
    // that is a host passing a bare index, which the plugin must refuse. A wild
    // pointer is not passed: nothing can check one.
    default: gHost->call(in.ConsumeIntegralInRange<uint32_t>(0, 60), mixedUInt(index & 0xFFFF), id); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  createFuzzerGLContext();
  makeHostObjects();
  std::string error;
  gLibrary = new PluginLibrary();
  if (!gLibrary->open(QEV_TEST_PLUGIN, &error)) {
    std::fprintf(stderr, "cannot load %s: %s\n", QEV_TEST_PLUGIN, error.c_str());
    std::exit(1);
  }
  gLibrary->setLogCallback(logLine);
  gHost = new PluginHost(gLibrary->plugMain);
  gSeam = findTestSeam(QEV_TEST_PLUGIN);
  if (!gSeam) {
    std::fprintf(stderr, "%s has no test seam\n", QEV_TEST_PLUGIN);
    std::exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FFInstanceID live[kSlots] = {};
  FFInstanceID stale = nullptr;  // the last de-instantiated id
  double clock = 0.0;
  int instances = 0;
  gSeam(kQevTestSetClock, nullptr, &clock);
  gHost->initialise();

  for (size_t call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
    const int slot = in.ConsumeIntegralInRange<int>(0, kSlots - 1);
    FFInstanceID id = live[slot];
    // Now and then the call goes to a stale or null id instead.
    const int target = in.ConsumeIntegralInRange<int>(0, 15);
    if (target == 0) id = stale;
    if (target == 1) id = nullptr;
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
      case 0: {
        if (live[slot] || instances == kMaxInstances) break;
        ++instances;
        Viewport v{in.ConsumeIntegralInRange<uint32_t>(0, 8), in.ConsumeIntegralInRange<uint32_t>(0, 8), pickSide(in),
                   pickSide(in)};
        if (v.width > kMaxSide || v.height > kMaxSide) v.width = v.height = 0;
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
          gHost->callPointer(kInstantiateGL, nullptr);
        } else {
          live[slot] = gHost->instantiate(v);
          trace("instantiate", slot, live[slot] ? v.width << 16 | v.height : kFailure);
          // Three instances in four start without person analysis ("Whole Frame"), so
          // that most inputs stay fast; any later parameter call may switch it on.
          if (live[slot] && in.ConsumeIntegralInRange<int>(0, 3) != 0) gHost->setParameter(live[slot], 8, 3.0f);
        }
        break;
      }
      case 1:
        if (!id) break;
        trace("deinstantiate", slot, gHost->deinstantiate(id) ? kSuccess : kFailure);
        if (id == live[slot]) {
          stale = id;
          live[slot] = nullptr;
        }
        break;
      case 2: setParameter(in, id); break;
      case 3:
      case 4:
      case 5: processFrame(in, id); break;
      case 6: {
        Viewport v{0, 0, pickSide(in), pickSide(in)};
        if (v.width > kMaxSide || v.height > kMaxSide) v.width = v.height = 1;
        gHost->callPointer(kResize, in.ConsumeIntegralInRange<int>(0, 15) ? &v : nullptr, id);
        break;
      }
      case 7: {
        double t = in.ConsumeFloatingPoint<double>();
        gHost->callPointer(kSetTime, in.ConsumeBool() ? &t : nullptr, id);
        break;
      }
      case 8: {
        BeatInfo b{pickFloat(in), pickFloat(in)};
        gHost->callPointer(kSetBeatInfo, in.ConsumeBool() ? &b : nullptr, id);
        break;
      }
      case 9: query(in, id); break;
      case 10:  // the plugin clock moves on (or back)
        clock += in.ConsumeIntegralInRange<int>(-1, 90) / 60.0;
        gSeam(kQevTestSetClock, nullptr, &clock);
        if (kTrace) std::fprintf(stderr, "%9.1f ms  clock        %.4f s\n", traceMs(), clock);
        break;
      default:
        // Host quirks: de-initialise with instances alive, initialise again.
        if (in.ConsumeBool()) {
          gHost->deinitialise();
          trace("deinitialise", slot, kSuccess);
        }
        gHost->initialise();
        break;
    }
  }

  for (FFInstanceID& id : live) {
    if (id) gHost->deinstantiate(id);
    id = nullptr;
  }
  gHost->deinitialise();
  gSeam(kQevTestFreeClock, nullptr, nullptr);
  while (glGetError() != GL_NO_ERROR) {
  }
  return 0;
}
