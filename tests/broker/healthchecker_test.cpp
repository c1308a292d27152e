// HealthChecker over an in-memory registry, against real peers on loopback:
// a module that answers, an address where nothing listens, and one that
// accepts connections but never answers. Removal after N failed checks, the
// pause when too many fail at once, the view the admin service gives, and a
// broker host started with the options.
#include "broker/healthchecker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <thrift/processor/TMultiplexedProcessor.h>

#include "BrokerModuleInterface.h"
#include "StatisticInterface.h"
#include "broker/brokeradmininterfacehandler.h"
#include "broker/memory/moduleregister.h"
#include "moduleserver_constants.h"
#include "moduleserverlib/handlers/defaultstatisticinterfacehandler.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/logcapture.h"
#include "support/manualclock.h"
#include "support/rawserver.h"
#include "support/serviceclient.h"
#include "support/testcommunicator.h"
#include "support/testserver.h"
#include "support/wirehelpers.h"

namespace ovra::brokermodule {
namespace {

using ovra::testing::CapturedLog;
using ovra::testing::Eventually;
using ovra::testing::FreePort;
using ovra::testing::MakeInfo;
using ovra::testing::RawServer;
using ovra::testing::TestServer;

// A peer serving StatisticInterface as every module does.
class LiveModule {
 public:
  // The lambda reads `test.communicator` while `server` is being initialised, so `test` has to be
  // complete by then. Members are built in declaration order, whatever order this list has.
  LiveModule()
      : test(ovra::testing::MakeTestCommunicator()),
        server([this] {
          auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
          processor->registerProcessor(
              "StatisticInterface",
              std::make_shared<StatisticInterfaceProcessor>(
                  std::make_shared<moduleserverlib::DefaultStatisticInterfaceHandler>(
                      test.communicator)));
          return processor;
        }()) {}
  int Port() const { return server.Port(); }

 private:
  // Keep this above `server`: the server's processor is built from this communicator, and reverse
  // destruction stops the server before its communicator goes away.
  ovra::testing::TestCommunicator test;
  TestServer server;
};

// Log capture with a memory. Lines taken from the capture are added to `lines`, so a count covers
// the whole test so far, not just what arrived since the last call. That lets a test poll for one
// message and later count another that was logged in between.
struct Log {
  CapturedLog capture{7};
  std::vector<std::string> lines;
  // Counts lines containing `text`, not occurrences within a line. A shorter text matches more:
  // "Removed unhealthy" matches a removal of whatever record, while the full message pins name,
  // address and failure count.
  size_t Count(const std::string& text) {
    for (std::string& line : capture.Take()) lines.push_back(std::move(line));
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }
};

class HealthCheckerTest : public ::testing::Test {
 protected:
  // Builds a checker over the fixture's registry and log, with the broker's own address set to
  // `ownPort`. A `failuresToRemove` of 0 turns removal off. The clock comes in by reference, so a
  // test with its own clock declares it before the checker, which is then destroyed first.
  std::unique_ptr<HealthChecker> Start(
      int failuresToRemove, std::chrono::milliseconds period = std::chrono::milliseconds(100),
      const moduleserverlib::Clock& clock = moduleserverlib::Clock::Steady()) {
    HealthSettings settings;
    settings.period = period;
    settings.failuresToRemove = failuresToRemove;
    settings.own = MakeInfo("Broker", "127.0.0.1", ownPort);
    return std::make_unique<HealthChecker>(registry, std::make_unique<MemoryHealthStore>(),
                                           settings, log.capture.GetLogger(), clock);
  }
  bool Has(const std::string& name) const {
    ModuleConnectionInfo found;
    return registry->Find(name, found);
  }
  // Waits until `name` was checked after `since` (unix ms).
  bool CheckedAfter(const HealthChecker& checker, const std::string& name, int64_t since) {
    // The record is looked up again on each try, because health is asked for by record and the
    // record may be gone. A missing record or one without a result counts as not yet checked, and
    // a check at exactly `since` does not count either.
    return Eventually([&] {
      ModuleConnectionInfo record;
      if (!registry->Find(name, record)) return false;
      const auto health = checker.HealthOf(record);
      return health && health->checked_at_ms > since;
    });
  }

  std::shared_ptr<ModuleRegister> registry = std::make_shared<ModuleRegister>();
  Log log;
  // A port on which nothing listens. If the checker did probe this address, the check would fail,
  // so a record that stays without a result shows that it was skipped.
  int ownPort = FreePort();
};

TEST_F(HealthCheckerTest, ADeadAddressIsRemovedAfterNFailedChecksALiveOneNever) {
  LiveModule live;
  const int deadPort = FreePort();
  registry->Store(MakeInfo("Live", "127.0.0.1", live.Port()));
  registry->Store(MakeInfo("Dead", "127.0.0.1", deadPort));
  // The broker's own record is not checked: nothing listens there either.
  registry->Store(MakeInfo("Broker", "127.0.0.1", ownPort));
  auto checker = Start(3);

  const std::string removed =
      "Removed unhealthy [Dead:127.0.0.1:" + std::to_string(deadPort) + "] after 3 failed checks";
  ASSERT_TRUE(Eventually([&] { return log.Count(removed) == 1; }));
  EXPECT_FALSE(Has("Dead"));
  // Rounds go on; the live one stays, healthy.
  ModuleConnectionInfo record;
  ASSERT_TRUE(registry->Find("Live", record));
  const int64_t now = checker->HealthOf(record)->checked_at_ms;
  // The thresholds are `now`, `now + 100` and `now + 200`, so the last pass needs a check more
  // than 200 ms after the first one seen. At a 100 ms period that takes several further rounds.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(CheckedAfter(*checker, "Live", now + round * 100));
  }
  const auto health = checker->HealthOf(record);
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->healthy);
  EXPECT_EQ(health->failures, 0);
  EXPECT_GT(health->latency_us, 0);
  EXPECT_TRUE(Has("Broker"));
  EXPECT_FALSE(checker->HealthOf(MakeInfo("Broker", "127.0.0.1", ownPort)));
  // The text leaves out the name, so a count of 1 covers the removal of "Dead" and rules out one
  // of "Live" or "Broker".
  EXPECT_EQ(log.Count("Removed unhealthy"), 1u);
}

// In virtual time, round by round: each failed round counts one failure, and
// the Nth removes the record, not one round before.
TEST_F(HealthCheckerTest, TheNthFailedRoundRemovesADeadAddressAndNoRoundBefore) {
  ovra::testing::ManualClock clock;
  // Kept outside the registry because `HealthOf` needs a record to ask about, and the port is
  // needed for the log text after the registry has dropped it.
  const ModuleConnectionInfo dead = MakeInfo("Dead", "127.0.0.1", FreePort());
  registry->Store(dead);
  // The period passes on the manual clock, so ten seconds here cost no real waiting.
  constexpr std::chrono::milliseconds kPeriod = std::chrono::seconds(10);
  auto checker = Start(3, kPeriod, clock);

  for (int round = 1; round < 3; ++round) {
    // The results are read straight after the step with no polling, so this relies on `Step`
    // returning once the round is finished.
    ASSERT_TRUE(ovra::testing::Step(clock, kPeriod)) << "round " << round;
    const auto health = checker->HealthOf(dead);
    ASSERT_TRUE(health) << "round " << round;
    EXPECT_FALSE(health->healthy);
    // After round 1 the count is 1 and after round 2 it is 2, both below the limit of 3. The step
    // after the loop is the third failure and takes the record out.
    EXPECT_EQ(health->failures, round);
    EXPECT_TRUE(Has("Dead")) << "round " << round;
  }
  ASSERT_TRUE(ovra::testing::Step(clock, kPeriod));
  EXPECT_FALSE(Has("Dead"));
  EXPECT_EQ(log.Count("Removed unhealthy [Dead:127.0.0.1:" + std::to_string(dead.port) +
                      "] after 3 failed checks"),
            1u);
}

TEST_F(HealthCheckerTest, FailuresAreCountedButNothingRemovedWithoutALimit) {
  const int deadPort = FreePort();
  registry->Store(MakeInfo("Dead", "127.0.0.1", deadPort));
  auto checker = Start(0);
  const ModuleConnectionInfo dead = MakeInfo("Dead", "127.0.0.1", deadPort);
  // Four failures go past the limit of 3 used in the tests above, so the record staying is due to
  // the 0 and not to too few rounds.
  ASSERT_TRUE(Eventually([&] {
    const auto health = checker->HealthOf(dead);
    return health && health->failures >= 4;
  }));
  EXPECT_FALSE(checker->HealthOf(dead)->healthy);
  EXPECT_TRUE(Has("Dead"));
  // This counts records, not failures: one dead record with four or more failed checks still gives
  // 1.
  EXPECT_EQ(checker->Unhealthy(), 1u);
  // Moved elsewhere, the record's old result no longer shows.
  EXPECT_FALSE(checker->HealthOf(MakeInfo("Dead", "127.0.0.1", deadPort + 1)));
}

TEST_F(HealthCheckerTest, AModuleThatAcceptsButNeverAnswersFails) {
  RawServer silent(&RawServer::Silent);
  registry->Store(MakeInfo("Hung", "127.0.0.1", silent.Port()));
  // A 200 ms period gives a 100 ms time-out, which is the 100'000 microseconds expected below.
  // Changing the period means changing that bound too.
  auto checker = Start(2, std::chrono::milliseconds(200));
  const ModuleConnectionInfo hung = MakeInfo("Hung", "127.0.0.1", silent.Port());
  ASSERT_TRUE(Eventually([&] {
    const auto health = checker->HealthOf(hung);
    return health && !health->healthy;
  }));
  // It waited out the time-out, half the period.
  EXPECT_GE(checker->HealthOf(hung)->latency_us, 100'000);
  ASSERT_TRUE(Eventually([&] { return !Has("Hung"); }));
  // Shows that the connection was made and the check failed on the missing answer, unlike the dead
  // ports, where connecting itself fails.
  EXPECT_GE(silent.Accepted(), 1);
  EXPECT_EQ(log.Count("Removed unhealthy [Hung:127.0.0.1:" + std::to_string(silent.Port()) +
                     "] after 2 failed checks"),
            1u);
}

TEST_F(HealthCheckerTest, TooManyFailingAtOncePausesRemovalUntilFewerFail) {
  LiveModule live;
  // 6 of 21 (over a quarter) fail: the broker suspects itself.
  for (int i = 0; i < 15; ++i) {
    registry->Store(MakeInfo("Live" + std::to_string(i), "127.0.0.1", live.Port()));
  }
  const int deadPort = FreePort();
  for (int i = 0; i < 6; ++i) {
    registry->Store(MakeInfo("Dead" + std::to_string(i), "127.0.0.1", deadPort));
  }
  // With a limit of 1 the first failed round would already remove all six, so their staying can be
  // put down to the pause alone.
  auto checker = Start(1);
  ASSERT_TRUE(Eventually([&] { return log.Count("Health removals paused: 6 of 21") == 1; }));
  ModuleConnectionInfo record;
  ASSERT_TRUE(registry->Find("Dead0", record));
  const int64_t since = checker->HealthOf(record)->checked_at_ms;
  // Waiting for a check more than 300 ms later lets several 100 ms rounds pass while paused. The
  // counts below then show that the pause is logged once when it starts, not again each round.
  ASSERT_TRUE(CheckedAfter(*checker, "Dead0", since + 300));
  EXPECT_EQ(registry->Size(), 21u);
  EXPECT_EQ(log.Count("Health removals paused"), 1u);
  EXPECT_EQ(log.Count("Removed unhealthy"), 0u);

  // With 6 of 30 failing the share is small enough: they go.
  for (int i = 15; i < 24; ++i) {
    registry->Store(MakeInfo("Live" + std::to_string(i), "127.0.0.1", live.Port()));
  }
  // 30 records less the 6 dead ones leaves 24.
  ASSERT_TRUE(Eventually([&] { return registry->Size() == 24u; }));
  EXPECT_EQ(log.Count("Health removals resumed: 6 of 30"), 1u);
  EXPECT_EQ(log.Count("Removed unhealthy"), 6u);
  EXPECT_EQ(log.Count("Health removals paused"), 1u);
}

TEST_F(HealthCheckerTest, TheAdminViewShowsHealthAndCounters) {
  LiveModule live;
  const int deadPort = FreePort();
  registry->Store(MakeInfo("Dead", "127.0.0.1", deadPort));
  registry->Store(MakeInfo("Live", "127.0.0.1", live.Port()));
  // Has the broker's own address under a name other than the "Broker" given in the settings. It
  // gets no health entry, so the checker recognises its own record by address and not by name.
  registry->Store(MakeInfo("Unchecked", "127.0.0.1", ownPort));
  // Removal is off so that "Dead" stays listed while its failures add up. The pointer is shared
  // because the admin handler is given the checker as well.
  std::shared_ptr<const HealthChecker> checker = Start(0);
  auto communicator = std::make_shared<moduleserverlib::ModuleCommunicator>();
  communicator->SetLogger(log.capture.GetLogger());
  BrokerAdminInterfaceHandler admin(
      communicator, std::make_shared<BrokerModuleInterfaceHandler>(communicator, registry),
      moduleserverlib::Clock::Steady(), checker);

  RegistrationPage page;
  ASSERT_TRUE(Eventually([&] {
    admin.HandleList(page, "", "", 10);
    // The size is tested first because `operator[]` inserts a missing key, and an entry made that
    // way must not be what brings the size to 2.
    return page.health.size() == 2 && page.health["Dead"].failures >= 2;
  }));
  EXPECT_EQ(page.records.size(), 3u);
  EXPECT_FALSE(page.health["Dead"].healthy);
  EXPECT_TRUE(page.health["Live"].healthy);
  // Uses `count` because looking the name up with `[]` would create the very entry that should be
  // absent.
  EXPECT_EQ(page.health.count("Unchecked"), 0u);

  RegistryCounters counters;
  admin.HandleGetCounters(counters);
  EXPECT_EQ(counters.unhealthy_records, 1);
  // N bounds split the latencies into N + 1 ranges, the extra bucket taking those beyond the last
  // bound.
  ASSERT_EQ(counters.check_latency_buckets.size(),
            g_moduleserver_constants.CHECK_LATENCY_BOUNDS_US.size() + 1);
  int64_t checks = 0;
  for (int64_t count : counters.check_latency_buckets) checks += count;
  // At least two failed checks of "Dead" and one check of "Live" have been made by now, so 3 is
  // the least the buckets can add up to. Failed checks count here as well.
  EXPECT_GE(checks, 3);
  EXPECT_GT(counters.check_latency_sum_us, 0);
}

TEST(HealthOptions, ABrokerHostChecksAndRemovesAsItsOptionsSay) {
  ovra::testing::HostSettings settings;
  settings.arguments = {"--option", "health_check_ms=100", "--option",
                        "health_failures_to_remove=2"};
  auto host = ovra::testing::StartHost(settings);
  const int deadPort = FreePort();
  ovra::testing::ServiceClient<BrokerModuleInterfaceClient> broker(host->Port(),
                                                                   "BrokerModuleInterface");
  broker->Register(MakeInfo("Dead", "127.0.0.1", deadPort));
  EXPECT_TRUE(host->WaitForLog("Removed unhealthy [Dead:127.0.0.1:" + std::to_string(deadPort) +
                               "] after 2 failed checks"))
      << host->Log();
  ModuleConnectionInfo found;
  broker->GetInfo(found, "Dead");
  // Asking for a removed name is not an error over the service: the answer is a record with port
  // 0.
  EXPECT_EQ(found.port, 0);
  // Its own record is not checked, and stays.
  broker->GetInfo(found, "BrokerModule");
  EXPECT_EQ(found.port, host->Port());
}

// Each of the three refused calls differs from the stored record in one part: port, host, then
// name. All three must match, so a record that has since moved to another address is left in
// place.
TEST(ModuleRegisterRemoveAt, RemovesOnlyARecordStillAtTheAddress) {
  ModuleRegister registry;
  registry.Store(MakeInfo("A", "127.0.0.1", 1000));
  EXPECT_FALSE(registry.RemoveAt("A", "127.0.0.1", 1001));
  EXPECT_FALSE(registry.RemoveAt("A", "127.0.0.2", 1000));
  EXPECT_FALSE(registry.RemoveAt("B", "127.0.0.1", 1000));
  EXPECT_EQ(registry.Size(), 1u);
  EXPECT_TRUE(registry.RemoveAt("A", "127.0.0.1", 1000));
  EXPECT_EQ(registry.Size(), 0u);
}

}  // namespace
}  // namespace ovra::brokermodule
