// The parts behind the host's HTTP endpoint: health phases and the registry
// hook, the exposition text's escaping and numbers, query text decoding and
// encoding, served-call counting per
// method, call rates, and HTML escaping of the status page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/server/callmetrics.h"
#include "host/ops/callrate.h"
#include "host/ops/healthstate.h"
#include "host/ops/metricstext.h"
#include "host/ops/querytext.h"
#include "host/ops/statuspage.h"

namespace ovra::host {
namespace {

// An empty answer from Problem means healthy. The cases pair a hook that reports trouble with each
// phase: while starting or stopping the phase alone is the answer, and only while serving does the
// hook's text appear, behind a fixed prefix.
TEST(HealthState, AnswersByPhaseAndTheRegistryHookOnlyWhileServing) {
  struct Case {
    HealthState::Phase phase;
    std::string registryProblem;
    std::string expected;
  };
  using Phase = HealthState::Phase;
  const std::vector<Case> cases = {
      {Phase::kStarting, "", "starting"},
      {Phase::kStarting, "behind", "starting"},
      {Phase::kServing, "", ""},
      {Phase::kServing, "behind by 3", "registry out of sync: behind by 3"},
      {Phase::kStopping, "behind", "stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    HealthState health;
    // The hook holds a reference to the case, which is fine because the HealthState is made anew
    // in each round and ends before the case does.
    health.SetRegistryHook([&] { return c.registryProblem; });
    health.SetPhase(c.phase);
    EXPECT_EQ(health.Problem(), c.expected);
  }
  // The hook is optional: serving without one is healthy.
  HealthState withoutHook;
  withoutHook.SetPhase(Phase::kServing);
  EXPECT_EQ(withoutHook.Problem(), "");
}

TEST(MetricsText, EscapesLabelValuesAndWritesNumbersAsTheFormatDoes) {
  MetricsText text;
  text.Family("x_total", "counter", "Things.");
  // The first value holds a quote, a backslash and a real newline; each must come out as a
  // two-character escape, since a raw newline would end the sample line early. A label with an
  // empty value is still written.
  text.Sample("x_total", {{"a", "q\"b\\s\nn"}, {"b", ""}}, 3);
  EXPECT_EQ(text.Text(),
            "# HELP x_total Things.\n# TYPE x_total counter\n"
            "x_total{a=\"q\\\"b\\\\s\\nn\",b=\"\"} 3\n");

  struct Case {
    double value;
    std::string text;
  };
  // Large totals and timestamps must keep all their digits: formatting with the usual six
  // significant digits would turn 1798136673.25 into 1.79814e+09. Infinity is spelled +Inf, as the
  // exposition format has it.
  for (const Case& c : std::vector<Case>{{0, "0"},
                                         {12345678901.0, "12345678901"},
                                         {1798136673.25, "1798136673.25"},
                                         {0.00005, "5e-05"},
                                         {-1, "-1"},
                                         {1.0 / 0.0, "+Inf"}}) {
    EXPECT_EQ(MetricNumber(c.value), c.text);
  }
}

TEST(QueryText, DecodesTheNamedParameterAsBrowsersEncodeIt) {
  struct Case {
    std::string query;
    std::string value;
  };
  // A plus is a space, the first of several equal names wins, and hex digits count in either case.
  // Broken escapes stay as they are: "bad%2escape%zz%4" gives "bad", then "." for %2e, then
  // "scape%zz%4". The name must match whole, so "prefixes" is not "prefix". A missing parameter
  // and an empty one both give an empty string, so callers can't tell them apart.
  for (const Case& c : std::vector<Case>{{"prefix=a%26b%20%23c", "a&b #c"},
                                         {"x=1&prefix=db+primary&prefix=second", "db primary"},
                                         {"prefix=%3Cb%3e", "<b>"},
                                         {"prefix=50%25&y", "50%"},
                                         {"prefix=bad%2escape%zz%4", "bad.scape%zz%4"},
                                         {"prefix", ""},
                                         {"prefixes=x", ""},
                                         {"", ""}}) {
    EXPECT_EQ(QueryValue(c.query, "prefix"), c.value) << c.query;
  }
}

TEST(QueryText, EncodedValuesDecodeToThemselves) {
  // Covers the delimiters of a query, a control character and a byte that is not valid UTF-8,
  // which is encoded as the single byte it is. A plus must become %2B, because a bare one would
  // decode to a space; the characters "-._~", letters and digits pass unchanged.
  const std::string value = "a&b #c+d=e/f?g%h\"\n\xff-._~Z9";
  const std::string encoded = PercentEncode(value);
  EXPECT_EQ(encoded, "a%26b%20%23c%2Bd%3De%2Ff%3Fg%25h%22%0A%FF-._~Z9");
  EXPECT_EQ(QueryValue("prefix=" + encoded, "prefix"), value);
}

// Calls are counted per "Service.Method" under the right instance, even when
// a thread's cache last saw another instance.
TEST(CallMetrics, CountsCallsPerMethodAndInstance) {
  CallMetrics first;
  CallMetrics second;
  const char* getInfo = "BrokerModuleInterface.GetInfo";
  const char* ping = "WatchdogInterface.Ping";
  // One call is a getContext whose result goes back to freeContext under the same name.
  const auto call = [](CallMetrics& metrics, const char* name) {
    metrics.freeContext(metrics.getContext(name, nullptr), name);
  };
  for (int i = 0; i < 3; ++i) call(first, getInfo);
  // Made between two calls on the first instance from the same thread, so a cache that went by the
  // method name alone would credit this call, or the next one, to the wrong instance.
  call(second, getInfo);
  call(first, ping);

  const std::vector<CallMetrics::Reading> readings = first.Read();
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].service, "BrokerModuleInterface");
  EXPECT_EQ(readings[0].method, "GetInfo");
  EXPECT_EQ(readings[0].calls, 3u);
  // Buckets are cumulative, so the last one holds every call however long it took, and no bucket
  // may be smaller than the one before it. That keeps the check independent of real timings.
  EXPECT_EQ(readings[0].buckets.back(), 3u);
  EXPECT_TRUE(std::is_sorted(readings[0].buckets.begin(), readings[0].buckets.end()));
  EXPECT_EQ(readings[1].method, "Ping");
  EXPECT_EQ(first.TotalCalls(), 4u);
  EXPECT_EQ(second.TotalCalls(), 1u);
}

// Threads add to different blocks of the counters; a reading sums them all.
TEST(CallMetrics, SumsTheCallsOfManyThreads) {
  CallMetrics metrics;
  const char* name = "StatisticInterface.GetStatistics";
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) metrics.freeContext(metrics.getContext(name, nullptr), name);
    });
  }
  // Joining first makes the total exact, 20 threads times 500 calls, and shows that the counts
  // outlive the threads that made them.
  for (std::thread& thread : threads) thread.join();
  const std::vector<CallMetrics::Reading> readings = metrics.Read();
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0].calls, 10000u);
  EXPECT_EQ(readings[0].buckets.back(), 10000u);
  EXPECT_EQ(metrics.TotalCalls(), 10000u);
}

TEST(CallRate, RatesBetweenSamplesAndOnlyTheLastOnesKept) {
  CallRate rate;
  const auto start = std::chrono::steady_clock::time_point{};
  EXPECT_TRUE(rate.PerSecond().empty());
  rate.Sample(0, start);
  rate.Sample(50, start + std::chrono::seconds(5));
  rate.Sample(50, start + std::chrono::seconds(10));
  // Each rate is the difference of two totals over the time between them: 50 calls in 5 seconds
  // give 10, then no new calls give 0.
  EXPECT_EQ(rate.PerSecond(), (std::vector<double>{10, 0}));
  // Twice as many samples as are kept, so everything from above is pushed out, including the step
  // where the total falls from 50 back to 0. The remaining samples are one second and 100 calls
  // apart.
  for (size_t i = 0; i < 2 * CallRate::kSamples; ++i) {
    rate.Sample(100 * i, start + std::chrono::seconds(15 + i));
  }
  const std::vector<double> rates = rate.PerSecond();
  // One rate fewer than samples, since each needs two neighbours.
  EXPECT_EQ(rates.size(), CallRate::kSamples - 1);
  EXPECT_EQ(rates.front(), 100);
}

TEST(StatusPage, EscapesEveryOutsideText) {
  EXPECT_EQ(EscapeHtml("<a href=\"x\">&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  StatusView view;
  view.name = "<n>";
  view.health = "registry out of sync: <x>";
  ModuleConnectionInfo record;
  record.name = "<script>";
  record.host = "\"h\"";
  view.registrations.push_back(record);
  view.warnings = {"warned <w>"};
  // This value would close the quoted attribute of the filter field and open a tag if its quote
  // were not escaped.
  view.prefix = "\"><script>";
  const std::string html = RenderStatusPage(view);
  // Searches the whole page, so the template itself can't contain a plain script tag without
  // failing here.
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<n>"), std::string::npos);
  EXPECT_EQ(html.find("<x>"), std::string::npos);
  EXPECT_EQ(html.find("<w>"), std::string::npos);
  EXPECT_NE(html.find("class=\"badge bad\">registry out of sync: &lt;x&gt;"), std::string::npos);
}

// The same filter is encoded in two ways by where it lands: percent-encoded within the link's
// query, where a bare "&" or "#" would cut it short, and HTML-escaped in the input field, where
// the browser must show it as typed.
TEST(StatusPage, LinksTheRestWithTheFilterEncodedAndReloadsItself) {
  StatusView view;
  view.prefix = "a&b #c";
  view.moreRegistrations = true;
  const std::string html = RenderStatusPage(view);
  EXPECT_NE(html.find("<a href=\"/v1/modules?prefix=a%26b%20%23c\">"), std::string::npos) << html;
  EXPECT_NE(html.find("value=\"a&amp;b #c\""), std::string::npos);
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"10\">"), std::string::npos);
}

TEST(StatusPage, NamesBreakOnlyBetweenTheirParts) {
  struct Case {
    std::string text;
    std::string html;
  };
  // Tells characters from bytes: a break placed by counting bytes would come too early, or could
  // split a character in two.
  const std::string accented = "\xc3\xa9";  // one character, two bytes
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += accented;
  // A break goes before a capital that follows a small letter, and after a dot; a run of capitals
  // or a hyphen gets none. A stretch without such a place is broken after 16 characters: 26
  // letters split as 16 and 10, and twenty two-byte characters split at byte 32. Escapes such as
  // &lt; stay in one piece.
  const std::vector<Case> cases = {
      {"BrokerModuleInterface", "Broker<wbr>Module<wbr>Interface"},
      {"GetInfo", "Get<wbr>Info"},
      {"HTTPServer", "HTTPServer"},
      {"db-replica", "db-replica"},
      {"10.0.0.8", "10.<wbr>0.<wbr>0.<wbr>8"},
      {"<b>evil&", "&lt;b&gt;evil&amp;"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop<wbr>qrstuvwxyz"},
      {twenty, twenty.substr(0, 32) + "<wbr>" + twenty.substr(32)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BreakableHtml(c.text), c.html) << c.text;
}

// The plot spans its whole window from the start: the first rates sit at the
// right edge instead of stretching over the width.
TEST(StatusPage, PlotPlacesRatesFromTheRightOverAFixedSpan) {
  // 72 intervals of 5 seconds make the 360 seconds on the axis, which is labelled even when there
  // is nothing to plot.
  const std::string empty = RatePlot({}, 5, 72);
  EXPECT_NE(empty.find("collecting samples"), std::string::npos);
  EXPECT_EQ(empty.find("<polyline"), std::string::npos);
  EXPECT_NE(empty.find("<span>-360 s</span>"), std::string::npos) << empty;

  struct Case {
    std::vector<double> rates;
    size_t intervals;
    std::string points;
    std::string top;
  };
  // The plot is 1000 wide and 100 high, with y counted downwards. With 4 intervals the points are
  // 250 apart, so two rates sit at 750 and 1000. Two intervals have room for three points, so of
  // five rates the last three are drawn, yet the scale still comes from the 20 that is left out: 5
  // lies at 100 - 100 * 5 / 20 = 75. The scale's top is at least 1/s, which puts 0.2 at 80. A
  // single rate is written twice, so that the line has two ends.
  const std::vector<Case> cases = {
      {{3}, 4, "1000.0,0.0 1000.0,0.0 ", "3/s"},  // a dot
      {{0, 10}, 4, "750.0,100.0 1000.0,0.0 ", "10/s"},
      {{0, 10, 5}, 2, "0.0,100.0 500.0,0.0 1000.0,50.0 ", "10/s"},
      {{20, 0, 5, 10, 5}, 2, "0.0,75.0 500.0,50.0 1000.0,75.0 ", "20/s"},  // the newest that fit
      {{0.2}, 4, "1000.0,80.0 1000.0,80.0 ", "1/s"},
  };
  for (const Case& c : cases) {
    const std::string plot = RatePlot(c.rates, 5, c.intervals);
    // The quotes around the points make this an exact match of the whole list, so an additional
    // point fails too.
    EXPECT_NE(plot.find("points=\"" + c.points + "\""), std::string::npos) << plot;
    EXPECT_NE(plot.find("<span>" + c.top + "</span>"), std::string::npos) << plot;
    EXPECT_EQ(plot.find("collecting samples"), std::string::npos);
  }
}

}  // namespace
}  // namespace ovra::host
