// Peer text holding line breaks, sent through every service path that logs
// it, never starts a line of the host's log.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "BrokerModuleInterface.h"
#include "NotificationRegistrationInterface.h"
#include "StatisticInterface.h"
#include "WatchdogInterface.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/rawconnection.h"
#include "support/serviceclient.h"
#include "support/wirehelpers.h"

namespace ovra::testing {
namespace {

const std::string kForged = "\nFORGED\r\nFORGED";

// A call to an unknown service whose name carries the line breaks: the
// Thrift library's diagnostic quotes it.
std::string UnknownServiceCall() {
  MemoryWire wire;
  wire.protocol->writeMessageBegin("No" + kForged + ":GetInfo", apache::thrift::protocol::T_CALL,
                                   0);
  wire.protocol->writeStructBegin("args");
  wire.protocol->writeFieldStop();
  wire.protocol->writeStructEnd();
  wire.protocol->writeMessageEnd();
  return wire.Bytes();
}

void SendPeerText(int port, int closedPort) {
  ServiceClient<WatchdogInterfaceClient> watchdog(port, "WatchdogInterface");
  RequestId id;
  Caller caller;
  caller.host = "127.0.0.1" + kForged;  // unresolvable: the answer and its reports fail
  caller.port = closedPort;
  watchdog->Ping(id, caller);

  ServiceClient<NotificationRegistrationInterfaceClient> notifications(
      port, "NotificationRegistrationInterface");
  notifications->Register("10.0.0.1" + kForged, 4000);
  notifications->Unregister("10.0.0.1" + kForged, 4000);

  ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface");
  ModuleConnectionInfo info;
  info.name = "forger" + kForged;
  info.host = "10.0.0.2" + kForged;
  info.port = 4001;
  broker->Register(info);
  info.port = 0;  // ignored, with a warning quoting the name
  broker->Register(info);
  ModuleConnectionInfo found;
  broker->GetInfo(found, info.name);
  broker->Unregister(info.name);

  ServiceClient<StatisticInterfaceClient> statistics(port, "StatisticInterface");
  ModuleCallerStatistics callers;
  statistics->GetCallerStatistics(callers);

  RawConnection raw(port);
  ASSERT_TRUE(raw.Connected());
  ASSERT_TRUE(raw.Send(UnknownServiceCall()));
  raw.FinishAndRead();
}

TEST(ForgedLines, PeerLineBreaksNeverStartALogLine) {
  auto host = StartHost();
  SendPeerText(host->Port(), FreePort());
  // The last of the logged paths: the watchdog's failed answer reports.
  ASSERT_TRUE(host->WaitForLog("caller: 127.0.0.1\\nFORGED\\r\\nFORGED")) << host->Log();
  ASSERT_TRUE(host->WaitForLog("Thrift: ")) << host->Log();
  ASSERT_EQ(host->Stop(), (ExitStatus{0, 0}));

  const std::string log = host->Log();
  std::istringstream lines(log);
  int quoted = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t text = line.find_first_not_of(" \t\r");
    EXPECT_NE(line.compare(text == std::string::npos ? line.size() : text, 6, "FORGED"), 0)
        << "forged line: " << line;
    if (line.find("\\nFORGED\\r\\nFORGED") != std::string::npos) ++quoted;
  }
  // Every path above quoted the text escaped at least once.
  EXPECT_GE(quoted, 8) << log;
}

}  // namespace
}  // namespace ovra::testing
