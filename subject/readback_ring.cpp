/*
 * Picks a slot by scanning in-flight flags and capacities; pick() reserves nothing, so started()
 * must follow before the next pick().
 */
#include "subject/readback_ring.h"

namespace fx {

int ReadbackRing::pick(int32_t blocks, size_t single) const {
  const auto large = [single](const Slot& slot) { return slot.capacity > single; };
  int pick = -1;
  for (int s = 0; s < kSlots; ++s) {
    const Slot& slot = slots_[s];
    // Gives up even if an earlier slot was free.
    if (blocks > 1 && slot.inFlight && large(slot)) return -1;
    if (slot.inFlight) continue;
    // With free capacities 10, 30, 10 and single 10, regions take slot 1, a whole frame slot 0.
    if (blocks > 1) {
      if (pick < 0 || slot.capacity > slots_[pick].capacity) pick = s;
    } else if (pick < 0 || (large(slots_[pick]) && !large(slot))) {
      pick = s;
    }
  }
  return pick;
}

void ReadbackRing::started(int s, const CaptureDesc& desc) {
  Slot& slot = slots_[s];
  slot.inFlight = true;
  // Counts from 1, so the first capture already exceeds the initial handedSerial_ of 0.
  slot.serial = ++serial_;
  slot.desc = desc;
}

void ReadbackRing::clear() {
  for (Slot& slot : slots_) {
    slot.inFlight = false;
    slot.capacity = 0;
  }
}

}  // namespace fx
