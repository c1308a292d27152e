// Logger: one log with a severity threshold and substring filters, writing
// finished records to its LogWriter. Level and filters are fixed at
// construction, so every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/logwriter.h"

namespace ovra::moduleserverlib {

class Logger {
 public:
  // A record passes when its severity is at most `level` (0 most severe).
  // A passing record of WARNING_ or worse goes to `warnings` as well, when
  // given (the host keeps the recent ones there for its status page).
  Logger(int level, std::shared_ptr<LogWriter> writer, std::vector<std::string> filters = {},
         std::shared_ptr<LogWriter> warnings = nullptr);
  virtual ~Logger() = default;

  void Log(int severity, std::string_view text) const;

  // Writes `message` and the indented lines of each error as one record.
  void LogErrors(int severity, const std::string& message, const ErrorList& errors) const;

  // True when any filter occurs in `text` (an empty filter occurs in every text).
  bool IsFiltered(std::string_view text) const;

  int GetLevel() const { return level; }
  const std::shared_ptr<LogWriter>& GetWriter() const { return writer; }

 private:
  bool Passes(int severity, std::string_view text) const;

  const int level;
  const std::shared_ptr<LogWriter> writer;
  const std::vector<std::string> filters;
  const std::shared_ptr<LogWriter> warnings;
};

}  // namespace ovra::moduleserverlib
