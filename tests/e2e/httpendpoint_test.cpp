// The host's HTTP endpoint (--http) against a real moduleserver: health,
// metrics that follow the served calls and the registry, the streamed and
// filtered module listing (from the host's own registry and from a broker
// elsewhere), and the status page with its escaping and warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/httpclient.h"
#include "support/rawconnection.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

using nlohmann::json;

// The value of the sample `series` (name with its labels as written) in a
// metrics text.
std::optional<double> Metric(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The space appended to the series name makes the match end where the name and labels end, so
    // asking for `brokermodule_registry_records` cannot hit a longer name that starts the same
    // way. For the line `brokermodule_registry_records 4` the text after that space, `4`, is
    // converted.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  // An absent series is kept apart from a zero: an empty optional never equals 0, so
  // `EXPECT_EQ(Metric(...), 0)` also demands that the series is present.
  return std::nullopt;
}

ModuleConnectionInfo Info(const std::string& name, int32_t port,
                          NetworkMode::type mode = NetworkMode::NORMAL_) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = "10.0.0.1";
  info.port = port;
  info.mode = mode;
  return info;
}

// Starts a host with an HTTP endpoint and returns from the constructor once it has logged its
// registration. The checks in the constructor are EXPECT because gtest's ASSERT macros return from
// the function and cannot be used in a constructor; after a failed start the test therefore goes
// on, with `httpPort` possibly 0.
struct HttpHost {
  explicit HttpHost(std::vector<std::string> arguments = {}, HostSettings settings = {}) {
    // This replaces whatever `settings.arguments` held, so extra options have to come in through
    // `arguments`. Port 0 lets the system pick a free port, which is read back below.
    settings.arguments = {"--http", "127.0.0.1:0"};
    settings.arguments.insert(settings.arguments.end(), arguments.begin(), arguments.end());
    // Copied now because the next statement moves `settings` away, and the name is still needed
    // for the log line.
    const std::string name = settings.name;
    host = StartHost(std::move(settings));
    EXPECT_TRUE(host->WaitForLog("Registered " + name + " at 127.0.0.1:")) << host->Log();
    httpPort = HttpPort(*host).value_or(0);
    EXPECT_NE(httpPort, 0) << host->GetProcess().Stdout();
  }

  HttpReply Get(const std::string& path) const { return HttpGet(httpPort, path); }

  std::unique_ptr<HostProcess> host;
  int httpPort = 0;
};

TEST(HttpEndpoint, HealthAnswersOkWhileServingAndUnknownPathsAreNotFound) {
  HttpHost http;
  const HttpReply health = http.Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(http.Get("/nope").status, 404);
  EXPECT_NE(http.host->Log().find("Serving HTTP on 127.0.0.1:" + std::to_string(http.httpPort)),
            std::string::npos);
  ASSERT_EQ(http.host->Stop(), (ExitStatus{0, 0}));
}

// Thousands of overlapping ranges of the status page get the page once.
TEST(HttpEndpoint, ARequestForManyRangesGetsNoMoreThanThePage) {
  HttpHost http;
  const size_t page = http.Get("/").body.size();
  std::string ranges = "bytes=0-";
  // Together with the first one this makes 2600 ranges, each asking for the whole page. Honouring
  // them one by one would multiply the reply by 2600.
  for (int i = 1; i < 2600; ++i) ranges += ",0-";
  RawConnection connection(http.httpPort);
  ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + ranges +
                              "\r\nConnection: close\r\n\r\n"));
  // The request asks for `Connection: close`, so the reply ends when the server closes and its
  // full size can be measured.
  const auto [reply, closed] = connection.ReadToEnd();
  EXPECT_TRUE(closed);
  // A 200 rather than a 206 means the Range header was not applied and the page came as a normal
  // full reply.
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply.substr(0, 200);
  // The 4 is the length of the blank-line separator `\r\n\r\n` between headers and body.
  const size_t body = reply.size() - reply.find("\r\n\r\n") - 4;
  EXPECT_LE(body, page + 200);  // the page may have grown by a warning line since
}

// A second host asking for the same HTTP port fails to start instead of
// sharing it.
TEST(HttpEndpoint, ASecondHostCannotShareTheHttpPort) {
  HttpHost first;
  const std::string taken = "127.0.0.1:" + std::to_string(first.httpPort);
  const RunResult second = RunProgram(BinaryPath("moduleserver"),
                                      {"--name", "Second", "--listen", "127.0.0.1:0", "--http", taken});
  EXPECT_EQ(second.status, (ExitStatus{1, 0}));
  // The whole error output is compared, so this message has to be the only thing the second host
  // prints there.
  EXPECT_EQ(second.err, "moduleserver: cannot serve HTTP on " + taken + ": Address already in use\n");
}

TEST(HttpEndpoint, WithoutHttpNothingIsAnnounced) {
  auto host = StartHost();
  // Waiting for the registration first gives the two absence checks meaning: before start-up is
  // over, an announcement could be missing just because it had not been written yet.
  ASSERT_TRUE(host->WaitForLog("Registered BrokerModule at 127.0.0.1:")) << host->Log();
  EXPECT_EQ(host->GetProcess().Stdout().find("HTTP"), std::string::npos);
  EXPECT_EQ(host->Log().find("HTTP"), std::string::npos);
}

// Served calls, refused registrations and the registry's size show in the
// metrics; a histogram's count follows its calls.
TEST(HttpEndpoint, MetricsFollowServedCallsAndTheRegistry) {
  // The host's own BrokerModule record takes one of the four places, so of the five registrations
  // below m0, m1 and m2 fit while m3 and m4 are refused. That gives the 4 records and 2 refusals
  // checked further down.
  HttpHost http({"--option", "max_records=4"});
  const std::string getInfo = "{service=\"BrokerModuleInterface\",method=\"GetInfo\"}";
  const HttpReply before = http.Get("/metrics");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // The count before the test's own calls is the baseline, and a series not there yet counts as 0.
  // The later checks look at the increase of 25 and not at an absolute number.
  const double calls = Metric(before.body, "moduleserver_calls_received_total" + getInfo).value_or(0);

  ServiceClient<BrokerModuleInterfaceClient> broker(http.host->Port(), "BrokerModuleInterface");
  for (int i = 0; i < 25; ++i) {
    ModuleConnectionInfo found;
    broker->GetInfo(found, "BrokerModule");
  }
  for (int i = 0; i < 5; ++i) broker->Register(Info("m" + std::to_string(i), 900 + i));

  const std::string text = http.Get("/metrics").body;
  EXPECT_EQ(Metric(text, "moduleserver_calls_received_total" + getInfo), calls + 25) << text;
  EXPECT_EQ(Metric(text, "moduleserver_call_duration_seconds_count" + getInfo), calls + 25);
  // Histogram buckets are cumulative, so the `+Inf` bucket has to equal the histogram's count.
  EXPECT_EQ(Metric(text, "moduleserver_call_duration_seconds_bucket{service=\"BrokerModuleInterface\","
                         "method=\"GetInfo\",le=\"+Inf\"}"),
            calls + 25);
  EXPECT_EQ(Metric(text, "brokermodule_registry_records"), 4);
  EXPECT_EQ(Metric(text, "brokermodule_registry_max_records"), 4);
  EXPECT_EQ(Metric(text, "brokermodule_registrations_refused_total"), 2);
  EXPECT_EQ(Metric(text, "brokermodule_registry_failures_total"), 0);
  // `broker` still holds its connection here, so at least one is open. The fallback of -1 makes a
  // missing series fail.
  EXPECT_GE(Metric(text, "moduleserver_connections_open").value_or(-1), 1);
  EXPECT_GT(Metric(text, "moduleserver_connections_limit").value_or(0), 0);
  // The leading newline ties the match to the start of a line. The commit's value is left open, as
  // it differs between builds.
  const size_t buildInfo = text.find("\nmoduleserver_build_info{version=\"" BROKER_VERSION "\",commit=\"");
  ASSERT_NE(buildInfo, std::string::npos) << text;
  EXPECT_NE(text.find("\",etcd=\"yes\"} 1\n", buildInfo), std::string::npos) << text;
  EXPECT_GT(Metric(text, "moduleserver_log_lines_written_total").value_or(0), 0);
  EXPECT_EQ(Metric(text, "moduleserver_log_lines_lost_total"), 0);
  EXPECT_EQ(Metric(text, "brokermodule_changes_refused_total"), 0);
  EXPECT_EQ(Metric(text, "moduleserver_watchdog_refused_total{reason=\"bad_caller\"}"), 0);
  EXPECT_EQ(Metric(text, "moduleserver_subscriptions_refused_total"), 0);
  EXPECT_EQ(Metric(text, "moduleserver_calls_unkept_caller_total"), 0);
  EXPECT_GT(Metric(text, "process_resident_memory_bytes").value_or(0), 1024 * 1024);
  EXPECT_GT(Metric(text, "process_open_fds").value_or(0), 2);
  const double started = Metric(text, "process_start_time_seconds").value_or(0);
  // The start time has to be in Unix seconds and recent: up to one second ahead is allowed for
  // rounding, and up to ten minutes back.
  EXPECT_LE(started, static_cast<double>(std::time(nullptr)) + 1);
  EXPECT_GT(started, static_cast<double>(std::time(nullptr)) - 600);
}

// Lines that cannot be written are counted where an operator looks.
TEST(HttpEndpoint, MetricsCountTheLogLinesLost) {
  HostSettings settings;
  // On Linux `/dev/full` can be opened, but each write to it fails as if the disk were full.
  settings.arguments = {"--http", "127.0.0.1:0", "--log-file", "/dev/full"};
  auto host = StartHost(settings);
  const int port = HttpPort(*host).value_or(0);
  ASSERT_NE(port, 0) << host->GetProcess().Stdout();
  EXPECT_TRUE(Eventually([&] {
    return Metric(HttpGet(port, "/metrics").body, "moduleserver_log_lines_lost_total").value_or(0) >
           0;
  }));
  // With log lines lost the host ends with status 3, where the health test's host ends with 0.
  EXPECT_EQ(host->Stop(), (ExitStatus{3, 0}));
}

// Keeps the order of the records, so comparing the result with a sorted list checks the sorting as
// well.
std::vector<std::string> Names(const json& records) {
  std::vector<std::string> names;
  for (const json& record : records) names.push_back(record.at("name"));
  return names;
}

// More records than one page: the reply is streamed, sorted and complete;
// the prefix filters, also on a page boundary.
TEST(HttpEndpoint, ModulesAreListedSortedStreamedAndFiltered) {
  HttpHost http;
  ServiceClient<BrokerModuleInterfaceClient> broker(http.host->Port(), "BrokerModuleInterface");
  std::vector<std::string> expected = {"BrokerModule"};
  for (int i = 0; i < 2500; ++i) {
    char name[16];
    // Names are registered from m-2499 down to m-0000, so a listing in order of arrival would
    // fail. The zero padding makes the order of the strings the same as that of the numbers.
    std::snprintf(name, sizeof name, "m-%04d", 2499 - i);
    broker->Register(Info(name, 1000 + i));
    expected.push_back(name);
  }
  broker->Register(Info("hidden", 7, NetworkMode::HOSTONLY_));
  expected.push_back("hidden");
  std::sort(expected.begin(), expected.end());

  const HttpReply all = http.Get("/v1/modules");
  ASSERT_EQ(all.status, 200);
  EXPECT_TRUE(all.chunked);
  EXPECT_EQ(all.contentType, "application/json");
  const json records = json::parse(all.body);
  EXPECT_EQ(Names(records), expected);
  const auto hidden = std::find_if(records.begin(), records.end(),
                                   [](const json& r) { return r.at("name") == "hidden"; });
  ASSERT_NE(hidden, records.end());
  // Compares the whole object, so an extra or missing field fails too.
  EXPECT_EQ(*hidden, json::parse(R"({"name":"hidden","host":"10.0.0.1","port":7,"mode":"HOSTONLY_"})"));

  struct Case {
    std::string query;
    size_t count;
    std::string first;
  };
  // m-1 covers m-1000 to m-1999, m-24 covers m-2400 to m-2499, and a prefix that is a full name
  // matches that one record. No match is still a 200 with an empty array.
  for (const Case& c : std::vector<Case>{{"?prefix=m-1", 1000, "m-1000"},
                                         {"?prefix=m-24", 100, "m-2400"},
                                         {"?prefix=m-0001", 1, "m-0001"},
                                         {"?prefix=zz", 0, ""}}) {
    SCOPED_TRACE(c.query);
    const HttpReply filtered = http.Get("/v1/modules" + c.query);
    ASSERT_EQ(filtered.status, 200);
    const std::vector<std::string> names = Names(json::parse(filtered.body));
    EXPECT_EQ(names.size(), c.count);
    if (!names.empty()) {
      EXPECT_EQ(names.front(), c.first);
    }
  }
  const HttpReply tooLong = http.Get("/v1/modules?prefix=" + std::string(257, 'p'));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, "prefix longer than a module name may be\n");
}

// A host of a module that is no broker lists its broker's registrations over
// the wire and reports no registry of its own.
TEST(HttpEndpoint, HostThatIsNoBrokerListsItsBrokersRegistrations) {
  auto broker = StartHost();
  ASSERT_TRUE(broker->WaitForLog("Registered BrokerModule at 127.0.0.1:")) << broker->Log();
  HostSettings settings;
  settings.name = "RuntimeModule";
  // Points the second host at the first one's registry, where it then registers itself; that is
  // why both names are expected in the listing.
  settings.brokerPort = broker->Port();
  HttpHost other({"--module", RUNTIME_MODULE_PATH}, settings);

  const HttpReply listed = other.Get("/v1/modules");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Names(json::parse(listed.body)), (std::vector<std::string>{"BrokerModule", "RuntimeModule"}));
  const std::string metrics = other.Get("/metrics").body;
  EXPECT_EQ(metrics.find("brokermodule_"), std::string::npos);
  EXPECT_NE(metrics.find("moduleserver_calls_received_total"), std::string::npos);
  EXPECT_EQ(other.Get("/healthz").status, 200);

  // Without its broker the listing says why, as one line.
  ASSERT_EQ(broker->Stop(), (ExitStatus{0, 0}));
  const HttpReply gone = other.Get("/v1/modules");
  EXPECT_EQ(gone.status, 502);
  // Only the start of the message is fixed, since the rest is the reason for the failure.
  EXPECT_EQ(gone.body.rfind("the broker did not answer: ", 0), 0u) << gone.body;
  EXPECT_EQ(std::count(gone.body.begin(), gone.body.end(), '\n'), 1);
}

TEST(HttpEndpoint, StatusPageShowsEscapedRegistrationsFilteredAndRecentWarnings) {
  HttpHost http;
  ServiceClient<BrokerModuleInterfaceClient> broker(http.host->Port(), "BrokerModuleInterface");
  broker->Register(Info("<b>evil&", 901));
  broker->Register(Info("alpha", 902));
  broker->Register(Info("", 903));  // warned about and ignored

  // `%3Cb` decodes to `<b`, which selects the first name and leaves out `alpha`.
  const HttpReply page = http.Get("/?prefix=%3Cb");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  const std::string& html = page.body;
  EXPECT_NE(html.find("<td>&lt;b&gt;evil&amp;</td>"), std::string::npos) << html;
  // The raw markup may not appear anywhere on the page, not just in the table cell.
  EXPECT_EQ(html.find("<b>evil"), std::string::npos);
  EXPECT_EQ(html.find("<td>alpha</td>"), std::string::npos);
  // The prefix is echoed into the filter field, so it needs escaping inside an attribute as well.
  EXPECT_NE(html.find("value=\"&lt;b\""), std::string::npos);
  EXPECT_NE(html.find("<li>BrokerAdminInterface</li>"), std::string::npos);
  EXPECT_NE(html.find("<span id=\"health\" class=\"badge ok\">ok</span>"), std::string::npos);
  EXPECT_NE(html.find("<svg id=\"rate\""), std::string::npos);
  EXPECT_NE(html.find("Empty module name passed to Register (call ignored)"), std::string::npos);

  // Shows that `alpha` was absent above because of the filter and not because its registration
  // failed.
  const std::string unfiltered = http.Get("/").body;
  EXPECT_NE(unfiltered.find("<td>alpha</td>"), std::string::npos);
}

}  // namespace
}  // namespace ovra::testing
