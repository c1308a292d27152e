// The broker's health checks as the HTTP endpoint shows them, from a
// registrations source that fills the health map and the check counters:
// the fields of /v1/modules, the status page's health column, and the
// health families of /metrics (a cumulative histogram promtool accepts).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/ops/httpendpoint.h"
#include "client/registrationjson.h"
#include "moduleserver_constants.h"
#include "support/httpclient.h"
#include "support/process.h"
#include "support/wirehelpers.h"

namespace ovra::host {
namespace {

using nlohmann::json;

constexpr int64_t kCheckedAtMs = 1798974330123;  // 2027-01-03T11:05:30.123Z

ModuleConnectionInfo Record(const std::string& name) {
  return testing::MakeInfo(name, "10.0.0.1", 900);
}

// "alive" passed its last check, "dead" failed three in a row, "new" was
// never checked.
class CheckedRegistrations final : public client::RegistrationSource {
 public:
  // The arguments are ignored: every call gets the same three records, so what the endpoint shows
  // doesn't depend on the prefix, the cursor or the limit it passes. "new" gets no entry in the
  // health map, and that absence is how a record counts as never checked.
  RegistrationPage Page(const std::string&, const std::string&, int32_t) override {
    RegistrationPage page;
    page.records = {Record("alive"), Record("dead"), Record("new")};
    page.revision = 42;
    page.health["alive"] = Health(true, 0, 1500);
    page.health["dead"] = Health(false, 3, 2000000);
    return page;
  }
  // Per latency bucket: 2 at most 500 us, 1 at most 5 ms, 4 beyond the last bound.
  RegistryCounters Counters() override {
    RegistryCounters counters;
    counters.unhealthy_records = 1;
    counters.watchers = 5;
    // One slot more than there are bounds: the last one counts the checks slower than the largest
    // bound, which the exposition shows only under le="+Inf". These counts are per bucket, not
    // cumulative; adding them up is left to the endpoint.
    counters.check_latency_buckets.assign(
        g_moduleserver_constants.CHECK_LATENCY_BOUNDS_US.size() + 1, 0);
    counters.check_latency_buckets[0] = 2;
    counters.check_latency_buckets[3] = 1;
    counters.check_latency_buckets.back() = 4;
    // In microseconds, while the metric is in seconds: 8,250,000 us must come out as a _sum of
    // 8.25.
    counters.check_latency_sum_us = 8'250'000;
    return counters;
  }
  // Answers at once with the revision the caller already has, so a watch on this source never
  // blocks and never reports a change.
  WatchAnswer Watch(const std::string&, int64_t after, int32_t) override {
    WatchAnswer answer;
    answer.revision = after;
    return answer;
  }

 private:
  // All checked records share one check time, so a single timestamp serves every expectation
  // below. The latency is filled in although the expected JSON has no field for it; a listing that
  // began to show it would fail the exact comparison.
  static RecordHealth Health(bool healthy, int32_t failures, int64_t latencyUs) {
    RecordHealth health;
    health.healthy = healthy;
    health.failures = failures;
    health.checked_at_ms = kCheckedAtMs;
    health.latency_us = latencyUs;
    return health;
  }
};

class HealthShown : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the real one is known only from what Start
  // returns. The sources are attached after the start, and Attach takes them over by move. The
  // metric names expected below begin with the name set here, in lower case.
  void SetUp() override {
    auto state = std::make_shared<HealthState>();
    state->SetPhase(HealthState::Phase::kServing);
    endpoint = std::make_unique<HttpEndpoint>(client::Address{"127.0.0.1", 0}, state,
                                              std::make_shared<LogSink>(""),
                                              std::make_shared<RecentWarnings>());
    port = endpoint->Start().port;
    HttpSources sources;
    sources.name = "BrokerModule";
    sources.calls = std::make_shared<CallMetrics>();
    sources.statistics = std::make_shared<moduleserverlib::CallStatistics>();
    sources.registrations = std::make_shared<CheckedRegistrations>();
    sources.ownRegistry = true;
    sources.openConnections = [] { return 0; };
    endpoint->Attach(std::move(sources));
  }

  std::unique_ptr<HttpEndpoint> endpoint;
  int port = 0;
};

TEST(IsoTime, WritesMillisecondsSinceTheEpochInUtc) {
  EXPECT_EQ(client::IsoTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(client::IsoTime(kCheckedAtMs), "2027-01-03T11:05:30.123Z");
  // The leap day of a year divisible by 400, one millisecond short of the next second: the
  // fraction must be kept, not rounded up.
  EXPECT_EQ(client::IsoTime(951782400999), "2000-02-29T00:00:00.999Z");
}

TEST_F(HealthShown, ModulesCarryTheLastCheckOfTheRecordsChecked) {
  const testing::HttpReply listed = testing::HttpGet(port, "/v1/modules");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.headers.at("X-Registry-Revision"), "42");
  // Both sides are parsed, so spacing and the order of keys don't matter, but the order of records
  // does, and a missing or additional field fails. "new" must lack the three health fields
  // altogether rather than carry false or zero.
  EXPECT_EQ(json::parse(listed.body), json::parse(R"([
    {"name":"alive","host":"10.0.0.1","port":900,"mode":"NORMAL_","healthy":true,"failures":0,
     "checked_at":"2027-01-03T11:05:30.123Z"},
    {"name":"dead","host":"10.0.0.1","port":900,"mode":"NORMAL_","healthy":false,"failures":3,
     "checked_at":"2027-01-03T11:05:30.123Z"},
    {"name":"new","host":"10.0.0.1","port":900,"mode":"NORMAL_"}])"));
}

TEST_F(HealthShown, TheStatusPageHasAHealthColumn) {
  const std::string html = testing::HttpGet(port, "/").body;
  EXPECT_NE(html.find("<th>Mode</th><th>Health</th></tr>"), std::string::npos) << html;
  // Ends with the bracket that closes the opening tag, so the text appended to it must be the
  // whole start of the cell.
  const std::string title = "<td class=\"k\" title=\"checked 2027-01-03T11:05:30.123Z\">";
  EXPECT_NE(html.find("<td>alive</td><td>10.<wbr>0.<wbr>0.<wbr>1</td><td class=\"n\">900</td>"
                      "<td class=\"k\">NORMAL_</td>" + title + "ok</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find(title + "failed 3&times;</td></tr>"), std::string::npos);
  // A record never checked has an empty health cell without a title, so it can't be mistaken for a
  // passed or failed check.
  EXPECT_NE(html.find("<td>new</td><td>10.<wbr>0.<wbr>0.<wbr>1</td><td class=\"n\">900</td>"
                      "<td class=\"k\">NORMAL_</td><td class=\"k\"></td></tr>"),
            std::string::npos);
}

TEST_F(HealthShown, MetricsHaveTheHealthFamiliesWithACumulativeHistogram) {
  const std::string text = testing::HttpGet(port, "/metrics").body;
  const std::string histogram = "brokermodule_registry_health_check_seconds";
  // The buckets 2, 0, 0, 1 and the 4 beyond the bounds must appear as running totals: 2 up to
  // 0.0025, 3 from 0.005 through 1, and 7 at +Inf, which equals _count.
  for (const std::string& line : std::vector<std::string>{
           "brokermodule_registry_unhealthy_records 1", "brokermodule_registry_watchers 5",
        "# TYPE " + histogram + " histogram", histogram + "_bucket{le=\"0.0005\"} 2",
        histogram + "_bucket{le=\"0.0025\"} 2", histogram + "_bucket{le=\"0.005\"} 3",
        histogram + "_bucket{le=\"1\"} 3", histogram + "_bucket{le=\"+Inf\"} 7",
        histogram + "_sum 8.25", histogram + "_count 7"}) {
    // The newlines on both sides make this match a whole line; without them "_count 7" would also
    // be found in "_count 70".
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // The skip comes after the checks above, so those still run, and can fail the test, on a machine
  // without promtool.
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is missing";
  const std::string file = testing::MakeTempDirectory() + "/metrics.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << text;
  const testing::RunResult checked =
      testing::RunProgram("/bin/sh", {"-c", "promtool check metrics < " + file});
  EXPECT_EQ(checked.status, (testing::ExitStatus{0, 0})) << checked.out << checked.err;
  // Silence is required besides the exit status, so a mere remark from promtool about names or
  // help texts fails the test too.
  EXPECT_EQ(checked.out + checked.err, "");
}

}  // namespace
}  // namespace ovra::host
