// MetricsText: writes metric families in the Prometheus text exposition
// format 0.0.4: a HELP and a TYPE line per family, then its samples. Label
// values are escaped as the format asks (backslash, quote, line feed). Used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ovra::host {

using Labels = std::vector<std::pair<std::string, std::string>>;

class MetricsText {
 public:
  // Starts a family; `type` is "counter", "gauge" or "histogram".
  void Family(const std::string& name, const std::string& type, const std::string& help);
  void Sample(const std::string& name, const Labels& labels, double value);

  // One family with one unlabelled sample.
  void Single(const std::string& name, const std::string& type, const std::string& help,
              double value);

  const std::string& Text() const { return text; }

 private:
  std::string text;
};

// A number as the format writes it: integers without a fraction, "+Inf".
std::string MetricNumber(double value);

}  // namespace ovra::host
