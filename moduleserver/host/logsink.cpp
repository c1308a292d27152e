#include "host/logsink.h"

#include <cerrno>
#include <cstring>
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
  if (text.empty()) return;
  std::lock_guard<std::mutex> guard(lock);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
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
    std::lock_guard<std::mutex> guard(lock);
    old = stream;
    stream = reopened;
  }
  std::fclose(old);
}

}  // namespace ovra::host
