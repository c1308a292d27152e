// The broker under load: 500 connections at once register, look up and
// unregister, each on its own names and all on a few shared names. Every
// registration that should exist afterwards is there with the fields it was
// given, none is torn, and a SIGTERM in the middle of such load ends the broker
// with exit status 0 and a flushed log. Latencies are printed, not asserted.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/hostprocess.h"
#include "support/percentile.h"
#include "support/process.h"
#include "support/serviceclient.h"

namespace ovra::reliability {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ExitStatus;
using testing::Percentile;

constexpr int kConnections = 500;
constexpr int kRounds = 12;
constexpr int kOwnNames = 4;     // names per connection, reused across rounds
constexpr int kSharedNames = 8;  // names every connection writes

using Broker = testing::ServiceClient<BrokerModuleInterfaceClient>;

// A record whose fields all derive from `id`, so that a mixture of two writes
// shows as fields that disagree.
ModuleConnectionInfo Derived(const std::string& name, int id) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = "10." + std::to_string(id / 65536 % 256) + "." + std::to_string(id / 256 % 256) +
              "." + std::to_string(id % 256);
  info.port = 1000 + id;
  info.mode = static_cast<NetworkMode::type>(id % 2);
  return info;
}

bool Consistent(const ModuleConnectionInfo& info) {
  return info.port >= 1000 && info == Derived(info.name, info.port - 1000);
}

bool Same(const ModuleConnectionInfo& a, const ModuleConnectionInfo& b) {
  return a.name == b.name && a.host == b.host && a.port == b.port && a.mode == b.mode;
}

struct Outcome {
  std::atomic<long> calls{0};
  std::mutex lock;  // guards everything below
  std::map<std::string, std::optional<ModuleConnectionInfo>> expected;
  std::vector<double> latenciesMs;
  std::vector<std::string> faults;
};

// One connection's work: its own names with checks after every write, and
// writes to the shared names.
void Work(int connection, Broker& broker, Outcome& outcome) {
  std::map<std::string, std::optional<ModuleConnectionInfo>> mine;
  std::vector<double> latencies;
  std::vector<std::string> faults;
  const auto timed = [&latencies, &outcome](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    ++outcome.calls;
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "m" + std::to_string(connection) + "-" +
                             std::to_string(round % kOwnNames);
    const int id = connection * kRounds + round;
    const ModuleConnectionInfo record = Derived(name, id);
    ModuleConnectionInfo found;
    timed([&] { broker->Register(record); });
    timed([&] { broker->GetInfo(found, name); });
    if (!Same(found, record)) faults.push_back("lost or changed after Register: " + name);
    mine[name] = record;
    if (round % 3 == 2) {
      timed([&] { broker->Unregister(name); });
      timed([&] { broker->GetInfo(found, name); });
      if (!found.name.empty()) faults.push_back("still there after Unregister: " + name);
      mine[name] = std::nullopt;
    }
    const std::string shared = "shared-" + std::to_string(id % kSharedNames);
    timed([&] { broker->Register(Derived(shared, id)); });
    timed([&] { broker->GetInfo(found, shared); });
    if (!Consistent(found)) faults.push_back("torn shared record: " + shared);
  }
  std::lock_guard guard(outcome.lock);
  outcome.expected.merge(mine);
  outcome.latenciesMs.insert(outcome.latenciesMs.end(), latencies.begin(), latencies.end());
  outcome.faults.insert(outcome.faults.end(), faults.begin(), faults.end());
}

// Opens every connection first, then lets all of them work at once.
void RunConnections(int port, Outcome& outcome) {
  std::vector<std::unique_ptr<Broker>> brokers;
  try {
    for (int i = 0; i < kConnections; ++i) {
      brokers.push_back(std::make_unique<Broker>(port, "BrokerModuleInterface", 30000));
    }
  } catch (const std::exception& e) {
    outcome.faults.push_back(std::string("cannot connect: ") + e.what());
    return;
  }
  std::barrier start(kConnections);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        Work(i, *brokers[i], outcome);
      } catch (const std::exception& e) {
        std::lock_guard guard(outcome.lock);
        outcome.faults.push_back(std::string("connection failed: ") + e.what());
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(RegistryLoad, ConcurrentConnectionsKeepEveryRegistration) {
  testing::RaiseDescriptorLimit();
  testing::HostSettings settings;
  // All connections come from one address, the host's own registration
  // checks too.
  settings.arguments = {"--log-level", "6", "--max-connections-per-peer",
                        std::to_string(kConnections + 2)};
  const auto broker = testing::StartHost(settings);

  Outcome outcome;
  RunConnections(broker->Port(), outcome);
  for (const auto& fault : outcome.faults) ADD_FAILURE() << fault;

  Broker check(broker->Port(), "BrokerModuleInterface");
  for (const auto& [name, record] : outcome.expected) {
    ModuleConnectionInfo found;
    check->GetInfo(found, name);
    if (record) {
      EXPECT_TRUE(Same(found, *record)) << name << " is not as registered last";
    } else {
      EXPECT_TRUE(found.name.empty()) << name << " should be unregistered";
    }
  }
  for (int k = 0; k < kSharedNames; ++k) {
    ModuleConnectionInfo found;
    check->GetInfo(found, "shared-" + std::to_string(k));
    EXPECT_TRUE(Consistent(found)) << "shared-" << k;
  }
  std::printf("registry load: %zu calls on %d connections: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              outcome.latenciesMs.size(), kConnections, Percentile(outcome.latenciesMs, 0.50),
              Percentile(outcome.latenciesMs, 0.99), Percentile(outcome.latenciesMs, 1.0));

  EXPECT_EQ(broker->Stop(60s), (ExitStatus{0, 0}));
  EXPECT_NE(broker->Log().find("BrokerModule stopped"), std::string::npos);
}

TEST(RegistryLoad, SigtermDuringLoadExitsCleanly) {
  testing::RaiseDescriptorLimit();
  testing::HostSettings settings;
  // All connections come from one address, the host's own registration
  // checks too.
  settings.arguments = {"--log-level", "6", "--max-connections-per-peer",
                        std::to_string(kConnections + 2)};
  const auto broker = testing::StartHost(settings);

  Outcome outcome;  // the calls cut off by the stop fail; only the exit counts
  std::thread load([&] { RunConnections(broker->Port(), outcome); });
  EXPECT_TRUE(Eventually([&] { return outcome.calls > kConnections * kRounds; }, 120s));
  const auto status = broker->Stop(60s);
  load.join();
  EXPECT_EQ(status, (ExitStatus{0, 0}));
  EXPECT_NE(broker->Log().find("BrokerModule stopped"), std::string::npos);
}

}  // namespace
}  // namespace ovra::reliability
