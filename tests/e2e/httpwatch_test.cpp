// GET /v1/watch on a real moduleserver's HTTP endpoint: a held watch answers
// as soon as a change lands, a client that passes each answer's revision on
// (starting from /v1/modules or from a watch without `after`) sees every
// change once, a watcher too far behind is told to reset, bad parameters are
// refused, long polls are bounded (by the endpoint and by the broker)
// without holding the other routes, and a
// host stops promptly with a watch in progress (its own registry and a
// broker elsewhere).
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BrokerAdminInterface.h"
#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/httpclient.h"
#include "support/serviceclient.h"
#include "support/wirehelpers.h"

namespace ovra::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

ModuleConnectionInfo Info(const std::string& name, int32_t port) {
  return MakeInfo(name, "10.0.0.1", port);
}

// A host serving --http; a broker unless `settings` say otherwise.
struct WatchedHost {
  explicit WatchedHost(std::vector<std::string> arguments = {}, HostSettings settings = {}) {
    settings.arguments.insert(settings.arguments.end(), {"--http", "127.0.0.1:0"});
    settings.arguments.insert(settings.arguments.end(), arguments.begin(), arguments.end());
    const std::string name = settings.name;
    host = StartHost(std::move(settings));
    EXPECT_TRUE(host->WaitForLog("Registered " + name + " at 127.0.0.1:")) << host->Log();
    httpPort = HttpPort(*host).value_or(0);
    EXPECT_NE(httpPort, 0);
  }

  HttpReply Get(const std::string& target) const { return HttpGet(httpPort, target); }

  json Watch(const std::string& query) const {
    const HttpReply reply = Get("/v1/watch?" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.contentType, "application/json");
    return reply.status == 200 ? json::parse(reply.body) : json();
  }

  // A watch on a thread of its own.
  std::future<HttpReply> Held(const std::string& query) const {
    return std::async(std::launch::async, [port = httpPort, query] {
      return HttpGet(port, "/v1/watch?" + query, seconds(70));
    });
  }

  // The broker's watches waiting now, from /metrics.
  int Watchers() const {
    const std::string text = Get("/metrics").body;
    const std::string series = "\nbrokermodule_registry_watchers ";
    const size_t at = text.find(series);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + series.size()));
  }

  void Register(const std::string& name, int32_t port) const {
    ServiceClient<BrokerModuleInterfaceClient>(host->Port(), "BrokerModuleInterface")
        ->Register(Info(name, port));
  }

  std::unique_ptr<HostProcess> host;
  int httpPort = 0;
};

HttpReply Within(std::future<HttpReply>& reply, std::chrono::seconds limit) {
  if (reply.wait_for(limit) != std::future_status::ready) return {};
  return reply.get();
}

TEST(HttpWatch, AHeldWatchAnswersAsSoonAsARegisterLands) {
  WatchedHost http;
  const json start = http.Watch("prefix=db");
  EXPECT_EQ(start.at("changes"), json::array());
  EXPECT_EQ(start.at("reset"), false);
  const int64_t revision = start.at("revision");
  EXPECT_GT(revision, 0);

  auto held = http.Held("prefix=db&wait=60&after=" + std::to_string(revision));
  ASSERT_TRUE(Eventually([&] { return http.Watchers() == 1; }));
  http.Register("other", 900);  // not under the prefix: the watch goes on
  http.Register("db-main", 901);
  const HttpReply answered = Within(held, seconds(20));
  ASSERT_EQ(answered.status, 200) << answered.body;
  const json answer = json::parse(answered.body);
  ASSERT_EQ(answer.at("changes").size(), 1u) << answer;
  const json& change = answer.at("changes")[0];
  EXPECT_EQ(change, json::parse(R"({"name":"db-main","removed":false,"host":"10.0.0.1","port":901,)"
                                R"("mode":"NORMAL_","revision":)" +
                                std::to_string(change.at("revision").get<int64_t>()) + "}"));
  EXPECT_EQ(answer.at("revision"), change.at("revision"));
  EXPECT_EQ(answer.at("reset"), false);
  EXPECT_GT(change.at("revision").get<int64_t>(), revision);
}

// Changes made while the client is between two watches come with the next.
TEST(HttpWatch, EachAnswersRevisionContinuesWithoutLossFromTheListingOrAFirstWatch) {
  WatchedHost http;
  http.Register("n-before", 800);
  const HttpReply listed = http.Get("/v1/modules?prefix=n-");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.headers.count("X-Registry-Revision"), 1u);
  EXPECT_EQ(json::parse(listed.body).size(), 1u);

  constexpr int kNames = 60;
  std::thread writer([&] {
    ServiceClient<BrokerModuleInterfaceClient> broker(http.host->Port(), "BrokerModuleInterface");
    for (int i = 0; i < kNames; ++i) {
      broker->Register(Info("n-" + std::to_string(100 + i), 1000 + i));
      if (i % 2) broker->Unregister("n-" + std::to_string(100 + i - 1));
    }
  });
  std::vector<std::string> seen;
  int64_t revision = std::stoll(listed.headers.at("X-Registry-Revision"));
  const bool complete = Eventually([&] {
    const json answer = http.Watch("prefix=n-&wait=5&after=" + std::to_string(revision));
    for (const json& change : answer.value("changes", json::array())) {
      EXPECT_GT(change.at("revision").get<int64_t>(), revision);
      seen.push_back(std::string(change.at("removed") ? "-" : "+") + change.at("name").get<std::string>());
    }
    revision = answer.value("revision", revision);
    return seen.size() >= kNames * 3 / 2;
  });
  writer.join();
  ASSERT_TRUE(complete) << seen.size();
  std::vector<std::string> expected;
  for (int i = 0; i < kNames; ++i) {
    expected.push_back("+n-" + std::to_string(100 + i));
    if (i % 2) expected.push_back("-n-" + std::to_string(100 + i - 1));
  }
  EXPECT_EQ(seen, expected);

  // From a first watch without `after`: the next change only.
  const int64_t now = http.Watch("prefix=n-").at("revision");
  EXPECT_GE(now, revision);
  http.Register("n-after", 801);
  const json next = http.Watch("prefix=n-&wait=10&after=" + std::to_string(now));
  ASSERT_EQ(next.at("changes").size(), 1u);
  EXPECT_EQ(next.at("changes")[0].at("name"), "n-after");
}

TEST(HttpWatch, AWatcherBehindTheKeptHistoryResetsAndContinuesFromTheListing) {
  WatchedHost http({"--option", "watch_history=16"});
  const int64_t start = http.Watch("").at("revision");
  for (int i = 0; i < 40; ++i) http.Register("r-" + std::to_string(i), 1000 + i);
  const json behind = http.Watch("wait=5&after=" + std::to_string(start));
  EXPECT_EQ(behind.at("reset"), true);
  EXPECT_EQ(behind.at("changes"), json::array());

  const HttpReply listed = http.Get("/v1/modules?prefix=r-");
  EXPECT_EQ(json::parse(listed.body).size(), 40u);
  const std::string revision = listed.headers.at("X-Registry-Revision");
  http.Register("r-last", 999);
  const json next = http.Watch("wait=10&after=" + revision);
  EXPECT_EQ(next.at("reset"), false);
  ASSERT_EQ(next.at("changes").size(), 1u);
  EXPECT_EQ(next.at("changes")[0].at("name"), "r-last");
}

TEST(HttpWatch, BadParametersAreRefusedWithTheReason) {
  WatchedHost http;
  const std::string badAfter = "after must be a revision: a whole number from 0\n";
  const std::string badWait = "wait must be whole seconds from 0 to 60\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"after=abc", badAfter},
      {"after=-1", badAfter},
      {"after=+5", badAfter},
      {"after=12x", badAfter},
      {"after=99999999999999999999", badAfter},
      {"after=1&wait=61", badWait},
      {"after=1&wait=-1", badWait},
      {"after=1&wait=1.5", badWait},
      {"wait=soon", badWait},
      {"prefix=" + std::string(257, 'p'), "prefix longer than a module name may be\n"},
  };
  for (const auto& [query, reason] : cases) {
    SCOPED_TRACE(query.substr(0, 40));
    const HttpReply refused = http.Get("/v1/watch?" + query);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, reason);
  }
}

// The HTTP server has four route workers; 64 held watches take none of them.
TEST(HttpWatch, LongPollsAreBoundedAndHoldNoOtherRoute) {
  WatchedHost http;
  const std::string after = "prefix=none&wait=60&after=" +
                            std::to_string(http.Watch("").at("revision").get<int64_t>());
  std::vector<std::future<HttpReply>> held;
  for (int i = 0; i < 64; ++i) held.push_back(http.Held(after));
  ASSERT_TRUE(Eventually([&] { return http.Watchers() == 64; })) << http.Watchers();

  const HttpReply refused = http.Get("/v1/watch?" + after);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many watches\n");
  EXPECT_EQ(http.Get("/healthz").status, 200);
  EXPECT_EQ(http.Get("/v1/modules").status, 200);
  EXPECT_EQ(http.Watch("").at("reset"), false);  // a watch that does not wait is answered

  http.Register("none-1", 900);
  for (auto& reply : held) {
    const HttpReply answered = Within(reply, seconds(20));
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(json::parse(answered.body).at("changes").size(), 1u);
  }
}

// The broker's own bound on waiting watches (max_watchers) is its problem to
// tell: the watch beyond it is answered 503 with the broker's reason.
// The one watch allowed is held over Thrift: it waits without a break.
TEST(HttpWatch, AWatchTheBrokerRefusesIsAnsweredUnavailableWithItsReason) {
  WatchedHost http({"--option", "max_watchers=1"});
  const int64_t revision = http.Watch("").at("revision");
  auto held = std::async(std::launch::async, [&] {
    ServiceClient<BrokerAdminInterfaceClient> admin(http.host->Port(), "BrokerAdminInterface", 70000);
    WatchAnswer answer;
    admin->Watch(answer, "none", revision, 60000);
    return answer.changes.size();
  });
  ASSERT_TRUE(Eventually([&] { return http.Watchers() == 1; }));
  const HttpReply refused = http.Get("/v1/watch?prefix=none&after=" + std::to_string(revision));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "the broker cannot watch: too many watchers (1) at this broker\n");
  http.Register("none-1", 900);
  ASSERT_EQ(held.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(held.get(), 1u);
}

// A host stops while a watch waits for a minute: at once for its own
// registry, within a slice of the wait for a broker elsewhere.
TEST(HttpWatch, AHostStopsPromptlyWithAWatchInProgress) {
  WatchedHost broker;
  HostSettings settings;
  settings.name = "RuntimeModule";
  settings.brokerPort = broker.host->Port();
  WatchedHost remote({"--module", RUNTIME_MODULE_PATH}, settings);
  const std::string query = "prefix=none&wait=60&after=";
  auto remoteHeld =
      remote.Held(query + std::to_string(remote.Watch("").at("revision").get<int64_t>()));
  auto ownHeld = broker.Held(query + std::to_string(broker.Watch("").at("revision").get<int64_t>()));
  ASSERT_TRUE(Eventually([&] { return broker.Watchers() == 2; }));

  EXPECT_EQ(remote.host->Stop(seconds(10)), (ExitStatus{0, 0}));
  EXPECT_EQ(broker.host->Stop(seconds(10)), (ExitStatus{0, 0}));
  Within(remoteHeld, seconds(10));
  Within(ownHeld, seconds(10));
}

}  // namespace
}  // namespace ovra::testing
