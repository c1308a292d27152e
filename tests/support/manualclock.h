// ManualClock: a Clock for tests that moves only when Advance says, so the
// timers given it run in virtual time: a sleeper wakes once the clock is
// advanced past its deadline. AwaitSleepers tells when the timers have done
// what the last advance made due and sleep again. Thread safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "moduleserver/sync/clock.h"

namespace ovra::testing {

class ManualClock final : public moduleserverlib::Clock {
 public:
  TimePoint Now() const override;
  bool SleepUntil(TimePoint deadline, std::stop_token stop) const override;

  void Advance(std::chrono::nanoseconds by);

  // True once exactly `count` threads sleep toward a time still ahead (none
  // is about to wake); false when that did not come within `limit`.
  bool AwaitSleepers(size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex lock;
  mutable std::condition_variable_any changed;
  // Starts well past the epoch, as a steady clock does.
  TimePoint now{std::chrono::hours(24)};
  mutable std::multiset<TimePoint> deadlines;  // of the sleepers
};

// Advances `clock` by `step`, `steps` times, letting `sleepers` timers do
// what each step made due before the next; false when they did not.
bool Step(ManualClock& clock, std::chrono::nanoseconds step, int steps = 1, size_t sleepers = 1);

}  // namespace ovra::testing
