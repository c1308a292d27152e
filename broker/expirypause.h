// ExpiryPause: decides, sweep by sweep, whether a registry's expiry holds
// back. A registry cut off from its module hosts sees their records come due
// together, while modules that really die come due a few at a time. So when
// more than `share` of the records expired or came due within one time to
// live, and there were at least `minRecords` of them, nothing is dropped
// until the share falls back to `share` or below (renewals coming back, or
// the records unregistered). A registry that held fewer than `minRecords`
// records over the window never pauses: there a few deaths are a large
// share. The window is the last kSweepsPerTtl sweeps, which the registry
// runs kSweepsPerTtl times per time to live. Pure bookkeeping; used by one
// thread.
#pragma once

#include <array>
#include <cstddef>

namespace ovra::brokermodule {

struct ExpiryPauseRule {
  double share = 0.25;
  size_t minRecords = 20;
};

class ExpiryPause {
 public:
  static constexpr size_t kSweepsPerTtl = 8;

  explicit ExpiryPause(ExpiryPauseRule rule = {}) : rule(rule) {}

  // Starts a sweep that found `due` of the `held` records past their time:
  // true when they are to stay. Moves the window on by one sweep.
  bool Hold(size_t due, size_t held);

  // The sweep that Hold let go ahead dropped `count` records.
  void Dropped(size_t count);

  bool Paused() const { return paused; }

 private:
  const ExpiryPauseRule rule;
  std::array<size_t, kSweepsPerTtl> droppedBySweep{};  // a ring; `current` is this sweep's
  size_t current = 0;
  size_t droppedInWindow = 0;  // the ring's sum
  bool paused = false;
};

}  // namespace ovra::brokermodule
