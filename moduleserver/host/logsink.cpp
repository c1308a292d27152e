#include "host/logsink.h"

#include <cerrno>
#include <cstring>

#include "host/startuperror.h"

namespace ovra::host {

LogSink::LogSink(const std::string& path)
    : stream(path.empty() ? stdout : std::fopen(path.c_str(), "a")), ownsStream(!path.empty()) {
  if (!stream) {
    throw StartupError("cannot open log file " + path + ": " + std::strerror(errno));
  }
}

LogSink::~LogSink() {
  if (ownsStream) std::fclose(stream);
}

void LogSink::Write(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> guard(lock);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace ovra::host
