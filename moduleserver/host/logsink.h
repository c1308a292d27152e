// LogSink: the one destination of the host's log lines, standard output or a
// file opened for appending. Lines of several writing threads are written
// whole, each batch flushed. Thread safe: one mutex guards the stream.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace ovra::host {

class LogSink {
 public:
  // Standard output when `path` is empty. Throws StartupError when the file
  // cannot be opened.
  explicit LogSink(const std::string& path);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Writes `text` (whole lines, each ended by a line feed) and flushes.
  void Write(const std::string& text);

 private:
  std::mutex lock;  // guards stream
  FILE* stream;
  const bool ownsStream;
};

}  // namespace ovra::host
