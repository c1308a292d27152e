// RecentWarnings: the module log's most recent WARNING_-or-worse records, as
// the Logger copies them here (a LogWriter that keeps at most kKept lines of
// at most kLineBytes each, the oldest dropped). Thread safe.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "moduleserver/diagnostics/logwriter.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::host {

class RecentWarnings : public moduleserverlib::LogWriter {
 public:
  static constexpr size_t kKept = 20;
  static constexpr size_t kLineBytes = 512;

  void Write(std::string_view line, int severity) override;

  // Oldest first, each "YYYY-MM-DD HH:MM:SS.mmm text".
  std::vector<std::string> Lines() const;

 private:
  mutable moduleserverlib::Mutex lock;
  std::deque<std::string> lines GUARDED_BY(lock);
};

}  // namespace ovra::host
