// 10,000 runtime error reports, sent the way every module sends them
// (broker-routed reporting clients), leave the RuntimeModule's memory flat:
// it keeps only the last 1,000, each with its peer texts capped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moduleserver/outbound/brokercache.h"
#include "moduleserver/outbound/runtimeerrorinterfaceclientbase.h"
#include "moduleserver/wire/records.h"
#include "support/runtimehosts.h"
#include "support/testcommunicator.h"

namespace ovra::testing {
namespace {

using namespace ovra::moduleserverlib;

// Kept without a bound, the 10,000 reports would hold well over 5 MB. Under
// a sanitizer the freed buffers of every call wait in its quarantine, so
// there the bound only catches a runaway.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kGrowthBoundKb = 320 * 1024;
#else
constexpr long kGrowthBoundKb = 2 * 1024;
#endif

class Reporter {
 public:
  explicit Reporter(int brokerPort) : cache(std::make_shared<BrokerCache>()) {
    ModuleConnectionInfo brokerInfo;
    brokerInfo.name = "BrokerModule";
    brokerInfo.host = "127.0.0.1";
    brokerInfo.port = brokerPort;
    broker = ModuleConnection(brokerInfo);
    ModuleConnectionInfo runtimeInfo;
    runtimeInfo.name = "RuntimeModule";
    runtime = ModuleConnection(runtimeInfo);
    // Each report as large as the module keeps: the longest host a peer may
    // name and an error list whose text is far beyond the logged cap.
    caller = MakeCaller(std::string(kMaxHostBytes, 'h'), 4000);
    ErrorDefinition error;
    error.level = Severity::ERROR_;
    error.error_message = ServerErrorCodes::COMMUNICATION_ERROR;
    errors.assign(64, error);
  }

  void Send(int count) {
    for (int i = 0; i < count; ++i) {
      RuntimeErrorInterfaceClientBase client(
          broker, runtime, test.communicator->GetInterfaceCallLog(), test.statistics, cache);
      RequestId id;
      client.SetDashboardError(id, caller, ChainId(), "board", errors);
      ASSERT_EQ(id.id.size(), 36u) << "report " << i;
    }
  }

 private:
  const TestCommunicator test = MakeTestCommunicator();
  const std::shared_ptr<BrokerCache> cache;
  ModuleConnection broker;
  ModuleConnection runtime;
  Caller caller;
  std::vector<ErrorDefinition> errors;
};

TEST(RuntimeModuleMemory, StaysFlatOverTenThousandReports) {
  RuntimeHosts hosts;
  const pid_t pid = hosts.runtime->GetProcess().Pid();
  Reporter reporter(hosts.broker->Port());
  // Warm-up: the book full, the server's threads and arenas in use.
  ASSERT_NO_FATAL_FAILURE(reporter.Send(2000));
  const long before = ResidentKilobytes(pid);

  ASSERT_NO_FATAL_FAILURE(reporter.Send(10000));

  const long after = ResidentKilobytes(pid);
  EXPECT_LT(after - before, kGrowthBoundKb) << "VmRSS grew from " << before << " kB to " << after;
  EXPECT_TRUE(hosts.runtime->GetProcess().Running());
}

}  // namespace
}  // namespace ovra::testing
