// LogThrottle: decides which events of one kind (one reason of an ignored
// call, of a refusal, of a library diagnostic) get a log line, so that a peer
// that repeats an event at will costs the log a line per second, not a line
// per event. The first event gets its line; after that at most one event per
// interval does, and it is told how many events there were since the
// previous line (itself included). Lock-free, so the hot path of a flood is
// a few atomic operations and a clock reading; thread safe. Its clock
// outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "moduleserver/sync/clock.h"

namespace ovra::moduleserverlib {

class LogThrottle {
 public:
  static constexpr std::chrono::seconds kLineInterval{1};

  explicit LogThrottle(const Clock& clock = Clock::Steady());
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // Counts one event. Returns the events since the previous line, this one
  // included, when it gets a line; 0 when it does not.
  uint64_t Count();

  // Events counted since construction.
  uint64_t GetCounted() const { return counted.load(std::memory_order_relaxed); }

 private:
  const Clock& clock;
  std::atomic<uint64_t> counted{0};
  std::atomic<uint64_t> untold{0};  // events since the previous line
  std::atomic<int64_t> nextLine;    // steady-clock nanoseconds; the first event passes
};

// `text` as a throttled line tells it: whole for the first event, or for one
// alone since the previous line; else followed by "; N times since the
// previous line".
std::string ThrottledText(std::string_view text, uint64_t events);

}  // namespace ovra::moduleserverlib
