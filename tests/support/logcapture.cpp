/*
 * Pairs a Logger with a LogWriter so that a test can drain the records itself and compare them
 * without their time stamps. A capture can stand alone, or serve the whole process through
 * ModuleLog, which takes its logger on the first call of CaptureModuleLog. The stepping clock
 * moves forward with each reading, so code timed by it needs no real waiting.
 */
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "moduleserver/diagnostics/modulelog.h"

namespace ovra::testing {

namespace {
// The trailing blank counts: 10 for the date, 1 blank, 12 for the time, 1 blank.
constexpr size_t kStampLength = 24;  // "YYYY-MM-DD HH:MM:SS.mmm "
}

CapturedLog::CapturedLog(int level, std::vector<std::string> filters)
    : writer(std::make_shared<moduleserverlib::LogWriter>()),
      logger(std::make_shared<moduleserverlib::Logger>(level, writer, std::move(filters))) {}

std::vector<std::string> CapturedLog::Take() {
  std::vector<std::string> records;
  for (std::string& line : writer->Take()) {
    if (HasTimestampPrefix(line)) {
      records.push_back(line.substr(kStampLength));
    } else {
      ADD_FAILURE() << "log record without time stamp: " << line;
      records.push_back(std::move(line));
    }
  }
  return records;
}

bool HasTimestampPrefix(const std::string& line) {
  static const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
  // The size check must come first, because begin() + kStampLength would lie past the end of a
  // shorter line.
  return line.size() >= kStampLength &&
         std::regex_match(line.begin(), line.begin() + kStampLength, stamp);
}

CapturedLog& CaptureModuleLog() {
  static CapturedLog capture;
  static const bool initialised = [] {
    moduleserverlib::ModuleLog::Instance().Initialize(capture.GetLogger(), false);
    return true;
  }();
  (void)initialised;
  // Tested on each call, not just the first, so every test that uses a foreign logger fails.
  if (moduleserverlib::ModuleLog::Instance().GetLogger() != capture.GetLogger()) {
    ADD_FAILURE() << "ModuleLog was initialised before CaptureModuleLog";
  }
  return capture;
}

namespace {

class Stepping final : public moduleserverlib::Clock {
 public:
  TimePoint Now() const override {
    const auto step = std::chrono::duration_cast<TimePoint::duration>(
        moduleserverlib::LogThrottle::kLineInterval);
    // fetch_add returns the value before the addition, so the step is added once more: readings
    // are step, 2 * step and so on, distinct even between threads.
    return TimePoint(TimePoint::duration(read.fetch_add(step.count()) + step.count()));
  }
  bool SleepUntil(TimePoint, std::stop_token stop) const override {
    return !stop.stop_requested();
  }

 private:
  mutable std::atomic<TimePoint::rep> read{0};
};

}  // namespace

const moduleserverlib::Clock& SteppingClock() {
  static const Stepping clock;
  return clock;
}

}  // namespace ovra::testing
