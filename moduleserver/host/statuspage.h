// The status page of the HTTP endpoint: one self-contained HTML document
// (inline style and SVG, no scripts, no external assets, fits a phone's
// width) showing what the host serves, its health, its call counts, a plot of
// calls per second, the broker's registrations and recent warnings. Every
// text from outside is HTML-escaped. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "host/callmetrics.h"
#include "moduleserver_types.h"

namespace ovra::host {

struct StatusView {
  std::string name;                   // the module's registered name
  std::string served;                 // HOST:PORT
  std::vector<std::string> services;
  std::string health;                 // empty when healthy, else why not
  std::vector<CallMetrics::Reading> calls;
  std::vector<double> callsPerSecond;  // oldest first, one per sample interval
  int sampleSeconds = 5;
  std::string prefix;                 // the registrations' filter
  std::vector<ModuleConnectionInfo> registrations;
  bool moreRegistrations = false;
  std::string registryProblem;        // why registrations could not be read
  std::vector<std::string> warnings;  // oldest first
};

std::string RenderStatusPage(const StatusView& view);

// The plot of `perSecond` as an inline <svg> element.
std::string RatePlotSvg(const std::vector<double>& perSecond, int sampleSeconds);

std::string EscapeHtml(const std::string& text);

}  // namespace ovra::host
