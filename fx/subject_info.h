// What the subject analyser tells the effect about a frame. Positions are in frame
// uv: 0..1 across the used part of the input picture, x right, y up.
#pragma once
#include <cstdint>

namespace fx {

enum class SubjectMode : int32_t {
  Auto = 0,        // the input's alpha when the input carries transparency, else the network's mask
  AiPerson = 1,    // always the network's mask (also any value outside 0..3)
  InputAlpha = 2,  // always the input's alpha
  WholeFrame = 3,  // no mask: the whole frame is the subject
};

struct SubjectInfo {
  bool hasPerson = false;
  float box[4] = {0.3f, 0.1f, 0.7f, 0.9f};  // x0, y0, x1, y1
  float head[3] = {0.5f, 0.8f, 0.06f};      // centre x, y; radius in frame heights
  bool hasFace = false;
  float face[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // x0, y0, x1, y1
  bool hasAlpha = false;
  float personLuma[3] = {0.1f, 0.45f, 0.9f};  // 10 %, 50 %, 90 % percentiles
  float frameLuma[3] = {0.1f, 0.45f, 0.9f};
};

}  // namespace fx
