// A stand-in plugin library for the loader tests: the two FFGL exports and nothing
// else, answering just enough to show that calls reach this module.
#include "ffgl/ffgl_abi.h"

namespace {
FFLogCallback gLog = nullptr;
}

FFGL_EXPORT FFMixed plugMain(uint32_t functionCode, FFMixed inputValue, FFInstanceID) {
  if (functionCode == ffgl::kGetNumParameters) {
    if (gLog) gLog("fake plugin: parameter count asked");
    return ffgl::mixedUInt(inputValue.UIntValue + 7u);
  }
  return ffgl::mixedUInt(ffgl::kFailure);
}

FFGL_EXPORT void SetLogCallback(FFLogCallback callback) { gLog = callback; }
