// The thumbnail hosts show in their effect browsers (function 42): 160 x 120
// RGBA8, rows top-down, rendered from the sample photograph by
// tools/readme_pictures.sh and embedded as constant data (ffgl/thumbnail.rgba).
#pragma once
#include "ffgl/ffgl_abi.h"

namespace ffgl {

constexpr uint32_t kThumbnailWidth = 160;
constexpr uint32_t kThumbnailHeight = 120;

// Answers the thumbnail query: writes the size into the record and, when its
// pixel pointer is set, copies the picture there; failure for an unusable record.
FFMixed thumbnailQuery(FFMixed input);

}  // namespace ffgl
