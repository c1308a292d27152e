// Captured logs for tests: a Logger whose LogWriter the test drains itself
// instead of a host writing thread, with each record's time stamp checked and
// removed. Thread safe as LogWriter is; Take is meant for the test's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/diagnostics/logthrottle.h"
#include "moduleserver/diagnostics/logwriter.h"

namespace ovra::testing {

class CapturedLog {
 public:
  explicit CapturedLog(int level = 7, std::vector<std::string> filters = {});

  const std::shared_ptr<moduleserverlib::Logger>& GetLogger() const { return logger; }
  const std::shared_ptr<moduleserverlib::LogWriter>& GetWriter() const { return writer; }

  // Every queued record, oldest first, without its "YYYY-MM-DD HH:MM:SS.mmm "
  // stamp. A record without a stamp of that form fails the running test and
  // is returned whole.
  std::vector<std::string> Take();

 private:
  std::shared_ptr<moduleserverlib::LogWriter> writer;
  std::shared_ptr<moduleserverlib::Logger> logger;
};

// True when `line` starts with a time stamp of the log writer's form and a blank.
bool HasTimestampPrefix(const std::string& line);

// A clock for LogThrottles that moves on by the line interval at each
// reading, so that every event gets its line, whole. Its sleeps end at once.
const moduleserverlib::Clock& SteppingClock();

// Initialises the process's ModuleLog (console echo off) with one CapturedLog
// of level 7 on first call and returns that capture. Fails the running test
// when something else initialised ModuleLog first.
CapturedLog& CaptureModuleLog();

}  // namespace ovra::testing
