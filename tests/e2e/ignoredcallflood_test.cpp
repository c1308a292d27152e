// Peers that repeat bad calls at will (over-long names at Register, over-long
// hosts at a subscription) cost the log a few throttled lines per second,
// not a line per call, while every call is still answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BrokerModuleInterface.h"
#include "NotificationRegistrationInterface.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

constexpr int kConnections = 4;
constexpr auto kFlood = std::chrono::seconds(3);

// Alternates over-long Register and subscription calls until `end`; the
// number of calls answered.
uint64_t Flood(int port, std::chrono::steady_clock::time_point end) {
  ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface");
  ServiceClient<NotificationRegistrationInterfaceClient> notifications(
      port, "NotificationRegistrationInterface");
  ModuleConnectionInfo info;
  info.name = std::string(1000, 'n');
  info.host = "127.0.0.1";
  info.port = 1;
  const std::string host(1000, 'h');
  uint64_t calls = 0;
  while (std::chrono::steady_clock::now() < end) {
    broker->Register(info);
    notifications->Register(host, 1);
    calls += 2;
  }
  return calls;
}

TEST(IgnoredCallFlood, RepeatedBadCallsCostTheLogAFewLinesASecond) {
  // Level 6 leaves out the DEBUG_ record each subscription call writes.
  HostSettings settings;
  settings.arguments = {"--log-level", "6"};
  auto host = StartHost(settings);
  const auto end = std::chrono::steady_clock::now() + kFlood;
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.emplace_back([&] { calls += Flood(host->Port(), end); });
  }
  for (std::thread& peer : peers) peer.join();
  ASSERT_EQ(host->Stop(), (ExitStatus{0, 0}));

  const std::string log = host->Log();
  // A line per call would be over 1,000 bytes per call.
  EXPECT_LT(log.size(), 1024u * 1024u) << calls << " calls";
  for (const char* reason :
       {"Module name longer than 256 bytes passed to Register (call ignored)",
        "Subscriber host longer than 253 bytes passed to Register (call ignored)"}) {
    EXPECT_NE(log.find(reason), std::string::npos) << reason;
  }
  EXPECT_NE(log.find(" times since the previous line"), std::string::npos) << log;
  RecordProperty("calls", std::to_string(calls));
  RecordProperty("log_bytes", std::to_string(log.size()));
}

}  // namespace
}  // namespace ovra::testing
