// The watchdog of the loaded module library released as a host stops under
// a ping flood: the module goes first while the host still serves its
// handler, then the handler. In a process of its own, as the library's
// threads and module log are.
#include <gtest/gtest.h>

#include <regex>

#include "handlers/reportpeers.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "moduleserver/moduleoptions.h"
#include "moduleserver/shared/callstatistics.h"
#include "support/moduleloader.h"

namespace {

using ovra::testing::ReportingHost;
using ovra::testing::WatchdogResultModule;

bool IsVersion4Id(const std::string& id) {
  static const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, v4);
}

TEST(WatchdogModuleStop, ModuleThenHandlerReleasedUnderAPingFlood) {
  ReportingHost host;
  WatchdogResultModule caller(/*held=*/true);
  auto module = ovra::testing::LoadBrokerModule();
  module->Initialize(host.test.communicator,
                     std::make_shared<ovra::moduleserverlib::ModuleOptions>(), {});
  auto handler = module->GetWatchdogInterfaceHandler();
  // Within the default burst of one address: four answers run, the rest wait.
  for (int n = 0; n < 150; ++n) {
    RequestId id;
    handler->Ping(id, caller.AsCaller());
  }
  ASSERT_TRUE(caller.peer->WaitHolding(4));
  module.reset();
  RequestId stillServed;
  handler->Ping(stillServed, caller.AsCaller());
  EXPECT_TRUE(IsVersion4Id(stillServed.id));
  handler.reset();

  EXPECT_GE(host.test.statistics->GetReceivedCalls(), 4);
  EXPECT_LE(host.test.statistics->GetReceivedCalls(), 300);
}

}  // namespace
