// Percentile: summarises latencies that load tests measure and print.
#pragma once

#include <algorithm>
#include <vector>

namespace ovra::testing {

// The value below which `fraction` of `samples` lie (nearest rank); 0 for none.
inline double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t rank = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

}  // namespace ovra::testing
