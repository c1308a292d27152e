// WatchdogClock: the time source of the watchdog's rate limits, log throttles
// and failure windows; steady_clock::now unless a test passes its own.
#pragma once

#include <chrono>
#include <functional>

namespace ovra::moduleserverlib {

using WatchdogClock = std::function<std::chrono::steady_clock::time_point()>;

inline WatchdogClock SteadyWatchdogClock() { return [] { return std::chrono::steady_clock::now(); }; }

}  // namespace ovra::moduleserverlib
