#include "broker/expirypause.h"

namespace ovra::brokermodule {

bool ExpiryPause::Hold(size_t due, size_t held) {
  current = (current + 1) % kSweepsPerTtl;
  droppedInWindow -= droppedBySweep[current];
  droppedBySweep[current] = 0;
  // What the registry held over the window, and how much of it it lost.
  const size_t total = held + droppedInWindow;
  const size_t lost = due + droppedInWindow;
  paused = due > 0 && total >= rule.minRecords &&
           static_cast<double>(lost) > rule.share * static_cast<double>(total);
  return paused;
}

void ExpiryPause::Dropped(size_t count) {
  droppedBySweep[current] += count;
  droppedInWindow += count;
}

}  // namespace ovra::brokermodule
