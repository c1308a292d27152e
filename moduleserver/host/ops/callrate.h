// CallRate: the served calls per second over the last minutes, from totals
// sampled every kSampleSeconds (at most kSamples kept). Thread safe: one
// mutex guards the samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "moduleserver/sync/mutex.h"

namespace ovra::host {

class CallRate {
 public:
  static constexpr int kSampleSeconds = 5;
  static constexpr size_t kSamples = 73;  // six minutes of intervals

  void Sample(uint64_t total, std::chrono::steady_clock::time_point at);

  // One rate per interval between consecutive samples, oldest first.
  std::vector<double> PerSecond() const;

 private:
  struct Point {
    uint64_t total;
    std::chrono::steady_clock::time_point at;
  };
  mutable moduleserverlib::Mutex lock;
  std::deque<Point> points GUARDED_BY(lock);
};

}  // namespace ovra::host
