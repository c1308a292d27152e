/*
 * Reads the system clocks as nanosecond counts and turns a UTC count into text. Formatting splits
 * the count into seconds and a rest; the calendar part is made anew only when the second differs
 * from the kept one, while the milliseconds are written for each stamp.
 */
#include "moduleserver/diagnostics/logstamp.h"

#include <cstdio>

namespace ovra::moduleserverlib {

namespace {
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kNanosecondsPerMillisecond = 1000000;
}  // namespace

int64_t StampNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// The monotonic clock does not jump when the system time is set, so its values can order lines but
// tell no time of day.
int64_t OrderNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

void StampText::Append(std::string& text, int64_t stamp) {
  // Floor division, so that a stamp before the epoch still gets its second.
  int64_t seconds = stamp / kNanosecondsPerSecond;
  int64_t rest = stamp % kNanosecondsPerSecond;
  // For -1500000000 the division gives -1 and a rest of -500000000; this step makes them -2 and
  // 500000000, shown as 500 milliseconds.
  if (rest < 0) {
    --seconds;
    rest += kNanosecondsPerSecond;
  }
  if (seconds != second) {
    const time_t calendar = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&calendar, &utc);
    const int length = std::snprintf(secondText, sizeof secondText,
                                     "%04d-%02d-%02d %02d:%02d:%02d.", utc.tm_year + 1900,
                                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                     utc.tm_sec);
    second = seconds;
    secondLength = length > 0 ? static_cast<size_t>(length) : 0;
  }
  const int64_t milliseconds = rest / kNanosecondsPerMillisecond;
  text.append(secondText, secondLength);
  text += static_cast<char>('0' + milliseconds / 100);
  text += static_cast<char>('0' + milliseconds / 10 % 10);
  text += static_cast<char>('0' + milliseconds % 10);
}

}  // namespace ovra::moduleserverlib
