#include "moduleserver/diagnostics/logthrottle.h"

#include <limits>

namespace ovra::moduleserverlib {

namespace {

int64_t Nanoseconds(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

LogThrottle::LogThrottle(const Clock& clock)
    : clock(clock), nextLine(std::numeric_limits<int64_t>::min()) {}

uint64_t LogThrottle::Count() {
  counted.fetch_add(1, std::memory_order_relaxed);
  untold.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = Nanoseconds(clock.Now());
  int64_t due = nextLine.load(std::memory_order_relaxed);
  const int64_t next = now + std::chrono::nanoseconds(kLineInterval).count();
  // Of the events that find the line due, the one that moves the due time
  // on writes it; the others are told by a later line.
  do {
    if (now < due) return 0;
  } while (!nextLine.compare_exchange_weak(due, next, std::memory_order_relaxed));
  return untold.exchange(0, std::memory_order_relaxed);
}

std::string ThrottledText(std::string_view text, uint64_t events) {
  std::string line(text);
  if (events > 1) line += "; " + std::to_string(events) + " times since the previous line";
  return line;
}

}  // namespace ovra::moduleserverlib
