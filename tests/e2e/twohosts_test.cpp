// Two moduleservers: one the broker, one loading the broker module under
// another name with --broker pointing at the first.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "BrokerModuleInterface.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

// GetInfo of `name` at the broker on `port`, once it answers `port` for it
// (or after a bound); a broker that is not up yet counts as not knowing.
ModuleConnectionInfo AwaitRecord(int brokerPort, const std::string& name, int expectedPort) {
  ModuleConnectionInfo found;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    try {
      ServiceClient<BrokerModuleInterfaceClient> broker(brokerPort, "BrokerModuleInterface");
      broker->GetInfo(found, name);
      if (found.port == expectedPort) return found;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

ModuleConnectionInfo Lookup(int brokerPort, const std::string& name) {
  ServiceClient<BrokerModuleInterfaceClient> broker(brokerPort, "BrokerModuleInterface");
  ModuleConnectionInfo found;
  broker->GetInfo(found, name);
  return found;
}

TEST(TwoHosts, FindEachOtherThroughTheFirst) {
  auto first = StartHost();
  HostSettings secondSettings;
  secondSettings.name = "Second";
  secondSettings.brokerPort = first->Port();
  auto second = StartHost(secondSettings);

  const ModuleConnectionInfo secondRecord = AwaitRecord(first->Port(), "Second", second->Port());
  EXPECT_EQ(secondRecord.name, "Second");
  EXPECT_EQ(secondRecord.host, "127.0.0.1");
  EXPECT_EQ(secondRecord.port, second->Port());
  const ModuleConnectionInfo firstRecord = AwaitRecord(first->Port(), "BrokerModule", first->Port());
  EXPECT_EQ(firstRecord.port, first->Port());
  // The second host's own registry stays empty: it registered at the first.
  EXPECT_EQ(Lookup(second->Port(), "Second"), ModuleConnectionInfo());

  // Stopping the second host withdraws its registration.
  ASSERT_EQ(second->Stop(), (ExitStatus{0, 0})) << second->Log();
  EXPECT_EQ(Lookup(first->Port(), "Second"), ModuleConnectionInfo());
  EXPECT_NE(second->Log().find("Unregistered Second at broker 127.0.0.1:" +
                               std::to_string(first->Port())),
            std::string::npos)
      << second->Log();
}

TEST(TwoHosts, ARestartedBrokerLearnsTheModuleAgain) {
  auto first = StartHost();
  const int brokerPort = first->Port();
  HostSettings secondSettings;
  secondSettings.name = "Second";
  secondSettings.brokerPort = brokerPort;
  secondSettings.arguments = {"--check-interval", "100"};
  auto second = StartHost(secondSettings);
  ASSERT_EQ(AwaitRecord(brokerPort, "Second", second->Port()).port, second->Port());

  ASSERT_EQ(first->Stop(), (ExitStatus{0, 0}));
  first.reset();
  HostSettings again;
  again.port = brokerPort;
  auto restarted = StartHost(again);
  EXPECT_EQ(AwaitRecord(brokerPort, "Second", second->Port()).port, second->Port())
      << second->Log();
  EXPECT_TRUE(second->WaitForLog("has no record of Second; registering Second at 127.0.0.1:" +
                                 std::to_string(second->Port()) + " again"))
      << second->Log();
}

TEST(TwoHosts, AnUnreachableBrokerIsRetried) {
  // The second host starts first; its broker comes later on the agreed port.
  const int brokerPort = FreePort();
  HostSettings secondSettings;
  secondSettings.name = "Second";
  secondSettings.brokerPort = brokerPort;
  secondSettings.arguments = {"--check-interval", "200"};
  auto second = StartHost(secondSettings);
  EXPECT_TRUE(second->WaitForLog("Broker 127.0.0.1:" + std::to_string(brokerPort) +
                                 " not reachable"))
      << second->Log();

  HostSettings brokerSettings;
  brokerSettings.port = brokerPort;
  auto broker = StartHost(brokerSettings);
  EXPECT_EQ(AwaitRecord(brokerPort, "Second", second->Port()).port, second->Port())
      << second->Log();
}

}  // namespace
}  // namespace ovra::testing
