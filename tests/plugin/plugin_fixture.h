// The plugin's test build loaded as a host loads it (PluginLibrary: only its
// exports), a PluginHost speaking to it, the host log captured, and the host-side
// GL objects the frame tests draw with.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "host/plugin_host.h"
#include "host/plugin_library.h"
#include "tests/plugin/test_seam.h"

// The host log as this process received it.
std::vector<std::string>& capturedLog();
int countLogLines(const std::string& line);

// A host framebuffer with a colour texture.
struct HostTarget {
  GLuint texture = 0;
  GLuint fbo = 0;
  int32_t width = 0;
  int32_t height = 0;

  void create(int32_t w, int32_t h);
  void release();
  std::vector<uint8_t> read() const;  // RGBA8, rows bottom-up
};

// An input texture of hardware size hwW x hwH whose used corner usedW x usedH
// holds `texel(x, y)` and whose padding is magenta.
struct HostInput {
  GLuint texture = 0;
  ffgl::TextureInfo info{};

  void create(int32_t usedW, int32_t usedH, int32_t hwW, int32_t hwH, GLenum filter);
  void release();
  static void texel(int32_t x, int32_t y, uint8_t out[4]);
};

class PluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A live GL instance with the given viewport; de-instantiated in TearDown.
  FFInstanceID instantiate(uint32_t width = 80, uint32_t height = 40);
  void forget(FFInstanceID instance);
  QevFrameProbe probe(FFInstanceID instance);
  void setClock(double seconds);
  bool process(FFInstanceID instance);  // the standard input into `target`
  bool setParam(FFInstanceID instance, uint32_t index, float value) {
    return host().setParameter(instance, index, value);
  }

  static const PluginHost& host();
  static QevTestSeamFn seam();

  HostTarget target;
  HostInput input;
  std::vector<FFInstanceID> live;
};

// Indices of the host's parameter list.
enum : uint32_t {
  kInks = 0,
  kOffset = 1,
  kOffsetAngle = 2,
  kInkDensity = 3,
  kGrain = 4,
  kPaper = 5,
  kScanlines = 6,
  kMix = 7,
  kPerson = 8,
  kEdgeSoft = 9,
  kParamCount = 10,
};
