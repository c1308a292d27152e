// The broker killed and restarted while callers reach a module through the
// framework (broker lookup, cache, pooled connections, two attempts), and then
// the module itself killed and restarted on another port. Callers get the
// framework's errors, never a hang or another kind of failure, and recover once
// the broker is back and the module has registered again: the stale pooled
// connections are dropped and replaced. Both hosts then stop on SIGTERM, with
// calls still running, with exit status 0 and a flushed log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrokerModuleInterface.h"
#include "StatisticInterface.h"
#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/outbound/brokercache.h"
#include "moduleserver/outbound/callpolicy.h"
#include "support/eventually.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::reliability {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ExitStatus;
using testing::HostProcess;
using testing::ServiceClient;

// A framework call of StatisticInterface.GetStatistics at a module found by
// name through the broker: what a module's reporting clients do, on a service
// every module serves.
class StatisticProbe {
 public:
  StatisticProbe(const moduleserverlib::ModuleConnection& broker, const std::string& target,
                 std::shared_ptr<moduleserverlib::BrokerCache> cache)
      : call(broker, Named(target), "StatisticInterface", "StatisticProbe", nullptr, nullptr,
             std::move(cache)) {}

  void Get() {
    ModuleStatistics result;
    call.Call("GetStatistics",
              [&](StatisticInterfaceClient& client) { client.GetStatistics(result); }, nullptr);
  }

 private:
  static moduleserverlib::ModuleConnection Named(const std::string& name) {
    ModuleConnectionInfo info;
    info.name = name;
    return moduleserverlib::ModuleConnection(info);
  }

  moduleserverlib::CallPolicy<StatisticInterfaceClient> call;
};

// Callers on threads of their own, half of them with a shared broker cache
// (as in a module) and half without (a lookup for every call), all sharing
// the one broker record and so its pool of broker connections.
class Callers {
 public:
  static constexpr int kThreads = 6;

  explicit Callers(int brokerPort) {
    ModuleConnectionInfo info;
    info.name = "BrokerModule";
    info.host = "127.0.0.1";
    info.port = brokerPort;
    broker = moduleserverlib::ModuleConnection(info);
    auto cache = std::make_shared<moduleserverlib::BrokerCache>();
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([this, i, cache] { Run(i, i % 2 == 0 ? cache : nullptr); });
    }
  }

  ~Callers() { Stop(); }

  void Stop() {
    running = false;
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  // Successes and framework errors of all callers since the last Reset.
  int Successes() { return successes; }
  int Errors() { return errors; }
  void Reset() {
    successes = 0;
    errors = 0;
    std::lock_guard guard(lock);
    succeededSinceReset.assign(kThreads, false);
  }
  // True when every caller has succeeded since the last Reset.
  bool AllRecovered() {
    std::lock_guard guard(lock);
    for (bool ok : succeededSinceReset) {
      if (!ok) return false;
    }
    return true;
  }

  std::vector<std::string> Faults() {
    std::lock_guard guard(lock);
    return faults;
  }

 private:
  void Run(int index, std::shared_ptr<moduleserverlib::BrokerCache> cache) {
    while (running) {
      const auto start = std::chrono::steady_clock::now();
      std::string fault;
      try {
        StatisticProbe(broker, "Target", cache).Get();
        ++successes;
        std::lock_guard guard(lock);
        if (index < static_cast<int>(succeededSinceReset.size())) {
          succeededSinceReset[index] = true;
        }
      } catch (const moduleserverlib::Exception&) {
        ++errors;
      } catch (const moduleserverlib::ErrorList&) {
        ++errors;  // the time-out form
      } catch (const std::exception& e) {
        fault = std::string("not a framework error: ") + e.what();
      }
      // Two attempts, each bounded by the socket time-outs, and a lookup.
      if (std::chrono::steady_clock::now() - start > 60s) fault = "a call hung";
      if (!fault.empty()) {
        std::lock_guard guard(lock);
        faults.push_back(fault);
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  moduleserverlib::ModuleConnection broker;
  std::atomic<bool> running{true};
  std::atomic<int> successes{0};
  std::atomic<int> errors{0};
  std::mutex lock;  // guards the two members below
  std::vector<bool> succeededSinceReset = std::vector<bool>(kThreads, false);
  std::vector<std::string> faults;
  std::vector<std::thread> threads;
};

bool Registered(int brokerPort, const std::string& name, int port) {
  try {
    ServiceClient<BrokerModuleInterfaceClient> broker(brokerPort, "BrokerModuleInterface", 2000);
    ModuleConnectionInfo found;
    broker->GetInfo(found, name);
    return found.port == port;
  } catch (const std::exception&) {
    return false;
  }
}

// The broker on `port`, or on a port of its choosing for 0.
std::unique_ptr<HostProcess> StartBroker(int port = 0) {
  testing::HostSettings settings;
  settings.port = port;
  settings.arguments = {"--check-interval", "200", "--log-level", "6"};
  return testing::StartHost(settings);
}

std::unique_ptr<HostProcess> StartTarget(int brokerPort) {
  testing::HostSettings settings;
  settings.name = "Target";
  settings.brokerPort = brokerPort;
  settings.arguments = {"--check-interval", "200", "--log-level", "6"};
  return testing::StartHost(settings);
}

// Prints how long `phase` took and what the callers saw meanwhile.
class Phase {
 public:
  Phase(const char* name, Callers& callers)
      : name(name), callers(callers), start(std::chrono::steady_clock::now()) {}
  ~Phase() {
    std::printf("%s: %.0f ms, %d calls succeeded, %d framework errors\n", name,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count(),
                callers.Successes(), callers.Errors());
  }

 private:
  const char* name;
  Callers& callers;
  const std::chrono::steady_clock::time_point start;
};

TEST(BrokerRestart, CallersGetFrameworkErrorsAndRecover) {
  auto broker = StartBroker();
  const int brokerPort = broker->Port();  // the restarted broker takes it again
  auto target = StartTarget(brokerPort);
  ASSERT_TRUE(Eventually([&] { return Registered(brokerPort, "Target", target->Port()); }, 30s));

  Callers callers(brokerPort);
  ASSERT_TRUE(Eventually([&] { return callers.AllRecovered(); }, 60s)) << "no call succeeded";

  // The broker dies: callers without a cached address get framework errors;
  // callers with one keep reaching the module.
  callers.Reset();
  {
    Phase phase("broker down", callers);
    broker->Kill();
    EXPECT_TRUE(Eventually([&] { return callers.Errors() >= 3 * Callers::kThreads; }, 60s));
  }

  // It comes back empty on the same port; the module registers again and
  // every caller reaches it, over fresh broker connections.
  callers.Reset();
  {
    Phase phase("broker restarted, until every caller succeeded", callers);
    broker = StartBroker(brokerPort);
    EXPECT_TRUE(Eventually([&] { return callers.AllRecovered(); }, 60s))
        << "callers did not recover";
  }

  // The module dies and comes back on another port: the cached address and
  // its pooled connections fail, the broker's new answer replaces them.
  callers.Reset();
  {
    Phase phase("module down", callers);
    target->Kill();
    EXPECT_TRUE(Eventually([&] { return callers.Errors() >= 3 * Callers::kThreads; }, 60s));
  }
  callers.Reset();
  {
    Phase phase("module restarted elsewhere, until every caller succeeded", callers);
    target = StartTarget(brokerPort);
    EXPECT_TRUE(Eventually([&] { return callers.AllRecovered(); }, 60s))
        << "callers did not recover";
  }
  EXPECT_TRUE(Registered(brokerPort, "Target", target->Port()));

  // Stopped while the callers are still calling.
  EXPECT_EQ(target->Stop(60s), (ExitStatus{0, 0}));
  EXPECT_EQ(broker->Stop(60s), (ExitStatus{0, 0}));
  callers.Stop();
  EXPECT_NE(target->Log().find("Target stopped"), std::string::npos);
  EXPECT_NE(broker->Log().find("BrokerModule stopped"), std::string::npos);
  for (const auto& fault : callers.Faults()) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace ovra::reliability
