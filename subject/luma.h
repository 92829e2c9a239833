// The analyser's one luma: Rec. 709 weights on gamma-encoded RGB. The worker's
// frame analysis (percentiles, the luma frames its motion estimate and the render
// side's work on) and the render side's passes (the drawn frame's luma, the GPU
// motion estimate) all weigh colour by it; the passes take the same weights as
// GLSL text.
#pragma once

namespace fx {

constexpr float kLumaWeights[3] = {0.2126f, 0.7152f, 0.0722f};
#define QEV_LUMA_WEIGHTS_GLSL "vec3( 0.2126, 0.7152, 0.0722 )"

// r, g and b in any one scale (bytes, or 0 to 1); the luma in the same.
inline float luma709(float r, float g, float b) {
  return kLumaWeights[0] * r + kLumaWeights[1] * g + kLumaWeights[2] * b;
}

}  // namespace fx
