// The render thread's read-back ring as plain logic: which slot a capture goes
// into, and which finished capture goes to the worker. The GL side (render_capture)
// keeps the buffers and fences beside it and answers whether a slot's fence has
// signalled; nothing here touches GL, so the rules are tested without a context.
//
// Rules: a capture of the whole frame alone takes the first free slot that has
// no more room than it needs; a capture with regions takes the free slot with the
// most room, and waits while another such is in flight, so only one slot grows
// past the whole frame. Of the finished captures only the newest goes on, and only
// when it is newer than the last one handed over: the worker always gets the most
// recent frame and never an older one than it had.
#pragma once
#include <cstddef>
#include <cstdint>

#include "subject/frame_packet.h"

namespace fx {

class ReadbackRing {
 public:
  static constexpr int kSlots = 3;

  struct Slot {
    bool inFlight = false;  // a capture's read-back has been started and not collected
    size_t capacity = 0;    // bytes of storage the slot's buffer has
    uint64_t serial = 0;    // capture order
    CaptureDesc desc;       // what the capture was drawn for
  };

  const Slot& slot(int s) const { return slots_[s]; }
  // The slot's storage as the GL side made it.
  void setCapacity(int s, size_t bytes) { slots_[s].capacity = bytes; }

  // A free slot for a capture of `blocks` blocks, or -1; `single` is the size of
  // a whole-frame capture with the face crop, more than which is room for regions.
  int pick(int32_t blocks, size_t single) const;
  // Slot s now carries the capture `desc`, the newest.
  void started(int s, const CaptureDesc& desc);

  // Collects the slots in flight that `finished(s)` reports done (they are free
  // again) and returns the newest of them when it is newer than the last handed
  // over, else -1. `finished` is asked once per slot in flight.
  template <class Finished>
  int collect(Finished&& finished) {
    int newest = -1;
    for (int s = 0; s < kSlots; ++s) {
      if (!slots_[s].inFlight || !finished(s)) continue;
      slots_[s].inFlight = false;
      if (newest < 0 || slots_[s].serial > slots_[newest].serial) newest = s;
    }
    return newest >= 0 && slots_[newest].serial > handedSerial_ ? newest : -1;
  }
  // Slot s's capture went to the worker.
  void handed(int s) { handedSerial_ = slots_[s].serial; }
  // All slots free and empty (their buffers gone); the serials go on.
  void clear();

  uint64_t captures() const { return serial_; }

 private:
  Slot slots_[kSlots];
  uint64_t serial_ = 0;        // of the last capture
  uint64_t handedSerial_ = 0;  // of the last capture handed to the worker
};

}  // namespace fx
