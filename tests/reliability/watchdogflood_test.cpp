// A flood of watchdog pings whose answers go to a caller that accepts and
// never answers, so that answers pile up far beyond the 100 that run at once.
// Each Ping still returns its request id at once, the host's resident memory
// stays within a bound, GetInfo keeps answering throughout, and a SIGTERM with
// the answers still waiting ends the host with exit status 0 and a flushed log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrokerModuleInterface.h"
#include "WatchdogInterface.h"
#include "reliability/hostprocess.h"
#include "support/rawserver.h"

namespace ovra::reliability {
namespace {

constexpr int kFloodConnections = 8;
constexpr int kPingsPerConnection = 4000;

// Resident memory the flood may add to the host. Holding every waiting answer
// on a thread of its own would take far more: a stack per answer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kGrowthBoundKb = 512 * 1024;  // sanitizer shadow and quarantine
#else
constexpr long kGrowthBoundKb = 256 * 1024;
#endif

TEST(WatchdogFlood, UnreachableCallerKeepsMemoryBoundedAndLookupsAnswered) {
  testing::RawServer silent(testing::RawServer::Silent);
  HostProcess host({"--log-level", "6"});
  ASSERT_TRUE(host.Running());
  ServiceClient<BrokerModuleInterfaceClient> broker(host.Port(), "BrokerModuleInterface");
  ModuleConnectionInfo own;
  own.name = "FloodProbe";
  own.host = "127.0.0.1";
  own.port = 1;
  broker->Register(own);
  const long baselineKb = ResourcesOf(host.Pid()).residentKb;

  std::atomic<bool> flooding{true};
  std::atomic<long> peakKb{baselineKb};
  std::vector<double> lookupMs;
  std::atomic<int> lookupFaults{0};
  std::thread observer([&] {
    while (flooding) {
      const auto start = std::chrono::steady_clock::now();
      try {
        ModuleConnectionInfo found;
        broker->GetInfo(found, "FloodProbe");
        if (found.port != 1) ++lookupFaults;
      } catch (const std::exception&) {
        ++lookupFaults;
      }
      lookupMs.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      peakKb = std::max(peakKb.load(), ResourcesOf(host.Pid()).residentKb);
      std::this_thread::sleep_for(20ms);
    }
  });

  std::vector<double> pingMs;
  std::mutex pingLock;
  std::vector<std::thread> flood;
  for (int c = 0; c < kFloodConnections; ++c) {
    flood.emplace_back([&] {
      std::vector<double> mine;
      try {
        ServiceClient<WatchdogInterfaceClient> watchdog(host.Port(), "WatchdogInterface");
        Caller caller;
        caller.host = "127.0.0.1";
        caller.port = silent.Port();
        for (int i = 0; i < kPingsPerConnection; ++i) {
          const auto start = std::chrono::steady_clock::now();
          RequestId id;
          watchdog->Ping(id, caller);
          mine.push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start)
                             .count());
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "Ping failed: " << e.what();
      }
      std::lock_guard guard(pingLock);
      pingMs.insert(pingMs.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : flood) thread.join();
  std::this_thread::sleep_for(2s);  // answers keep waiting; the host keeps answering
  flooding = false;
  observer.join();

  EXPECT_EQ(pingMs.size(), static_cast<size_t>(kFloodConnections * kPingsPerConnection));
  EXPECT_EQ(lookupFaults.load(), 0);
  EXPECT_LT(peakKb.load() - baselineKb, kGrowthBoundKb);
  std::printf("watchdog flood: %zu pings: p99 %.2f ms; %zu lookups meanwhile: p99 %.2f ms, "
              "max %.2f ms; resident memory %ld kB -> peak %ld kB\n",
              pingMs.size(), Percentile(pingMs, 0.99), lookupMs.size(),
              Percentile(lookupMs, 0.99), Percentile(lookupMs, 1.0), baselineKb, peakKb.load());

  EXPECT_TRUE(ExitedCleanly(host.Stop(SIGTERM)));
  EXPECT_NE(host.Log().find("BrokerModule stopped"), std::string::npos);
}

}  // namespace
}  // namespace ovra::reliability
