/*
 * Appends metric families to one growing text. Family writes the heading lines and Sample one line
 * under them, so a family's samples must be added before the next Family call. Label values pass
 * through EscapedLabel, and sample values through MetricNumber.
 */
#include "host/ops/metricstext.h"

#include <cmath>
#include <cstdio>

namespace ovra::host {

namespace {

std::string EscapedLabel(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

// Infinities and NaN are spelled out first, since printf would write them in lower case. Whole
// values below 1e15 go through long long, where the cast is in range and exact: 1500000.0 gives
// "1500000", while 0.25 falls through to "%.15g" and gives "0.25".
std::string MetricNumber(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

void MetricsText::Family(const std::string& name, const std::string& type,
                         const std::string& help) {
  text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void MetricsText::Sample(const std::string& name, const Labels& labels, double value) {
  text += name;
  if (!labels.empty()) {
    text += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      text += (i ? ",": "") + labels[i].first + "=\"" + EscapedLabel(labels[i].second) + "\"";
    }
    text += '}';
  }
  text += " " + MetricNumber(value) + "\n";
}

void MetricsText::Single(const std::string& name, const std::string& type,
                         const std::string& help, double value) {
  Family(name, type, help);
  Sample(name, {}, value);
}

}  // namespace ovra::host
