// A broker host with registration_ttl_ms and a module host registered at
// it: --renew keeps the record, a host that does not renew loses it between
// its checks, and a host killed outright expires.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

using namespace std::chrono_literals;


// Plays out registration expiry between two real processes: a broker started with a time to live,
// and a module host that registers with it. The broker has to start first, because the module host
// needs its port. The tests watch the record from outside, through lookups at the broker and lines
// in both logs, polling because expiry and re-registration happen in their own time.
std::unique_ptr<HostProcess> StartExpiringBroker(int ttlMs) {
  HostSettings settings;
  settings.arguments = {"--option", "registration_ttl_ms=" + std::to_string(ttlMs)};
  return StartHost(settings);
}

// The fixed name Second is what the lookups and ExpiredLine rely on, so they change together.
std::unique_ptr<HostProcess> StartModuleHost(int brokerPort, bool renew) {
  HostSettings settings;
  settings.name = "Second";
  settings.brokerPort = brokerPort;
  settings.arguments = {"--check-interval", "50"};
  if (renew) settings.arguments.push_back("--renew");
  return StartHost(settings);
}

std::string ExpiredLine(int port) {
  return "Expired [Second:127.0.0.1:" + std::to_string(port) + "]";
}

TEST(Expiry, RenewingKeepsTheRecordForManyTimesToLive) {
  constexpr int kTtlMs = 600;
  auto broker = StartExpiringBroker(kTtlMs);
  auto second = StartModuleHost(broker->Port(), true);
  ASSERT_TRUE(Eventually([&] { return LookUpAt(broker->Port(), "Second").port == second->Port(); }))
      << second->Log();

  bool alwaysFound = true;
  // 6 * 600 ms is 3.6 seconds, so an unrenewed record would run out well before the loop ends.
  const auto end = std::chrono::steady_clock::now() + 6 * std::chrono::milliseconds(kTtlMs);
  while (std::chrono::steady_clock::now() < end) {
    // One miss latches the result to false, and && then skips further lookups.
    alwaysFound = alwaysFound && LookUpAt(broker->Port(), "Second").port == second->Port();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(alwaysFound) << broker->Log();
  // Polling every 20 ms can miss a short gap, but the log would still show the expiry.
  EXPECT_EQ(broker->Log().find(ExpiredLine(second->Port())), std::string::npos) << broker->Log();
  EXPECT_EQ(second->Log().find("has no record of Second"), std::string::npos) << second->Log();
}

TEST(Expiry, WithoutRenewingTheRecordExpiresAndComesBackAtTheNextCheck) {
  auto broker = StartExpiringBroker(200);
  auto second = StartModuleHost(broker->Port(), false);
  EXPECT_TRUE(broker->WaitForLog(ExpiredLine(second->Port()))) << broker->Log();
  EXPECT_TRUE(second->WaitForLog("has no record of Second; registering Second at 127.0.0.1:" +
                                 std::to_string(second->Port()) + " again"))
      << second->Log();
  EXPECT_TRUE(Eventually([&] { return LookUpAt(broker->Port(), "Second").port == second->Port(); }));
}

TEST(Expiry, AHostKilledOutrightExpiresAtTheBroker) {
  auto broker = StartExpiringBroker(300);
  auto second = StartModuleHost(broker->Port(), true);
  const int port = second->Port();
  ASSERT_TRUE(Eventually([&] { return LookUpAt(broker->Port(), "Second").port == port; }))
      << second->Log();

  // SIGKILL cannot be caught, so the host has no chance to unregister and only the time to live
  // can remove its record.
  second->GetProcess().Signal(SIGKILL);
  ASSERT_EQ(second->GetProcess().Wait(), (ExitStatus{-1, SIGKILL}));
  // An empty name in the answer means no record.
  EXPECT_TRUE(Eventually([&] { return LookUpAt(broker->Port(), "Second").name.empty(); }))
      << broker->Log();
  EXPECT_TRUE(broker->WaitForLog(ExpiredLine(port))) << broker->Log();
}

}  // namespace
}  // namespace ovra::testing
