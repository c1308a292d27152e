/*
 * Keeps virtual time under one mutex and registers each sleeper's deadline, so that a test can see
 * who still waits. Sleepers, Advance and AwaitSleepers share one condition variable, notified
 * whenever the time or the set of deadlines changes. Step alternates waiting and advancing.
 */
#include "support/manualclock.h"

namespace ovra::testing {

ManualClock::TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> guard(lock);
  return now;
}

bool ManualClock::SleepUntil(TimePoint deadline, std::stop_token stop) const {
  std::unique_lock<std::mutex> guard(lock);
  const auto sleeping = deadlines.insert(deadline);
  changed.notify_all();
  // Yields true if the deadline is reached, even when a stop was requested as well; false means
  // stopped early.
  const bool due = changed.wait(guard, stop, [&] { return now >= deadline; });
  deadlines.erase(sleeping);
  changed.notify_all();
  return due;
}

void ManualClock::Advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard<std::mutex> guard(lock);
    now += std::chrono::duration_cast<TimePoint::duration>(by);
  }
  changed.notify_all();
}

bool ManualClock::AwaitSleepers(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, limit, [&] {
    // A due sleeper stays in the set until it runs again, so the count alone could match too
    // early; the earliest deadline must also lie ahead.
    return deadlines.size() == count && (deadlines.empty() || *deadlines.begin() > now);
  });
}

bool Step(ManualClock& clock, std::chrono::nanoseconds step, int steps, size_t sleepers) {
  for (int i = 0; i < steps; ++i) {
    if (!clock.AwaitSleepers(sleepers)) return false;
    clock.Advance(step);
  }
  return clock.AwaitSleepers(sleepers);
}

}  // namespace ovra::testing
