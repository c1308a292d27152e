// The status page of the HTTP endpoint: one self-contained HTML document
// (inline style and SVG, no scripts, no external assets, reloading itself
// every kRefreshSeconds) showing what the host serves, its health, its call
// counts, a plot of calls per second, the broker's registrations and recent
// warnings. Every text from outside is HTML-escaped. On a phone's width
// nothing overflows: table cells break only between the parts of a name
// (see BreakableHtml), and the plot's labels are text of the page, not of the
// scaled drawing. Pure functions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/server/callmetrics.h"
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
  size_t plotIntervals = 72;           // the plot's width, in sample intervals
  std::string prefix;                 // the registrations' filter
  std::vector<ModuleConnectionInfo> registrations;
  // The last health check of those checked, by name; with none the table has no health column.
  std::map<std::string, RecordHealth> registrationHealth;
  bool moreRegistrations = false;
  std::string registryProblem;        // why registrations could not be read
  std::vector<std::string> warnings;  // oldest first
};

constexpr int kRefreshSeconds = 10;

std::string RenderStatusPage(const StatusView& view);

// The plot of `perSecond` over the last `intervals` sample intervals (the
// newest at the right, each rate at the end of its interval), with its
// labels, as a <figure> holding an inline <svg>.
std::string RatePlot(const std::vector<double>& perSecond, int sampleSeconds, size_t intervals);

std::string EscapeHtml(const std::string& text);

// EscapeHtml(text) with break opportunities (<wbr>) between the parts of a
// name: before an upper-case letter that follows a lower-case one, after
// '.', ':', '_', '/' and '@', and after every kMaxUnbroken characters
// without one, so that no part is wider than a narrow table column.
std::string BreakableHtml(const std::string& text);
constexpr size_t kMaxUnbroken = 16;

}  // namespace ovra::host
