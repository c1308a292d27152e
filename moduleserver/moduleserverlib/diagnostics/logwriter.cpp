#include "moduleserverlib/diagnostics/logwriter.h"

#include <cstdio>
#include <ctime>

namespace ovra::moduleserverlib {

void LogWriter::Write(const std::string& line) {
  std::lock_guard<std::mutex> queue(queueLock);
  std::string stamped = Timestamp();
  stamped.reserve(stamped.size() + 1 + line.size());
  stamped += ' ';
  stamped += line;
  pending.push_back(std::move(stamped));
  bool raised;
  {
    std::lock_guard<std::mutex> flag(signalLock);
    raised = !hasPending;
    hasPending = true;
  }
  // Readers only wait while nothing is pending, so only the line that raises
  // the flag needs to wake them; the rest join the same batch.
  if (raised) signal.notify_all();
}

std::deque<std::string> LogWriter::WaitAndTake(std::chrono::milliseconds wait) {
  {
    std::unique_lock<std::mutex> flag(signalLock);
    signal.wait_for(flag, wait, [this] { return hasPending; });
  }
  return Take();
}

std::deque<std::string> LogWriter::Take() {
  std::deque<std::string> lines;
  std::lock_guard<std::mutex> queue(queueLock);
  lines.swap(pending);
  std::lock_guard<std::mutex> flag(signalLock);
  hasPending = false;
  return lines;
}

std::string LogWriter::Timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Calendar conversion and formatting are costly next to one log line, so each
  // thread keeps the text of the last second it stamped and appends the
  // milliseconds.
  thread_local time_t cachedSecond = -1;
  thread_local char cachedText[64];
  if (now.tv_sec != cachedSecond) {
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    std::snprintf(cachedText, sizeof cachedText, "%04d-%02d-%02d %02d:%02d:%02d.",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    cachedSecond = now.tv_sec;
  }
  const long milliseconds = now.tv_nsec / 1000000;
  std::string text(cachedText);
  text += static_cast<char>('0' + milliseconds / 100);
  text += static_cast<char>('0' + milliseconds / 10 % 10);
  text += static_cast<char>('0' + milliseconds % 10);
  return text;
}

}  // namespace ovra::moduleserverlib
