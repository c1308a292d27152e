// A host with --watch-broker keeps its broker cache in step with the broker:
// the first report after its target "RuntimeModule" moved, was removed or
// the broker restarted or died (the caller moving on to another) goes where
// the broker says, even though the old address still answers. Without the flag the cached address serves as long
// as it answers. The reports are failure reports of watchdog answers to a
// closed port, which the host sends to "RuntimeModule" by name.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BrokerModuleInterface.h"
#include "WatchdogInterface.h"
#include "handlers/reportpeers.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

constexpr const char* kTarget = "RuntimeModule";

std::string CachedText(int port) {
  return "MC: [RuntimeModule;RuntimeErrorInterface; 127.0.0.1:" + std::to_string(port) + "]";
}

std::string At(int port) { return "127.0.0.1:" + std::to_string(port); }

// A broker host, the two places "RuntimeModule" can be, and a host that
// reports to it through the broker, watching it when asked. With a spare
// broker, which has "RuntimeModule" at b, the caller is given both brokers.
struct Hosts {
  Hosts(bool watch, bool spareBroker) {
    broker = StartHost();
    Register(*broker, a);
    HostSettings settings;
    settings.name = "Caller";
    settings.arguments = {"--broker", At(broker->Port())};
    if (spareBroker) {
      spare = StartHost();
      Register(*spare, b);
      settings.arguments[1] += "," + At(spare->Port());
    }
    if (watch) settings.arguments.push_back("--watch-broker");
    caller = StartHost(settings);
    // The watch starts by dropping what is cached: before the first report.
    if (watch && !caller->WaitForLog(" from revision ")) {
      throw std::runtime_error("the watch did not start: " + caller->Log());
    }
  }

  static void Register(HostProcess& at, const ReportingModule& target) {
    ServiceClient<BrokerModuleInterfaceClient> client(at.Port(), "BrokerModuleInterface");
    client->Register(MakeInfo(kTarget, "127.0.0.1", target.server.Port()));
  }
  void Unregister() {
    ServiceClient<BrokerModuleInterfaceClient> client(broker->Port(), "BrokerModuleInterface");
    client->Unregister(kTarget);
  }
  // The broker starts again on its port, knowing nothing.
  void RestartBroker() {
    const int port = broker->Port();
    broker->Kill();
    HostSettings settings;
    settings.port = port;
    broker = StartHost(settings);
  }

  // A watchdog answer to a closed port fails, and the caller reports it;
  // each time from another loopback address, so that the caller logs the
  // records of each failure rather than only counting repeated ones.
  void Report() {
    ServiceClient<WatchdogInterfaceClient> watchdog(caller->Port(), "WatchdogInterface");
    RequestId id;
    const std::string host = "127.0.0." + std::to_string(2 + reports++);
    watchdog->Ping(id, moduleserverlib::MakeCaller(host, FreePort()));
  }

  std::unique_ptr<HostProcess> broker;
  std::unique_ptr<HostProcess> spare;
  ReportingModule a;
  ReportingModule b;
  std::unique_ptr<HostProcess> caller;
  int reports = 0;
};

enum class Reached { kA, kB, kNowhere };

TEST(BrokerWatch, TheFirstReportAfterAChangeGoesWhereTheBrokerSays) {
  struct Case {
    std::string what;
    bool watch;
    bool spareBroker;
    std::function<void(Hosts&)> change;
    // The caller's log line that tells its cache has taken the change in.
    std::function<std::string(Hosts&)> learned;
    Reached reached;
  };
  const auto move = [](Hosts& hosts) { Hosts::Register(*hosts.broker, hosts.b); };
  const auto remove = [](Hosts& hosts) { hosts.Unregister(); };
  const auto restart = [](Hosts& hosts) {
    hosts.RestartBroker();
    Hosts::Register(*hosts.broker, hosts.b);
  };
  // The caller moves on to the spare broker, which has "RuntimeModule" at b.
  const auto brokerDies = [](Hosts& hosts) { hosts.broker->Kill(); };
  const auto startsAgain = [](Hosts& h) {
    return CachedText(h.a.server.Port()) + " dropped (broker watch starts again)";
  };
  const auto nothing = [](Hosts&) { return std::string(); };
  const std::vector<Case> cases = {
      {"moved, watched", true, false, move,
       [](Hosts& h) { return CachedText(h.b.server.Port()) + " added (moved at the broker)"; },
       Reached::kB},
      {"moved, not watched", false, false, move, nothing, Reached::kA},
      {"removed, watched", true, false, remove,
       [](Hosts& h) { return CachedText(h.a.server.Port()) + " dropped (removed at the broker)"; },
       Reached::kNowhere},
      {"removed, not watched", false, false, remove, nothing, Reached::kA},
      {"the broker restarted, watched", true, false, restart, startsAgain, Reached::kB},
      {"the broker restarted, not watched", false, false, restart, nothing, Reached::kA},
      {"the broker died, watched", true, true, brokerDies, startsAgain, Reached::kB},
      {"the broker died, not watched", false, true, brokerDies, nothing, Reached::kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hosts hosts(c.watch, c.spareBroker);
    hosts.Report();
    ASSERT_TRUE(hosts.a.peer->WaitReports(1)) << hosts.caller->Log();

    c.change(hosts);
    const std::string learned = c.learned(hosts);
    if (!learned.empty()) {
      ASSERT_TRUE(hosts.caller->WaitForLog(learned)) << hosts.caller->Log();
    }
    hosts.Report();
    switch (c.reached) {
      case Reached::kA:
        EXPECT_TRUE(hosts.a.peer->WaitReports(2)) << hosts.caller->Log();
        break;
      case Reached::kB:
        EXPECT_TRUE(hosts.b.peer->WaitReports(1)) << hosts.caller->Log();
        break;
      case Reached::kNowhere:
        // Its report failed: the broker knows no "RuntimeModule".
        EXPECT_TRUE(hosts.caller->WaitForLog("ReportRuntimeError()")) << hosts.caller->Log();
        break;
    }
    EXPECT_EQ(hosts.a.peer->Reports().size(), c.reached == Reached::kA ? 2u : 1u);
    EXPECT_EQ(hosts.b.peer->Reports().size(), c.reached == Reached::kB ? 1u : 0u);

    // The watch waits at the broker far longer than this: stopping ends it.
    const auto stopped = hosts.caller->Stop(std::chrono::seconds(10));
    ASSERT_TRUE(stopped) << hosts.caller->Log();
    EXPECT_EQ(stopped->code, 0);
  }
}

}  // namespace
}  // namespace ovra::testing
