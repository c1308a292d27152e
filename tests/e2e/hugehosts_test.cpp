// Peer texts of megabytes where a host name belongs: a real moduleserver
// keeps neither them nor their copies, and logs each at most once, capped.
#include <gtest/gtest.h>

#include <string>

#include <thrift/TApplicationException.h>

#include "BrokerModuleInterface.h"
#include "NotificationRegistrationInterface.h"
#include "StatisticInterface.h"
#include "WatchdogInterface.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

constexpr size_t kMiB = 1 << 20;

// Growth allowed of resident memory and of its peak. Under a sanitizer the
// freed megabytes wait in its quarantine (256 MB), so only a host keeping
// copies of every text (gigabytes) shows there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kGrowthKb = 1024 * 1024;
constexpr long kPeakGrowthKb = 1024 * 1024;
#else
constexpr long kGrowthKb = 16 * 1024;
constexpr long kPeakGrowthKb = 32 * 1024;
#endif

// One round of every call that takes a peer's host: pings, a subscription,
// registrations with huge hosts and names, and a statistics read that would
// return every caller kept.
void SendHugeHosts(int port, size_t hostBytes, int pings) {
  const std::string huge(hostBytes, 'h');
  ServiceClient<WatchdogInterfaceClient> watchdog(port, "WatchdogInterface");
  for (int i = 0; i < pings; ++i) {
    RequestId id;
    Caller caller;
    caller.host = huge;
    caller.port = 4000 + i;
    EXPECT_THROW(watchdog->Ping(id, caller), apache::thrift::TApplicationException);
  }
  ServiceClient<NotificationRegistrationInterfaceClient> notifications(
      port, "NotificationRegistrationInterface");
  notifications->Register(huge, 4000);
  ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface");
  ModuleConnectionInfo info;
  info.name = "huge";
  info.host = huge;
  info.port = 4000;
  broker->Register(info);
  info.name = huge;
  info.host = "10.0.0.1";
  broker->Register(info);
  ModuleConnectionInfo found;
  broker->GetInfo(found, "huge");
  EXPECT_TRUE(found.host.empty()) << "a huge host was stored";
  ServiceClient<StatisticInterfaceClient> statistics(port, "StatisticInterface");
  ModuleCallerStatistics callers;
  statistics->GetCallerStatistics(callers);
}

TEST(HugeHosts, LeaveMemoryAndTheLogFlat) {
  // A fixed threshold for mapping large blocks: glibc's own rises to the
  // largest block freed so far, and freed megabytes then stay resident in its
  // arenas by chance. Mapped blocks are returned when freed, so what stays
  // resident here is what the host keeps.
  HostSettings settings;
  settings.launcher = {"/usr/bin/env", "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"};
  // Limits far above the defaults, so that megabytes reach the handlers.
  settings.arguments = {"--max-string-size", std::to_string(4 * kMiB), "--max-message-size",
                        std::to_string(16 * kMiB)};
  auto host = StartHost(settings);
  const pid_t pid = host->GetProcess().Pid();
  SendHugeHosts(host->Port(), kMiB, 4);  // warm-up: server threads and their arenas
  const long before = ResidentKilobytes(pid);
  const long peakBefore = PeakResidentKilobytes(pid);
  const size_t logBefore = host->Log().size();

  SendHugeHosts(host->Port(), kMiB, 64);
  SendHugeHosts(host->Port(), 4 * kMiB - 1024, 25);  // just inside the string limit

  const long after = ResidentKilobytes(pid);
  const long peakAfter = PeakResidentKilobytes(pid);
  const size_t logAfter = host->Log().size();
  EXPECT_LT(after - before, kGrowthKb) << "VmRSS grew from " << before << " kB to " << after;
  EXPECT_LT(peakAfter - peakBefore, kPeakGrowthKb)
      << "VmHWM grew from " << peakBefore << " kB to " << peakAfter;
  EXPECT_LT(logAfter - logBefore, 256 * 1024u) << host->Log().substr(logBefore, 4096);
  ASSERT_EQ(host->Stop(), (ExitStatus{0, 0}));
}

}  // namespace
}  // namespace ovra::testing
