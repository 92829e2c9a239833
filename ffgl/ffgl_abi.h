// The FFGL 2.x binary interface as hosts speak it: entry points, function codes,
// result codes and record layouts (64-bit). Shared by the plugin's host layer and
// by our preview host.
#pragma once
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define FFGL_EXPORT extern "C" __declspec(dllexport)
#else
#define FFGL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

union FFMixed {
  uint32_t UIntValue;
  void* PointerValue;
};
static_assert(sizeof(FFMixed) == 8, "FFMixed is 8 bytes on 64-bit hosts");

typedef void* FFInstanceID;
typedef uint32_t FFResult;
typedef FFMixed (*FFPlugMainFn)(uint32_t functionCode, FFMixed inputValue, FFInstanceID instanceID);
typedef void (*FFLogCallback)(const char* line);
typedef void (*FFSetLogCallbackFn)(FFLogCallback callback);

namespace ffgl {

constexpr uint32_t kSuccess = 0;
constexpr uint32_t kFailure = 0xFFFFFFFFu;
constexpr uint32_t kTrue = 1;
constexpr uint32_t kFalse = 0;

enum PluginType : uint32_t { kTypeEffect = 0, kTypeSource = 1, kTypeMixer = 2 };

enum ParamType : uint32_t {
  kParamBoolean = 0,
  kParamEvent = 1,
  kParamRed = 2,
  kParamGreen = 3,
  kParamBlue = 4,
  kParamXPos = 5,
  kParamYPos = 6,
  kParamStandard = 10,
  kParamOption = 11,
  kParamBuffer = 12,
  kParamInteger = 13,
  kParamFile = 14,
  kParamText = 100,
  kParamHue = 200,
  kParamSaturation = 201,
  kParamBrightness = 202,
  kParamAlpha = 203,
};

enum Capability : uint32_t {
  kCapSetTime = 5,
  kCapMinInputFrames = 10,
  kCapMaxInputFrames = 11,
  kCapTopLeftTextureOrientation = 16,
};

enum FunctionCode : uint32_t {
  kGetInfo = 0,
  kInitialise = 1,
  kDeinitialise = 2,
  kProcessFrame = 3,
  kGetNumParameters = 4,
  kGetParameterName = 5,
  kGetParameterDefault = 6,
  kGetParameterDisplay = 7,
  kSetParameter = 8,
  kGetParameter = 9,
  kGetPluginCaps = 10,
  kInstantiate = 11,
  kDeinstantiate = 12,
  kGetExtendedInfo = 13,
  kProcessFrameCopy = 14,
  kGetParameterType = 15,
  kGetInputStatus = 16,
  kProcessOpenGL = 17,
  kInstantiateGL = 18,
  kDeinstantiateGL = 19,
  kSetTime = 20,
  kConnect = 21,
  kDisconnect = 22,
  kResize = 23,
  kGetNumParameterElements = 31,
  kGetParameterUsage = 32,
  kGetPluginShortName = 33,
  kInitialiseV2 = 34,
  kGetParameterElementName = 35,
  kGetParameterElementValue = 36,
  kSetParameterElementValue = 37,
  kSetBeatInfo = 38,
  kSetHostInfo = 39,
  kSetSampleRate = 40,
  kGetRange = 41,
  kGetThumbnail = 42,
  kGetParameterVisibility = 45,
  kGetParameterEvents = 46,
  kGetNumSeparators = 47,
  kGetSeparatorPosition = 48,
  kEnablePluginCap = 49,
  kGetParameterGroup = 50,
};

struct PluginInfo {
  uint32_t apiMajor;
  uint32_t apiMinor;
  char uniqueId[4];
  char name[16];
  uint32_t pluginType;
};
static_assert(sizeof(PluginInfo) == 32, "plugin information record");

struct PluginExtendedInfo {
  uint32_t pluginMajor;
  uint32_t pluginMinor;
  const char* description;
  const char* about;
  uint32_t extendedDataSize;
  void* extendedData;
};
static_assert(sizeof(PluginExtendedInfo) == 40, "extended information record");

struct SetParameterStruct {
  uint32_t index;
  FFMixed value;
};
static_assert(sizeof(SetParameterStruct) == 16, "set-parameter record");

struct BeatInfo {
  float bpm;
  float barPhase;
};

struct HostInfo {
  const char* name;
  const char* version;
};

struct GetRangeStruct {
  uint32_t index;
  float min;
  float max;
};
static_assert(sizeof(GetRangeStruct) == 12, "get-range record");

struct StringBuffer {
  char* address;
  uint32_t maxToWrite;
};

struct GetParameterGroupStruct {
  uint32_t parameterIndex;
  StringBuffer stringBuffer;
};
static_assert(sizeof(GetParameterGroupStruct) == 24, "parameter-group record");

struct Thumbnail {
  uint32_t width;
  uint32_t height;
  void* rgbaPixels;
};

struct Viewport {
  uint32_t x, y, width, height;
};

struct TextureInfo {
  uint32_t Width;
  uint32_t Height;
  uint32_t HardwareWidth;
  uint32_t HardwareHeight;
  uint32_t Handle;
};
static_assert(sizeof(TextureInfo) == 20, "texture record");

struct ProcessOpenGLStruct {
  uint32_t numInputTextures;
  TextureInfo** inputTextures;
  uint32_t HostFBO;
};
static_assert(sizeof(ProcessOpenGLStruct) == 24, "process-OpenGL record");

struct ElementQuery {
  uint32_t param;
  uint32_t element;
};

struct SetElementValue {
  uint32_t param;
  uint32_t element;
  FFMixed value;
};
static_assert(sizeof(SetElementValue) == 16, "set-element-value record");

// Hosts have been seen passing a bare index where a pointer belongs; no real
// record lives in the first 64 KiB of the address space.
inline bool plausiblePointer(const void* p) {
  return reinterpret_cast<uintptr_t>(p) >= 65536;
}

// A pointer that can be a T record: plausible and aligned for T (a misaligned
// one is not a record a host built, and reading through it is undefined).
template <class T>
bool plausibleRecord(const T* p) {
  return plausiblePointer(p) && reinterpret_cast<uintptr_t>(p) % alignof(T) == 0;
}

inline FFMixed mixedUInt(uint32_t v) {
  FFMixed m;
  m.PointerValue = nullptr;  // the upper half is zero, whatever hosts read
  m.UIntValue = v;
  return m;
}

inline FFMixed mixedPointer(const void* p) {
  FFMixed m;
  m.PointerValue = const_cast<void*>(p);
  return m;
}

// Floats travel as their IEEE-754 bit pattern in the low 32 bits.
inline FFMixed mixedFloat(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return mixedUInt(bits);
}

inline float floatOf(FFMixed m) {
  const uint32_t bits = m.UIntValue;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace ffgl
