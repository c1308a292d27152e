/*
 * Keeps a bounded queue under one mutex: adding to a full one drops the front entry first, reading
 * copies everything.
 */
#include "reportbook.h"

namespace ovra::runtimemodule {

void ReportBook::Add(Report report) {
  std::lock_guard<std::mutex> guard(lock);
  if (reports.size() == kCapacity) reports.pop_front();
  reports.push_back(std::move(report));
}

std::vector<Report> ReportBook::Recent() const {
  std::lock_guard<std::mutex> guard(lock);
  return {reports.begin(), reports.end()};
}

}  // namespace ovra::runtimemodule
