// Two moduleservers: one the broker, one loading the broker module under
// another name with --broker pointing at the first; and hosts of one name,
// which leave it to a holder that answers and take it back from one that
// does not.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "host/app/registrationkeeper.h"
#include "support/hostprocess.h"
#include "support/rawserver.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

// GetInfo of `name` at the broker on `port`, once it answers `port` for it
// (or after a bound); a broker that is not up yet counts as not knowing.
ModuleConnectionInfo AwaitRecord(int brokerPort, const std::string& name, int expectedPort) {
  ModuleConnectionInfo found;
  Eventually([&] {
    try {
      ServiceClient<BrokerModuleInterfaceClient> broker(brokerPort, "BrokerModuleInterface");
      broker->GetInfo(found, name);
    } catch (const std::exception&) {
    }
    return found.port == expectedPort;
  });
  return found;
}

ModuleConnectionInfo Lookup(int brokerPort, const std::string& name) {
  ServiceClient<BrokerModuleInterfaceClient> broker(brokerPort, "BrokerModuleInterface");
  ModuleConnectionInfo found;
  broker->GetInfo(found, name);
  return found;
}

// A host of the broker module named `name` that keeps its registration at
// the broker on `brokerPort`, checking it every `checkIntervalMs`.
HostSettings Registering(const std::string& name, int brokerPort, const char* checkIntervalMs) {
  HostSettings settings;
  settings.name = name;
  settings.brokerPort = brokerPort;
  settings.arguments = {"--check-interval", checkIntervalMs};
  return settings;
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
  auto second = StartHost(Registering("Second", brokerPort, "100"));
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

void Register(int brokerPort, const ModuleConnectionInfo& info) {
  ServiceClient<BrokerModuleInterfaceClient> broker(brokerPort, "BrokerModuleInterface");
  broker->Register(info);
}

// The warning of the host on `ownPort` that `holderPort` holds the name "Twin".
std::string LeavingWarning(int brokerPort, int holderPort, int ownPort) {
  return "Broker 127.0.0.1:" + std::to_string(brokerPort) + " has Twin at 127.0.0.1:" +
         std::to_string(holderPort) + ", not Twin at 127.0.0.1:" + std::to_string(ownPort) +
         "; leaving the name to that host";
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(TwoHosts, TheNewerOfTwoHostsOfOneNameTakesItAndTheBrokerWarns) {
  auto broker = StartHost();
  const int brokerPort = broker->Port();
  const HostSettings twin = Registering("Twin", brokerPort, "50");
  auto older = StartHost(twin);
  ASSERT_EQ(AwaitRecord(brokerPort, "Twin", older->Port()).port, older->Port());

  // The newer host takes the name over when it starts; the older one leaves it.
  auto newer = StartHost(twin);
  ASSERT_EQ(AwaitRecord(brokerPort, "Twin", newer->Port()).port, newer->Port());
  ASSERT_TRUE(older->WaitForLog(LeavingWarning(brokerPort, newer->Port(), older->Port())))
      << older->Log();
  EXPECT_EQ(Lookup(brokerPort, "Twin").port, newer->Port());
  const std::string replaced = "Replaced [Twin:127.0.0.1:" + std::to_string(older->Port()) +
                               "] by [Twin:127.0.0.1:" + std::to_string(newer->Port()) + "]";
  EXPECT_TRUE(broker->WaitForLog(replaced)) << broker->Log();

  // Each new holder of the name is warned about once by each host, and
  // stays while it answers: both keepers connect to it at more checks than
  // they would wait for a silent one.
  std::vector<int> holders = {newer->Port()};
  std::vector<std::unique_ptr<RawServer>> others;
  for (int n = 0; n < 3; ++n) {
    others.push_back(std::make_unique<RawServer>([](int) {}));
    const int holder = others.back()->Port();
    SCOPED_TRACE(holder);
    ModuleConnectionInfo other;
    other.name = "Twin";
    other.host = "127.0.0.1";
    other.port = holder;
    Register(brokerPort, other);
    holders.push_back(holder);
    EXPECT_TRUE(older->WaitForLog(LeavingWarning(brokerPort, holder, older->Port())))
        << older->Log();
    EXPECT_TRUE(newer->WaitForLog(LeavingWarning(brokerPort, holder, newer->Port())))
        << newer->Log();
    EXPECT_TRUE(Eventually([&] {
      return others.back()->Accepted() >= 2 * (host::RegistrationKeeper::kSilentChecks + 1);
    }));
    EXPECT_EQ(Lookup(brokerPort, "Twin").port, holder);
  }
  const std::string olderLog = older->Log();
  for (int holder : holders) {
    EXPECT_EQ(Occurrences(olderLog, LeavingWarning(brokerPort, holder, older->Port())), 1u)
        << olderLog;
  }
  EXPECT_EQ(olderLog.find("registering Twin"), std::string::npos) << olderLog;
  EXPECT_EQ(newer->Log().find("registering Twin"), std::string::npos) << newer->Log();
}

// A holder of the name that no longer answers is left the name for three
// checks; then the keeper registers again and says why.
TEST(TwoHosts, AHolderOfTheNameThatDoesNotAnswerGetsItTakenBack) {
  auto broker = StartHost();
  const int brokerPort = broker->Port();
  auto host = StartHost(Registering("Twin", brokerPort, "50"));
  ASSERT_EQ(AwaitRecord(brokerPort, "Twin", host->Port()).port, host->Port());

  ModuleConnectionInfo gone;  // a host that went without unregistering
  gone.name = "Twin";
  gone.host = "127.0.0.1";
  gone.port = FreePort();
  Register(brokerPort, gone);
  EXPECT_TRUE(host->WaitForLog(LeavingWarning(brokerPort, gone.port, host->Port())))
      << host->Log();
  EXPECT_EQ(AwaitRecord(brokerPort, "Twin", host->Port()).port, host->Port()) << host->Log();
  EXPECT_TRUE(host->WaitForLog("Broker 127.0.0.1:" + std::to_string(brokerPort) +
                               " has Twin at 127.0.0.1:" + std::to_string(gone.port) +
                               ", which did not answer 3 checks in a row; registering Twin at "
                               "127.0.0.1:" + std::to_string(host->Port()) + " again"))
      << host->Log();
}

TEST(TwoHosts, AnUnreachableBrokerIsRetried) {
  // The second host starts first; its broker comes later on the agreed port.
  const int brokerPort = FreePort();
  auto second = StartHost(Registering("Second", brokerPort, "200"));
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
