#include "subject/connected_areas.h"

#include <algorithm>
#include <cstddef>

namespace fx {
namespace {

// Grows the area of `start` (already labelled) to its full extent.
void growArea(const AreaSearch& s, int32_t start, int32_t* label, int32_t* stack, ConnectedArea* area) {
  const int32_t w = s.width, h = s.height;
  area->minX = w;
  area->maxX = -1;
  area->minY = h;
  area->maxY = -1;
  int32_t top = 0;
  stack[top++] = start;
  while (top > 0) {
    const int32_t i = stack[--top];
    const int32_t x = i % w, y = i / w;
    ++area->count;
    area->minX = std::min(area->minX, x);
    area->maxX = std::max(area->maxX, x);
    area->minY = std::min(area->minY, y);
    area->maxY = std::max(area->maxY, y);
    // Left, right, above, below.
    const int32_t next[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1, y + 1 < h ? i + w : -1};
    for (int32_t j : next) {
      if (j >= 0 && label[j] == 0 && s.values[j] >= s.level) {
        label[j] = area->label;
        stack[top++] = j;
      }
    }
  }
}

// Keeps `area` among the largest `capacity` of `out` (holding `*kept`).
void keepLargest(const ConnectedArea& area, ConnectedArea* out, int32_t capacity, int32_t* kept) {
  if (*kept < capacity) {
    out[(*kept)++] = area;
    return;
  }
  if (capacity <= 0) return;
  ConnectedArea* smallest =
      std::min_element(out, out + *kept, [](const ConnectedArea& a, const ConnectedArea& b) { return a.count < b.count; });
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
  int32_t nextLabel = 0, kept = 0;
  for (int32_t start = 0; start < n; ++start) {
    if (label[start] != 0 || !(search.values[start] >= search.level)) continue;
    ConnectedArea area;
    area.label = ++nextLabel;
    label[start] = area.label;
    growArea(search, start, label, stack->data(), &area);
    if (area.count >= search.minCount) keepLargest(area, out, capacity, &kept);
  }
  return kept;
}

}  // namespace fx
