// Log time stamps: the clock reading a line takes on its writer's thread
// (nanoseconds of UTC since the epoch) and its text "YYYY-MM-DD HH:MM:SS.mmm"
// (milliseconds truncated). StampText keeps the text of the last second it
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
