// Failure reports of a real moduleserver to a "RuntimeModule" peer that
// closes its side after each report, while the host also closes idle
// connections (its own pooled broker connection among them): every report
// still arrives.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BrokerModuleInterface.h"
#include "WatchdogInterface.h"
#include "handlers/reportpeers.h"
#include "outbound/fakepeers.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"
#include "support/tcpstates.h"
#include "support/testserver.h"

namespace ovra::testing {
namespace {

// Pings the host's watchdog for a caller whose port refuses: the answer
// fails, and the host reports the failure to "RuntimeModule".
void PingForUnreachableCaller(int hostPort, int callerPort) {
  ServiceClient<WatchdogInterfaceClient> watchdog(hostPort, "WatchdogInterface");
  RequestId id;
  watchdog->Ping(id, moduleserverlib::MakeCaller("127.0.0.1", callerPort));
}

TEST(ReportRetry, ReportsToAPeerThatHangsUpArriveWhileTheHostDropsIdleConnections) {
  HostSettings settings;
  settings.arguments = {"--idle-timeout", "300"};
  auto host = StartHost(settings);

  auto runtime = std::make_shared<ReportPeer>();
  auto hangingUp = std::make_shared<HangingUpProcessor>(ReportingModule::Processor(runtime));
  hangingUp->hangUp = true;
  TestServer runtimeServer(hangingUp);
  {
    ServiceClient<BrokerModuleInterfaceClient> broker(host->Port(), "BrokerModuleInterface");
    broker->Register(MakeInfo("RuntimeModule", "127.0.0.1", runtimeServer.Port()));
  }
  // Two callers: repeated failures toward one address are only summarised.
  const int refused = FreePort();
  int alsoRefused = FreePort();
  while (alsoRefused == refused) alsoRefused = FreePort();

  PingForUnreachableCaller(host->Port(), refused);
  ASSERT_TRUE(runtime->WaitReports(1)) << host->Log();
  // The peer's hang-up has landed and the host's idle limit has closed the
  // served end of its pooled broker connection: the host's ends of both are
  // stale now.
  ASSERT_TRUE(Eventually([&] {
    return EstablishedOnPort(runtimeServer.Port()) == 0 && EstablishedOnPort(host->Port()) == 0;
  })) << "connections still open: " << EstablishedOnPort(runtimeServer.Port()) << " to the peer, "
      << EstablishedOnPort(host->Port()) << " to the host";
  PingForUnreachableCaller(host->Port(), alsoRefused);
  ASSERT_TRUE(runtime->WaitReports(2)) << host->Log();

  const std::vector<Report> reports = runtime->Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const Report& report : reports) EXPECT_EQ(report.method, "SetDashboardError");
  EXPECT_EQ(host->Log().find("<class RuntimeErrorInterfaceClient>"), std::string::npos)
      << host->Log();
  EXPECT_TRUE(host->GetProcess().Running());
}

}  // namespace
}  // namespace ovra::testing
