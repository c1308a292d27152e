/*
 * Keeps time-stamped log lines in a bounded queue that writers and readers share under one lock.
 */
#include "host/ops/recentwarnings.h"

namespace ovra::host {

void RecentWarnings::Write(std::string_view line, int /*severity*/) {
  std::string kept = Timestamp() + " ";
  // The limit counts bytes of the line alone, without the time stamp.
  kept += line.substr(0, kLineBytes);
  moduleserverlib::Lock guard(lock);
  if (lines.size() == kKept) lines.pop_front();
  lines.push_back(std::move(kept));
}

std::vector<std::string> RecentWarnings::Lines() const {
  moduleserverlib::Lock guard(lock);
  return {lines.begin(), lines.end()};
}

}  // namespace ovra::host
