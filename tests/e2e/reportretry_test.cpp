// Failure reports of a real moduleserver to a "RuntimeModule" peer that
// closes its side after each report, while the host also closes idle
// connections (its own pooled broker connection among them): every report
// still arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "BrokerModuleInterface.h"
#include "WatchdogInterface.h"
#include "handlers/reportpeers.h"
#include "outbound/fakepeers.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"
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

  auto runtime = std::make_shared<RecordingReportPeer>();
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
  // Precondition, not a check: long enough for the peer's hang-up to land
  // and for the host's idle limit to close its pooled broker connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
