#include "ffgl/thumbnail.h"

#include <cstring>

extern const unsigned char qev_thumbnail_rgba[];
extern const unsigned qev_thumbnail_rgba_size;

namespace ffgl {

FFMixed thumbnailQuery(FFMixed input) {
  auto* record = static_cast<Thumbnail*>(input.PointerValue);
  if (!plausiblePointer(record) || reinterpret_cast<uintptr_t>(record) % alignof(Thumbnail) != 0 ||
      qev_thumbnail_rgba_size != kThumbnailWidth * kThumbnailHeight * 4) {
    return mixedUInt(kFailure);
  }
  record->width = kThumbnailWidth;
  record->height = kThumbnailHeight;
  // The record carries no buffer size: the host sized it from an earlier call
  // with a null pointer, as the interface asks.
  if (record->rgbaPixels) {
    if (!plausiblePointer(record->rgbaPixels)) return mixedUInt(kFailure);
    std::memcpy(record->rgbaPixels, qev_thumbnail_rgba, qev_thumbnail_rgba_size);
  }
  return mixedUInt(kSuccess);
}

}  // namespace ffgl
