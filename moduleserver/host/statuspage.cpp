/*
 * Renders a StatusView snapshot as one HTML document by string concatenation. RenderStatusPage
 * joins the sections built by the helpers above it, and Calls embeds the SVG plot from
 * RatePlotSvg. No state is kept between calls, so the page depends on the view alone. Text fields
 * of the view go through EscapeHtml at the point where they enter the markup, and numbers are
 * formatted here; a new section has to do the same.
 */
#include "host/statuspage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/metricstext.h"
#include "host/registrationsource.h"

namespace ovra::host {

namespace {

// The class names here are the ones the section helpers write: badge with ok or bad in Header, n
// for numeric cells, w for the warnings list. The text goes into the style element unescaped, so
// it must stay a constant.
constexpr const char* kStyle = R"(
body{font-family:system-ui,sans-serif;margin:0 auto;padding:12px;max-width:960px;color:#222}
h1{font-size:1.4em;margin:.2em 0}h2{font-size:1.1em;margin:1.2em 0 .4em}
table{border-collapse:collapse;width:100%;font-size:.9em}
th,td{text-align:left;padding:3px 6px;border-bottom:1px solid #ddd;overflow-wrap:anywhere}
th{white-space:nowrap}
td.n{text-align:right;white-space:nowrap}
.ok{background:#2e7d32}.bad{background:#c62828}
.badge{color:#fff;border-radius:4px;padding:1px 8px;font-size:.8em;vertical-align:middle}
svg{width:100%;height:auto;background:#fafafa;border:1px solid #ddd}
ul.w{padding-left:1.2em;font-family:monospace;font-size:.8em;word-break:break-all}
form input{font-size:1em;max-width:60%}
)";

// snprintf bounds the write to 32 bytes including the terminator, so a longer number would be cut
// short, not overrun the buffer.
std::string Fixed(double value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

std::string Header(const StatusView& view) {
  const bool healthy = view.health.empty();
  // Each branch of the conditional also closes the class attribute and opens the badge's text, so
  // the two halves must be edited together.
  std::string html = "<h1 id=\"name\">" + EscapeHtml(view.name) + " <span id=\"health\" class=\"badge " +
                     (healthy ? "ok\">ok" : "bad\">" + EscapeHtml(view.health)) + "</span></h1>";
  html += "<p>Serving on <b id=\"served\">" + EscapeHtml(view.served) + "</b>:</p><ul id=\"services\">";
  for (const std::string& service : view.services) html += "<li>" + EscapeHtml(service) + "</li>";
  return html + "</ul>";
}

std::string Calls(const StatusView& view) {
  std::string html =
      "<h2>Calls served</h2><table id=\"calls\"><tr><th>Service</th><th>Method</th>"
      "<th>Calls</th><th>Mean ms</th></tr>";
  for (const CallMetrics::Reading& call : view.calls) {
    // Seconds become milliseconds per call: 4 calls taking 0.01 s in total give 0.01 * 1000 / 4 =
    // 2.5, shown as 2.500. A method with no calls shows 0.000 instead of dividing by zero.
    const double mean = call.calls ? call.seconds * 1000 / static_cast<double>(call.calls) : 0;
    html += "<tr><td>" + EscapeHtml(call.service) + "</td><td>" + EscapeHtml(call.method) +
            "</td><td class=\"n\">" + std::to_string(call.calls) + "</td><td class=\"n\">" +
            Fixed(mean, 3) + "</td></tr>";
  }
  html += "</table><h2>Calls per second</h2>";
  return html + RatePlotSvg(view.callsPerSecond, view.sampleSeconds);
}

std::string Registrations(const StatusView& view) {
  std::string html =
      "<h2>Registrations</h2><form method=\"get\" action=\"/\"><input name=\"prefix\" "
      "placeholder=\"name prefix\" value=\"" +
      EscapeHtml(view.prefix) + "\"> <button>Filter</button></form>";
  // The filter form is already in the output, so it stays usable when the registry could not be
  // read; the problem text then replaces the table.
  if (!view.registryProblem.empty()) {
    return html + "<p id=\"registry-problem\">" + EscapeHtml(view.registryProblem) + "</p>";
  }
  html += "<table id=\"registrations\"><tr><th>Name</th><th>Host</th><th>Port</th><th>Mode</th></tr>";
  for (const ModuleConnectionInfo& record : view.registrations) {
    html += "<tr><td>" + EscapeHtml(record.name) + "</td><td>" + EscapeHtml(record.host) +
            "</td><td class=\"n\">" + std::to_string(record.port) + "</td><td>" +
            EscapeHtml(ModeName(record.mode)) + "</td></tr>";
  }
  html += "</table>";
  if (view.moreRegistrations) {
    html += "<p>More match: <a href=\"/v1/modules?prefix=" + EscapeHtml(view.prefix) +
            "\">all as JSON</a></p>";
  }
  return html;
}

std::string Warnings(const StatusView& view) {
  std::string html = "<h2>Recent warnings</h2>";
  if (view.warnings.empty()) return html + "<p id=\"warnings\">None.</p>";
  html += "<ul id=\"warnings\" class=\"w\">";
  // The view holds warnings oldest first; walking backwards puts the newest at the top.
  for (auto line = view.warnings.rbegin(); line != view.warnings.rend(); ++line) {
    html += "<li>" + EscapeHtml(*line) + "</li>";
  }
  return html + "</ul>";
}

}  // namespace

// Both quote characters are replaced too, so the result can stand inside a quoted attribute, as
// the prefix does in the filter form. Working byte by byte keeps UTF-8 intact, because the bytes
// of a multi-byte character never equal one of these ASCII characters.
std::string EscapeHtml(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string RatePlotSvg(const std::vector<double>& perSecond, int sampleSeconds) {
  constexpr double kWidth = 600, kHeight = 160, kLeft = 50, kBottom = 20, kTop = 10;
  // The floor of 1 keeps the divisor below above zero when all samples are 0. The empty case is
  // tested first because max_element would return end, which must not be dereferenced.
  const double top = std::max(1.0, perSecond.empty()
                                       ? 1.0
                                       : *std::max_element(perSecond.begin(), perSecond.end()));
  // Gives a plot area 540 wide and 130 high, spanning x 50 to 590 and y 10 to 140. The axis lines
  // and labels repeat these coordinates as literals, so a changed constant needs the strings
  // changed too.
  const double plotWidth = kWidth - kLeft - 10, plotHeight = kHeight - kBottom - kTop;
  std::string svg = "<svg id=\"rate\" viewBox=\"0 0 600 160\" role=\"img\" "
                    "aria-label=\"calls per second\" xmlns=\"http://www.w3.org/2000/svg\">";
  svg += "<line x1=\"50\" y1=\"140\" x2=\"590\" y2=\"140\" stroke=\"#999\"/>"
         "<line x1=\"50\" y1=\"10\" x2=\"50\" y2=\"140\" stroke=\"#999\"/>";
  svg += "<text x=\"45\" y=\"15\" font-size=\"11\" text-anchor=\"end\">" + MetricNumber(std::ceil(top)) +
         "/s</text><text x=\"45\" y=\"140\" font-size=\"11\" text-anchor=\"end\">0</text>";
  // 60 samples at 5 s each label the left end as -300 s.
  const int spanSeconds = static_cast<int>(perSecond.size()) * sampleSeconds;
  svg += "<text x=\"50\" y=\"155\" font-size=\"11\">-" + std::to_string(spanSeconds) +
         " s</text><text x=\"590\" y=\"155\" font-size=\"11\" text-anchor=\"end\">now</text>";
  // Returns before size() - 1 is computed, which would wrap around for an empty vector.
  if (perSecond.empty()) {
    return svg + "<text x=\"320\" y=\"80\" font-size=\"12\" text-anchor=\"middle\">"
                 "collecting samples</text></svg>";
  }
  std::string points;
  // At least 1, so a single sample lands at the left edge instead of dividing zero by zero.
  const size_t steps = std::max<size_t>(perSecond.size() - 1, 1);
  for (size_t i = 0; i < perSecond.size(); ++i) {
    // SVG's y grows downwards, hence the 1 minus. Samples 0, 5 and 10 give the points 50,140 then
    // 320,75 then 590,10. Dividing by the rounded-up maximum matches the axis label: a peak of 2.4
    // is drawn against 3.
    const double x = kLeft + plotWidth * static_cast<double>(i) / static_cast<double>(steps);
    const double y = kTop + plotHeight * (1 - perSecond[i] / std::ceil(top));
    points += Fixed(x, 1) + "," + Fixed(y, 1) + " ";
  }
  return svg + "<polyline fill=\"none\" stroke=\"#1565c0\" stroke-width=\"2\" points=\"" + points +
         "\"/></svg>";
}

std::string RenderStatusPage(const StatusView& view) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<title>" + EscapeHtml(view.name) + " status</title><style>" + kStyle +
         "</style></head><body>" + Header(view) + Calls(view) + Registrations(view) +
         Warnings(view) + "</body></html>\n";
}

}  // namespace ovra::host
