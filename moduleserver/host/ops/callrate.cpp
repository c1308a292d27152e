/*
 * Keeps the newest sampled totals and turns neighbouring pairs into rates.
 */
#include "host/ops/callrate.h"

namespace ovra::host {

void CallRate::Sample(uint64_t total, std::chrono::steady_clock::time_point at) {
  moduleserverlib::Lock guard(lock);
  if (points.size() == kSamples) points.pop_front();
  points.push_back({total, at});
}

std::vector<double> CallRate::PerSecond() const {
  moduleserverlib::Lock guard(lock);
  std::vector<double> rates;
  // Totals 100 and 150 taken 5 s apart give 10; equal times give 0, not a division by zero. Fewer
  // than two samples give no rates.
  for (size_t i = 1; i < points.size(); ++i) {
    const double seconds =
        std::chrono::duration<double>(points[i].at - points[i - 1].at).count();
    const uint64_t calls = points[i].total - points[i - 1].total;
    rates.push_back(seconds > 0 ? static_cast<double>(calls) / seconds : 0);
  }
  return rates;
}

}  // namespace ovra::host
