#include "moduleserverlib/diagnostics/logwriter.h"

#include <cstdio>
#include <ctime>

namespace ovra::moduleserverlib {

namespace {

// Appends the UTC time as "YYYY-MM-DD HH:MM:SS.mmm". Calendar conversion and
// formatting are costly next to one log line, so each thread keeps the text of
// the last second it stamped and appends the milliseconds.
void AppendTimestamp(std::string& text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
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
  text += cachedText;
  text += static_cast<char>('0' + milliseconds / 100);
  text += static_cast<char>('0' + milliseconds / 10 % 10);
  text += static_cast<char>('0' + milliseconds % 10);
}

}  // namespace

void LogWriter::Write(const std::string& line) {
  Lock<SpinningMutex> queue(queueLock);
  AppendTimestamp(pending);
  pending += ' ';
  pending += line;
  lineEnds.push_back(pending.size());
  pending += '\n';
  bool raised;
  {
    Lock<Mutex> flag(signalLock);
    raised = !hasPending;
    hasPending = true;
  }
  // Readers only wait while nothing is pending, so only the line that raises
  // the flag needs to wake them; the rest join the same batch.
  if (raised) signal.notify_all();
}

void LogWriter::WaitForPending(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  Lock<Mutex> flag(signalLock);
  while (!hasPending) {
    if (signal.wait_until(flag, end) == std::cv_status::timeout) return;
  }
}

std::string LogWriter::WaitAndTakeText(std::chrono::milliseconds wait) {
  WaitForPending(wait);
  return TakeText();
}

std::string LogWriter::TakeText() {
  std::string text;
  Lock<SpinningMutex> queue(queueLock);
  text.swap(pending);
  lineEnds.clear();
  Lock<Mutex> flag(signalLock);
  hasPending = false;
  return text;
}

std::deque<std::string> LogWriter::WaitAndTake(std::chrono::milliseconds wait) {
  WaitForPending(wait);
  return Take();
}

std::deque<std::string> LogWriter::Take() {
  std::string text;
  std::vector<size_t> ends;
  {
    Lock<SpinningMutex> queue(queueLock);
    text.swap(pending);
    ends.swap(lineEnds);
    Lock<Mutex> flag(signalLock);
    hasPending = false;
  }
  std::deque<std::string> lines;
  size_t begin = 0;
  for (const size_t end : ends) {
    lines.emplace_back(text, begin, end - begin);
    begin = end + 1;
  }
  return lines;
}

std::string LogWriter::Timestamp() {
  std::string text;
  AppendTimestamp(text);
  return text;
}

}  // namespace ovra::moduleserverlib
