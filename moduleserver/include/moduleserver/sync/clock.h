// Clock: the time the framework's and the broker's timers go by: Now, and a
// sleep until a time that a stop ends early. Steady() is the process's steady
// clock; a test passes a clock of its own to run timers in virtual time.
// Implementations are thread safe; a clock outlives whatever was given it.
#pragma once

#include <chrono>
#include <stop_token>

namespace ovra::moduleserverlib {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Returns once Now() has reached `deadline` (true) or `stop` was stopped
  // (false).
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop) const = 0;

  // std::chrono::steady_clock.
  static const Clock& Steady();
};

}  // namespace ovra::moduleserverlib
