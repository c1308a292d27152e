// Floods of watchdog pings from one caller address. Toward a caller that
// accepts and never answers, the answers pile up beyond the 100 that run at
// once: each Ping returns its request id or is refused at once, the host's
// resident memory stays within a bound, GetInfo keeps answering throughout,
// and a SIGTERM with the answers still waiting ends the host with exit status
// 0 and a flushed log. Toward a caller that hangs up at once, the host
// connects twice per admitted answer (the answer and its report), and its log
// stays a few lines long.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TApplicationException.h>

#include "BrokerModuleInterface.h"
#include "WatchdogInterface.h"
#include "support/eventually.h"
#include "support/hostprocess.h"
#include "support/percentile.h"
#include "support/process.h"
#include "support/rawserver.h"
#include "support/serviceclient.h"

namespace ovra::reliability {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ExitStatus;
using testing::Percentile;
using testing::ResidentKilobytes;
using testing::ServiceClient;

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
  testing::HostSettings settings;
  settings.arguments = {"--log-level", "6"};
  const auto host = testing::StartHost(settings);
  ServiceClient<BrokerModuleInterfaceClient> broker(host->Port(), "BrokerModuleInterface");
  ModuleConnectionInfo own;
  own.name = "FloodProbe";
  own.host = "127.0.0.1";
  own.port = 1;
  broker->Register(own);
  const long baselineKb = ResidentKilobytes(host->Pid());

  std::atomic<bool> flooding{true};
  std::atomic<long> peakKb{baselineKb};
  std::vector<double> lookupMs;  // the observer's until it is joined
  std::atomic<int> lookups{0};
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
      ++lookups;
      peakKb = std::max(peakKb.load(), ResidentKilobytes(host->Pid()));
      std::this_thread::sleep_for(20ms);  // pace: a lookup now and then, not a second flood
    }
  });

  std::vector<double> pingMs;
  std::atomic<int> refused{0};
  std::mutex pingLock;
  std::vector<std::thread> flood;
  for (int c = 0; c < kFloodConnections; ++c) {
    flood.emplace_back([&] {
      std::vector<double> mine;
      try {
        ServiceClient<WatchdogInterfaceClient> watchdog(host->Port(), "WatchdogInterface");
        Caller caller;
        caller.host = "127.0.0.1";
        caller.port = silent.Port();
        for (int i = 0; i < kPingsPerConnection; ++i) {
          const auto start = std::chrono::steady_clock::now();
          RequestId id;
          try {
            watchdog->Ping(id, caller);
          } catch (const apache::thrift::TApplicationException&) {
            ++refused;  // beyond the answer rate of one address
          }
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
  // The answers keep waiting on the silent caller; lookups must still be
  // answered meanwhile, however long that takes.
  const int lookupsAfterFlood = lookups;
  EXPECT_TRUE(Eventually([&] { return lookups >= lookupsAfterFlood + 100; }, 60s));
  flooding = false;
  observer.join();

  EXPECT_EQ(pingMs.size(), static_cast<size_t>(kFloodConnections * kPingsPerConnection));
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(lookupFaults.load(), 0);
  EXPECT_LT(peakKb.load() - baselineKb, kGrowthBoundKb);
  std::printf("watchdog flood: %zu pings (%d refused): p99 %.2f ms; %zu lookups meanwhile: p99 %.2f ms, "
              "max %.2f ms; resident memory %ld kB -> peak %ld kB\n",
              pingMs.size(), refused.load(), Percentile(pingMs, 0.99), lookupMs.size(),
              Percentile(lookupMs, 0.99), Percentile(lookupMs, 1.0), baselineKb, peakKb.load());

  EXPECT_EQ(host->Stop(60s), (ExitStatus{0, 0}));
  EXPECT_NE(host->Log().find("BrokerModule stopped"), std::string::npos);
}

size_t CountLines(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(WatchdogFlood, HangingUpCallerCostsTwoConnectsPerAdmittedAnswerAndAFewLogLines) {
  testing::RawServer hangsUp([](int) {});
  testing::HostSettings settings;
  settings.arguments = {"--log-level", "6"};
  const auto host = testing::StartHost(settings);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (int c = 0; c < kFloodConnections; ++c) {
    flood.emplace_back([&] {
      ServiceClient<WatchdogInterfaceClient> watchdog(host->Port(), "WatchdogInterface");
      Caller caller;
      caller.host = "127.0.0.1";
      caller.port = hangsUp.Port();
      for (int i = 0; i < kPingsPerConnection; ++i) {
        try {
          RequestId id;
          watchdog->Ping(id, caller);
          ++admitted;
        } catch (const apache::thrift::TApplicationException&) {
          ++refused;
        }
      }
    });
  }
  for (auto& thread : flood) thread.join();
  EXPECT_EQ(host->Stop(60s), (ExitStatus{0, 0}));  // every answer has ended or was dropped
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(admitted + refused, kFloodConnections * kPingsPerConnection);
  EXPECT_GT(refused.load(), 0);
  // Every failure is reported: the answer's connect and the one of its
  // report to the caller.
  EXPECT_LE(hangsUp.Accepted(), 2 * admitted);
  const std::string log = host->Log();
  // One throttled line a second, at most, for the refusals.
  const size_t refusalLines = CountLines(log, "Watchdog answer refused (rate limit)");
  EXPECT_GE(refusalLines, 1u);
  EXPECT_LE(refusalLines, static_cast<size_t>(seconds) + 1);
  EXPECT_LT(log.size(), 256u * 1024) << "the log grew with the flood";
  std::printf("hanging-up caller: %d pings admitted, %d refused in %.1f s; %d connects toward "
              "the caller; log %zu bytes, %zu refusal lines\n",
              admitted.load(), refused.load(), seconds, hangsUp.Accepted(), log.size(),
              refusalLines);
}

}  // namespace
}  // namespace ovra::reliability
