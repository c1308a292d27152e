// ReportBook: the last kCapacity reports the module received, oldest first;
// each further report pushes out the oldest. Every field of a report is
// bounded before it is stored, so the book's size is bounded too. Shared by
// the module's handlers; thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ovra::runtimemodule {

struct Report {
  std::string operation;  // e.g. "SetDashboardError"
  std::string host;       // the caller's host, escaped and capped for the log
  int32_t port = 0;
  std::string text;       // the errors or the progress, escaped and capped
  std::string requestId;  // the id the report was answered with
};

class ReportBook {
 public:
  static constexpr size_t kCapacity = 1000;

  void Add(Report report);
  // A copy of the kept reports, oldest first.
  std::vector<Report> Recent() const;

 private:
  mutable std::mutex lock;  // guards reports
  std::deque<Report> reports;
};

}  // namespace ovra::runtimemodule
