/*
 * Counts a plan's image blocks, starting at one even without any looks.
 */
#include "subject/frame_packet.h"

namespace fx {

int32_t blocksFor(const RegionPlan& plan) {
  int32_t blocks = 1;
  for (int32_t i = 0; i < plan.count; ++i) {
    if (plan.looks[i].kind != LookKind::WholeFrame) ++blocks;
  }
  return blocks;
}

}  // namespace fx
