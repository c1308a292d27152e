/*
 * Builds the page as one string from a StatusView and keeps no state of its own. RenderStatusPage
 * joins the head and the sections from Header, Calls, Registrations and Warnings, in that order.
 * Calls hands the rates to RatePlot, which sets the scale and the labels and leaves the line
 * itself to Drawing. Text from the view goes through EscapeHtml or BreakableHtml, or PercentEncode
 * inside a link, before it is joined to markup; a new field must do the same.
 */
#include "host/ops/statuspage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/ops/metricstext.h"
#include "host/ops/querytext.h"
#include "client/registrationjson.h"
#include "client/registrationsource.h"

namespace ovra::host {

namespace {

// Words break only where BreakableHtml allows (or, in a list item, where a
// word is wider than the whole line); numbers and modes never; log lines
// anywhere once they would overflow.
constexpr const char* kStyle = R"(
body{font-family:system-ui,sans-serif;margin:0 auto;padding:12px;max-width:960px;color:#222}
h1{font-size:1.4em;margin:.2em 0}h2{font-size:1.1em;margin:1.2em 0 .4em}
table{border-collapse:collapse;width:100%;font-size:.9em}
th,td{text-align:left;padding:3px 6px;border-bottom:1px solid #ddd;overflow-wrap:break-word}
td.n{text-align:right}td.n,td.k{white-space:nowrap}
li{overflow-wrap:break-word}
.ok{background:#2e7d32}.bad{background:#c62828}
.badge{color:#fff;border-radius:4px;padding:1px 8px;font-size:.8em;vertical-align:middle}
figure{margin:0;display:grid;grid-template-columns:auto 1fr;gap:2px 6px;font-size:.8em}
figure .y{display:flex;flex-direction:column;justify-content:space-between;text-align:right}
figure .x{grid-column:2;display:flex;justify-content:space-between}
figure .wait{grid-column:2;grid-row:1;align-self:center;justify-self:center}
svg{grid-column:2;grid-row:1;width:100%;height:140px;background:#fafafa;border:1px solid #ddd;
box-sizing:border-box}
ul.w{padding-left:1.2em;font-family:monospace;font-size:.8em;overflow-wrap:anywhere}
form input{font-size:1em;max-width:60%}
@media (max-width:480px){body{padding:8px}th,td{padding:3px 4px}}
)";

// The plot's drawing space; the <svg> stretches it to the page's width.
constexpr double kPlotWidth = 1000, kPlotHeight = 100;

std::string Fixed(double value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

// These two compare ASCII ranges, so the bytes of a multi-byte UTF-8 character are neither lower
// nor upper case, whatever the locale.
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }

std::string Header(const StatusView& view) {
  const bool healthy = view.health.empty();
  // Both branches finish the class attribute that the text before them leaves open, so each has to
  // begin with the class name and the closing quote.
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
    // Turns total seconds into mean milliseconds: 0.25 s over 100 calls is 0.25 * 1000 / 100 =
    // 2.5, shown as "2.500". A method without calls shows 0 instead of dividing by zero.
    const double mean = call.calls ? call.seconds * 1000 / static_cast<double>(call.calls) : 0;
    html += "<tr><td>" + BreakableHtml(call.service) + "</td><td>" + BreakableHtml(call.method) +
            "</td><td class=\"n\">" + std::to_string(call.calls) + "</td><td class=\"n\">" +
            Fixed(mean, 3) + "</td></tr>";
  }
  html += "</table><h2>Calls per second</h2>";
  return html + RatePlot(view.callsPerSecond, view.sampleSeconds, view.plotIntervals);
}

// "ok" or the checks failed in a row, the check's time as the cell's title;
// empty for a record not checked yet.
std::string HealthCell(const std::map<std::string, RecordHealth>& health, const std::string& name) {
  const auto found = health.find(name);
  if (found == health.end()) return "<td class=\"k\"></td>";
  const RecordHealth& check = found->second;
  return "<td class=\"k\" title=\"checked " + client::IsoTime(check.checked_at_ms) + "\">" +
         (check.healthy ? std::string("ok")
                        : "failed " + std::to_string(check.failures) + "&times;") +
         "</td>";
}

std::string Registrations(const StatusView& view) {
  std::string html =
      "<h2>Registrations</h2><form method=\"get\" action=\"/\"><input name=\"prefix\" "
      "placeholder=\"name prefix\" value=\"" +
      EscapeHtml(view.prefix) + "\"> <button>Filter</button></form>";
  // A registry problem takes the place of the table, but the filter form above it stays, with the
  // prefix filled in.
  if (!view.registryProblem.empty()) {
    return html + "<p id=\"registry-problem\">" + EscapeHtml(view.registryProblem) + "</p>";
  }
  // The heading and the rows must both follow this flag, or cells and columns no longer match. One
  // checked record is enough for the column to appear; rows of unchecked records then get an empty
  // cell.
  const bool checked = !view.registrationHealth.empty();
  html += "<table id=\"registrations\"><tr><th>Name</th><th>Host</th><th>Port</th><th>Mode</th>";
  html += checked ? "<th>Health</th></tr>" : "</tr>";
  for (const ModuleConnectionInfo& record : view.registrations) {
    html += "<tr><td>" + BreakableHtml(record.name) + "</td><td>" + BreakableHtml(record.host) +
            "</td><td class=\"n\">" + std::to_string(record.port) + "</td><td class=\"k\">" +
            EscapeHtml(client::ModeName(record.mode)) + "</td>";
    if (checked) html += HealthCell(view.registrationHealth, record.name);
    html += "</tr>";
  }
  html += "</table>";
  if (view.moreRegistrations) {
    // The prefix is part of a URL here, hence percent-encoded; the result holds no character that
    // HTML would need escaped.
    html += "<p id=\"more\">More match: <a href=\"/v1/modules?prefix=" + PercentEncode(view.prefix) +
            "\">all as JSON</a></p>";
  }
  return html;
}

std::string Warnings(const StatusView& view) {
  std::string html = "<h2>Recent warnings</h2>";
  if (view.warnings.empty()) return html + "<p id=\"warnings\">None.</p>";
  html += "<ul id=\"warnings\" class=\"w\">";
  // The view holds the oldest line first; walking it backwards puts the newest on top.
  for (auto line = view.warnings.rbegin(); line != view.warnings.rend(); ++line) {
    html += "<li>" + EscapeHtml(*line) + "</li>";
  }
  return html + "</ul>";
}

// The rates as drawn: a line through them (a dot while there is one), the
// newest at the right edge, `intervals` across. The stroke keeps its width
// however the drawing is stretched.
std::string Drawing(const std::vector<double>& perSecond, size_t intervals, double top) {
  // A plot of `intervals` steps has intervals + 1 points, so older rates beyond that are left out:
  // of 100 rates at 72 intervals, the last 73 are drawn.
  const size_t shown = std::min(perSecond.size(), intervals + 1);
  std::string points;
  for (size_t i = 0; i < shown; ++i) {
    const double rate = perSecond[perSecond.size() - shown + i];
    // Counted back from the right edge, so a short history leaves the left side empty. With 3
    // rates and 72 intervals, i = 2 gives x = 1000, i = 1 gives 1000 * (1 - 1/72) = 986.1 and i =
    // 0 gives 972.2.
    const double x = kPlotWidth * (1 - static_cast<double>(shown - 1 - i) / static_cast<double>(intervals));
    // SVG counts y downwards: a rate of 0 lies at 100, the bottom, and a rate equal to `top` at 0.
    const double y = kPlotHeight * (1 - rate / top);
    points += Fixed(x, 1) + "," + Fixed(y, 1) + " ";
  }
  if (shown == 1) points += points;  // a line of no length: its round ends make the dot
  return std::string("<polyline fill=\"none\" stroke=\"#1565c0\" stroke-width=\"") +
         (shown == 1 ? "6" : "2") +
         "\" stroke-linecap=\"round\" stroke-linejoin=\"round\" vector-effect=\"non-scaling-stroke\" "
         "points=\"" + points + "\"/>";
}

}  // namespace

// Fit for element text and for attribute values in either kind of quotes. Text that is escaped
// already gets escaped again, so call it once per value.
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

// Walks the bytes but counts a UTF-8 character once, at its first byte, and puts no break before a
// continuation byte, so no character is split. "RecordHealth" may break before the 'H', and a run
// of 20 digits after the 16th.
std::string BreakableHtml(const std::string& text) {
  std::string html;
  size_t unbroken = 0;  // characters since the last break opportunity
  char previous = ' ';
  for (const char c : text) {
    const bool continuation = (static_cast<unsigned char>(c) & 0xc0) == 0x80;  // inside UTF-8
    if (!continuation && unbroken > 0 && ((Upper(c) && Lower(previous)) || unbroken >= kMaxUnbroken)) {
      html += "<wbr>";
      unbroken = 0;
    }
    // Escaping one character at a time keeps each entity whole, and it counts as the one character
    // the reader sees.
    html += EscapeHtml(std::string(1, c));
    if (!continuation) ++unbroken;
    if (c == ' ' || c == '-') unbroken = 0;  // the browser breaks there itself
    if (c == '.' || c == ':' || c == '_' || c == '/' || c == '@') {
      html += "<wbr>";
      unbroken = 0;
    }
    previous = c;
  }
  return html;
}

std::string RatePlot(const std::vector<double>& perSecond, int sampleSeconds, size_t intervals) {
  // Drawing divides by `intervals`, so zero must not reach it.
  intervals = std::max<size_t>(intervals, 1);
  // The scale ends at a whole number of at least 1, so Drawing can divide by it and an idle module
  // gets a flat line at the bottom. A peak of 0.2 gives 1, one of 7.3 gives 8.
  const double top = std::ceil(std::max(
      1.0, perSecond.empty() ? 1.0 : *std::max_element(perSecond.begin(), perSecond.end())));
  std::string html = "<figure id=\"rate-chart\"><div class=\"y\"><span>" + MetricNumber(top) +
                     "/s</span><span>0</span></div>";
  // A margin around the drawing space, so that the line stays off the border.
  html += "<svg id=\"rate\" viewBox=\"-8 -6 1016 112\" preserveAspectRatio=\"none\" role=\"img\" "
          "aria-label=\"calls per second\" xmlns=\"http://www.w3.org/2000/svg\">";
  if (!perSecond.empty()) html += Drawing(perSecond, intervals, top);
  html += "</svg>";
  // The style puts these words into the same grid cell as the svg, so they lie over the empty
  // plot.
  if (perSecond.empty()) html += "<span class=\"wait\">collecting samples</span>";
  // 72 intervals of 5 seconds make the left label "-360 s".
  const size_t span = intervals * static_cast<size_t>(sampleSeconds);
  return html + "<div class=\"x\"><span>-" + std::to_string(span) +
         " s</span><span>now</span></div></figure>";
}

// The refresh names no address, so the browser reloads the current one, including a prefix that
// the filter form has put into its query.
std::string RenderStatusPage(const StatusView& view) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kRefreshSeconds) + "\">"
         "<title>" + EscapeHtml(view.name) + " status</title><style>" + kStyle +
         "</style></head><body>" + Header(view) + Calls(view) + Registrations(view) +
         Warnings(view) + "</body></html>\n";
}

}  // namespace ovra::host
