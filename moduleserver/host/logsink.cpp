#include "host/logsink.h"

#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "host/startuperror.h"

namespace ovra::host {

LogSink::LogSink(const std::string& path)
    : path(path), stream(path.empty() ? stdout : std::fopen(path.c_str(), "a")) {
  if (!stream) {
    throw StartupError("cannot open log file " + path + ": " + std::strerror(errno));
  }
}

LogSink::~LogSink() {
  if (!path.empty()) std::fclose(stream);
}

void LogSink::Write(const std::string& text) {
  Write(text, std::count(text.begin(), text.end(), '\n'));
}

void LogSink::Write(const std::string& text, uint64_t lineCount) {
  if (text.empty()) return;
  moduleserverlib::Lock guard(lock);
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  if (std::fflush(stream) == 0 && written) {
    lines.fetch_add(lineCount, std::memory_order_relaxed);
    return;
  }
  CountLost(lineCount, errno);
  // The stream's error state and unwritten bytes are dropped, so that the
  // next batch is tried on its own.
  std::clearerr(stream);
  __fpurge(stream);
}

long LogSink::LostLines() {
  moduleserverlib::Lock guard(lock);
  return lostLines;
}

void LogSink::CountDropped(uint64_t count) {
  if (count == 0) return;
  moduleserverlib::Lock guard(lock);
  lostLines += static_cast<long>(count);
  Report("writing fell behind, lines dropped");
}

void LogSink::CountLost(uint64_t lineCount, int error) {
  lostLines += static_cast<long>(lineCount);
  Report(error ? std::strerror(error) : "write failed");
}

void LogSink::Report(const char* reason) {
  if (reported) return;
  reported = true;
  std::cerr << "moduleserver: cannot write the log to "
            << (path.empty() ? "standard output" : path) << ": " << reason << "\n";
  std::cerr.flush();
}

void LogSink::Reopen() {
  if (path.empty()) return;
  // Opened outside the lock: writers go on into the old file meanwhile. Every
  // write is flushed under the lock, so the old file is complete at the swap.
  FILE* reopened = std::fopen(path.c_str(), "a");
  if (!reopened) {
    throw std::system_error(errno, std::generic_category(), "cannot reopen log file " + path);
  }
  FILE* old = nullptr;
  {
    moduleserverlib::Lock guard(lock);
    old = stream;
    stream = reopened;
  }
  std::fclose(old);
}

}  // namespace ovra::host
