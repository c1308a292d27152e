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
  {
    std::lock_guard<std::mutex> flag(signalLock);
    hasPending = true;
  }
  signal.notify_all();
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
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                now.tv_nsec / 1000000);
  return text;
}

}  // namespace ovra::moduleserverlib
