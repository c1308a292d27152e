/*
 * Timestamps and cuts the line before taking the lock, so writers and readers hold the mutex only
 * while the deque changes or is copied.
 */
#include "host/recentwarnings.h"

namespace ovra::host {

void RecentWarnings::Write(const std::string& line) {
  std::string kept = Timestamp() + " " + line.substr(0, kLineBytes);
  std::lock_guard<std::mutex> guard(lock);
  if (lines.size() == kKept) lines.pop_front();
  lines.push_back(std::move(kept));
}

std::vector<std::string> RecentWarnings::Lines() const {
  std::lock_guard<std::mutex> guard(lock);
  return {lines.begin(), lines.end()};
}

}  // namespace ovra::host
