// LogWritingThread: the host's thread that empties one LogWriter into the
// LogSink (the writer's back end), and counts the lines the writer dropped
// as the sink's lost lines. Stop() ends the thread and then writes whatever
// was queued up to that moment, so no line written before Stop() is lost.
// Start and Stop are called by the host's main thread; the writer may be fed
// from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include "host/ops/logsink.h"
#include "moduleserver/diagnostics/logwriter.h"

namespace ovra::host {

class LogWritingThread {
 public:
  LogWritingThread(std::shared_ptr<moduleserverlib::LogWriter> writer,
                   std::shared_ptr<LogSink> sink);
  ~LogWritingThread();  // stops, as Stop()
  LogWritingThread(const LogWritingThread&) = delete;
  LogWritingThread& operator=(const LogWritingThread&) = delete;

  void Stop();

 private:
  void Run();
  void WriteOut(const std::string& text, size_t lines);

  const std::shared_ptr<moduleserverlib::LogWriter> writer;
  const std::shared_ptr<LogSink> sink;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

}  // namespace ovra::host
