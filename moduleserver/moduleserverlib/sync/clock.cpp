/*
 * Supplies the process-wide steady clock, whose sleep can be cut short by a stop token.
 */
#include "moduleserver/sync/clock.h"

#include <condition_variable>
#include <mutex>

namespace ovra::moduleserverlib {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(TimePoint deadline, std::stop_token stop) const override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting; the deadline
    // or a stop request ends it.
    woken.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

const Clock& Clock::Steady() {
  static const SteadyClock steady;
  return steady;
}

}  // namespace ovra::moduleserverlib
