// Log time stamps: the two clock readings a line takes on its writer's
// thread, the UTC time it shows (nanoseconds since the epoch; the system's
// clock, which may be stepped back) and its place among the lines (a clock
// that never goes back), and the text "YYYY-MM-DD HH:MM:SS.mmm" of the
// first (milliseconds truncated). StampText keeps the text of the last second it
// formatted, since lines come in runs within one second; it belongs to one
// thread at a time (not thread safe) and is trivially destructible, so it may
// be thread_local in a module library without keeping the library loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace ovra::moduleserverlib {

// The UTC time now, in nanoseconds since the epoch.
int64_t StampNow();

// Nanoseconds of a clock that never goes back (CLOCK_MONOTONIC).
int64_t OrderNow();

// Where a LogWriter and its buffers read the two clocks; tests step them.
struct LogClock {
  int64_t (*utc)() = StampNow;
  int64_t (*order)() = OrderNow;
};

class StampText {
 public:
  // Appends the text of `stamp` (as StampNow returns it) to `text`.
  void Append(std::string& text, int64_t stamp);

 private:
  time_t second = -1;
  size_t secondLength = 0;
  char secondText[64] = {};  // "YYYY-MM-DD HH:MM:SS." of `second`
};

}  // namespace ovra::moduleserverlib
