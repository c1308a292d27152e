// A module host given two brokers: it registers at the first, and when that
// one dies, both its registration and its framework's broker lookups go to
// the second; brokerctl given both reaches the one that answers.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>

#include "BrokerModuleInterface.h"
#include "WatchdogInterface.h"
#include "handlers/reportpeers.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {


void Register(int brokerPort, const ModuleConnectionInfo& info) {
  ServiceClient<BrokerModuleInterfaceClient> broker(brokerPort, "BrokerModuleInterface");
  broker->Register(info);
}

// Pings the host's watchdog for a caller whose port refuses: the answer
// fails, and the host looks "RuntimeModule" up to report it.
void PingForUnreachableCaller(int hostPort) {
  ServiceClient<WatchdogInterfaceClient> watchdog(hostPort, "WatchdogInterface");
  RequestId id;
  watchdog->Ping(id, moduleserverlib::MakeCaller("127.0.0.1", FreePort()));
}

std::string At(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(SeveralBrokers, TheHostSurvivesTheDeathOfTheBrokerItUsed) {
  auto first = StartHost();
  auto second = StartHost();
  HostSettings settings;
  settings.name = "Module";
  settings.arguments = {"--broker", At(first->Port()) + "," + At(second->Port()),
                        "--check-interval", "50"};
  auto module = StartHost(settings);
  ASSERT_TRUE(Eventually([&] { return LookUpAt(first->Port(), "Module").port == module->Port(); }))
      << module->Log();
  EXPECT_TRUE(LookUpAt(second->Port(), "Module").name.empty()) << "registered at the first only";

  // The framework's lookup goes to the first broker while it answers.
  auto before = std::make_unique<ReportingModule>();
  Register(first->Port(), MakeInfo("RuntimeModule", "127.0.0.1", before->server.Port()));
  PingForUnreachableCaller(module->Port());
  ASSERT_TRUE(before->peer->WaitReports(1)) << module->Log();

  // The first broker dies, and the reporting peer it named with it; another
  // one is known at the second broker only.
  first->GetProcess().Signal(SIGKILL);
  ASSERT_EQ(first->GetProcess().Wait(), (ExitStatus{-1, SIGKILL}));
  before.reset();
  ReportingModule after;
  Register(second->Port(), MakeInfo("RuntimeModule", "127.0.0.1", after.server.Port()));

  EXPECT_TRUE(Eventually([&] { return LookUpAt(second->Port(), "Module").port == module->Port(); }))
      << module->Log();
  EXPECT_TRUE(module->WaitForLog("Broker " + At(first->Port()) +
                                 " not reachable"))
      << module->Log();
  EXPECT_TRUE(module->WaitForLog("moving on to broker " + At(second->Port()))) << module->Log();

  PingForUnreachableCaller(module->Port());
  EXPECT_TRUE(after.peer->WaitReports(1)) << module->Log();
  EXPECT_TRUE(module->WaitForLog("did not answer a lookup; asking")) << module->Log();

  // brokerctl given both reaches the one that answers.
  const RunResult info = RunProgram(
      BinaryPath("brokerctl"),
      {"--broker", At(first->Port()) + "," + At(second->Port()), "info", "Module"});
  EXPECT_EQ(info.status, (ExitStatus{0, 0})) << info.err;
  EXPECT_EQ(info.out, "Module at 127.0.0.1:" + std::to_string(module->Port()) + " (NORMAL_)\n");
  EXPECT_NE(info.err.find(At(first->Port()) + " did not answer"), std::string::npos) << info.err;
  EXPECT_TRUE(module->GetProcess().Running());
}

}  // namespace
}  // namespace ovra::testing
