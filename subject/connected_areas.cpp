#include "subject/connected_areas.h"

#include <algorithm>
#include <cstddef>

namespace fx {
namespace {

// Grows the area of `start` (already labelled `id`) to its full extent. The
// figures are kept in locals: stores to the int32 labels could alias them.
ConnectedArea growArea(const AreaSearch& s, int32_t start, int32_t id, int32_t* label, int32_t* stack) {
  const int32_t w = s.width, h = s.height;
  const float* values = s.values;
  const float level = s.level;
  int32_t count = 0, minX = w, maxX = -1, minY = h, maxY = -1;
  int32_t top = 0;
  stack[top++] = start;
  while (top > 0) {
    const int32_t i = stack[--top];
    const int32_t x = i % w, y = i / w;
    ++count;
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
    // Left, right, above, below.
    const int32_t next[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1, y + 1 < h ? i + w : -1};
    for (int32_t j : next) {
      if (j >= 0 && label[j] == 0 && values[j] >= level) {
        label[j] = id;
        stack[top++] = j;
      }
    }
  }
  ConnectedArea area;
  area.label = id;
  area.count = count;
  area.minX = minX;
  area.maxX = maxX;
  area.minY = minY;
  area.maxY = maxY;
  return area;
}

// The first pixel from `from` on that is at the level and in no area yet (`n`
// when there is none). A loop of its own, which the compiler keeps tight.
int32_t firstNew(const float* values, float level, const int32_t* label, int32_t from, int32_t n) {
  int32_t i = from;
  while (i < n && (label[i] != 0 || !(values[i] >= level))) ++i;
  return i;
}

// Keeps `area` among the largest `capacity` of `out` (holding `*kept`).
void keepLargest(const ConnectedArea& area, ConnectedArea* out, int32_t capacity, int32_t* kept) {
  if (*kept < capacity) {
    out[(*kept)++] = area;
    return;
  }
  if (capacity <= 0) return;
  const auto fewer = [](const ConnectedArea& a, const ConnectedArea& b) { return a.count < b.count; };
  ConnectedArea* smallest = std::min_element(out, out + *kept, fewer);
  if (smallest->count < area.count) *smallest = area;
}

}  // namespace

int32_t findConnectedAreas(const AreaSearch& search, nn::PageVector<int32_t>* labels,
                           nn::PageVector<int32_t>* stack, ConnectedArea* out, int32_t capacity) {
  const int32_t n = search.width * search.height;
  if (search.width <= 0 || search.height <= 0) return 0;
  labels->assign(static_cast<size_t>(n), 0);
  stack->resize(static_cast<size_t>(n));
  int32_t* label = labels->data();
  const float* values = search.values;
  const float level = search.level;
  int32_t nextLabel = 0, kept = 0;
  for (int32_t start = firstNew(values, level, label, 0, n); start < n;
       start = firstNew(values, level, label, start + 1, n)) {
    label[start] = ++nextLabel;
    const ConnectedArea area = growArea(search, start, nextLabel, label, stack->data());
    if (area.count >= search.minCount) keepLargest(area, out, capacity, &kept);
  }
  return kept;
}

}  // namespace fx
