// Expiry in the in-memory registry: records not stored again within the time
// to live go, renewed ones stay, the pause rule holds a mass expiry back, and
// the broker handler logs what expired.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker/brokermoduleinterfacehandler.h"
#include "broker/expirypause.h"
#include "broker/memory/moduleregister.h"
#include "moduleserver/diagnostics/logescape.h"
#include "support/eventually.h"
#include "support/manualclock.h"
#include "support/moduleloader.h"
#include "support/testcommunicator.h"

namespace ovra::brokermodule {
namespace {

using namespace std::chrono_literals;
using ovra::testing::AnyRecordContains;
using ovra::testing::Eventually;
using ovra::testing::ManualClock;
using ovra::testing::Step;
using ovra::testing::MakeTestCommunicator;
using ovra::testing::TestCommunicator;
using Records = std::vector<std::string>;

ModuleConnectionInfo Info(const std::string& name, int32_t port = 1) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = "h";
  info.port = port;
  return info;
}

// What a registry told its listener, read from the test's thread.
class RecordingListener : public ExpiryListener {
 public:
  void Expired(const ModuleConnectionInfo& record) override {
    std::lock_guard<std::mutex> guard(lock);
    expired.push_back(record.name);
  }
  void ExpiryPaused(size_t due, size_t held) override {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back("paused " + std::to_string(due) + "/" + std::to_string(held));
  }
  void ExpiryResumed(size_t due, size_t held) override {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back("resumed " + std::to_string(due) + "/" + std::to_string(held));
  }
  std::vector<std::string> Expired() {
    std::lock_guard<std::mutex> guard(lock);
    return expired;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }

 private:
  std::mutex lock;  // guards expired and events
  std::vector<std::string> expired;
  std::vector<std::string> events;
};

bool Holds(const Registry& registry, const std::string& name) {
  ModuleConnectionInfo found;
  return registry.Find(name, found);
}

// The sweeps come every eighth of the time to live; a record stored at a
// sweep is due after eight of them and dropped by the next one or two.
TEST(RegistryExpiry, ARecordNotStoredAgainGoesAndARenewedOneStays) {
  constexpr auto kTtl = 400ms;
  constexpr auto kSweep = kTtl / 8;
  ManualClock clock;
  ModuleRegister registry(SIZE_MAX, kTtl, {}, nullptr, clock);
  RecordingListener listener;
  registry.SetExpiryListener(&listener);
  ASSERT_TRUE(registry.Store(Info("renewed")));
  ASSERT_TRUE(registry.Store(Info("left")));

  // Renewed at every sweep for four times to live; the record left alone
  // goes meanwhile.
  for (int sweep = 0; sweep < 32; ++sweep) {
    ASSERT_TRUE(Step(clock, kSweep));
    registry.Store(Info("renewed", 2));
    ASSERT_TRUE(Holds(registry, "renewed")) << "sweep " << sweep;
  }
  EXPECT_FALSE(Holds(registry, "left"));
  EXPECT_EQ(listener.Expired(), std::vector<std::string>{"left"});
  EXPECT_EQ(registry.Size(), 1u);

  // Once renewals stop, it stays its time to live, then goes, and its name
  // makes room again.
  ASSERT_TRUE(Step(clock, kSweep, 8));
  EXPECT_TRUE(Holds(registry, "renewed"));
  ASSERT_TRUE(Step(clock, kSweep, 2));
  EXPECT_FALSE(Holds(registry, "renewed"));
  EXPECT_EQ(listener.Expired(), (std::vector<std::string>{"left", "renewed"}));
  EXPECT_EQ(registry.Size(), 0u);
  EXPECT_TRUE(listener.Events().empty()) << "two records never pause";
}

TEST(RegistryExpiry, AFullRegisterTakesNewNamesAgainOnceRecordsExpired) {
  ManualClock clock;
  ModuleRegister registry(1, 80ms, {}, nullptr, clock);
  ASSERT_TRUE(registry.Store(Info("first")));
  EXPECT_FALSE(registry.Store(Info("second")));
  ASSERT_TRUE(Step(clock, 10ms, 10));
  EXPECT_TRUE(registry.Store(Info("second")));
  EXPECT_FALSE(Holds(registry, "first"));
}

// The pause rule, sweep by sweep: each step is one sweep that finds `due` of
// `held` records past their time; when it goes ahead, it drops them all.
TEST(ExpiryPauseRule, PausesWhenALargeShareComesDueWithinOneWindow) {
  struct Sweep {
    size_t due;
    size_t held;
    bool holds;
  };
  struct Case {
    const char* what;
    std::vector<Sweep> sweeps;
  };
  const std::vector<Case> cases = {
      {"small registries never pause", {{19, 19, false}}},
      {"nor do ones that shrank below the minimum", {{2, 12, false}, {10, 10, false}}},
      {"a few deaths expire", {{5, 100, false}, {5, 95, false}, {5, 90, false}}},
      {"a large share at once pauses", {{30, 100, true}, {30, 100, true}}},
      {"exactly the share still expires", {{25, 100, false}}},
      {"the share summed over the window pauses",
       {{10, 100, false}, {10, 90, false}, {10, 80, true}}},
      {"renewals coming back end the pause",
       {{50, 100, true}, {20, 100, false}, {0, 80, false}}},
      {"the pause ends when nothing is due", {{80, 100, true}, {0, 100, false}}},
      {"drops older than the window no longer count",
       {{20, 100, false}, {0, 80, false}, {0, 80, false}, {0, 80, false}, {0, 80, false},
        {0, 80, false}, {0, 80, false}, {0, 80, false}, {10, 80, false}}},
      {"records counted over the window reach the minimum",
       {{5, 19, false}, {3, 15, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpiryPause pause(ExpiryPauseRule{0.25, 20});
    for (size_t i = 0; i < c.sweeps.size(); ++i) {
      const Sweep& sweep = c.sweeps[i];
      SCOPED_TRACE("sweep " + std::to_string(i));
      EXPECT_EQ(pause.Hold(sweep.due, sweep.held), sweep.holds);
      EXPECT_EQ(pause.Paused(), sweep.holds);
      if (!sweep.holds) pause.Dropped(sweep.due);
    }
  }
}

TEST(RegistryExpiry, AMassExpiryPausesUntilRegistrationsComeBack) {
  constexpr size_t kRecords = 40;
  constexpr auto kTtl = 400ms;
  constexpr auto kSweep = kTtl / 8;
  ManualClock clock;
  ModuleRegister registry(SIZE_MAX, kTtl, {}, nullptr, clock);
  RecordingListener listener;
  registry.SetExpiryListener(&listener);
  const auto storeAll = [&] {
    for (size_t i = 0; i < kRecords; ++i) registry.Store(Info("m" + std::to_string(i)));
  };
  storeAll();

  // None renewed: all come due at one sweep, which holds them, as do the
  // sweeps after it.
  ASSERT_TRUE(Step(clock, kSweep, 9));
  EXPECT_EQ(listener.Events(), std::vector<std::string>{"paused 40/40"});
  ASSERT_TRUE(Step(clock, kSweep, 16));
  EXPECT_TRUE(listener.Expired().empty());
  EXPECT_EQ(registry.Size(), kRecords);

  // The registrations come back: the next sweep finds none due and resumes.
  storeAll();
  ASSERT_TRUE(Step(clock, kSweep));
  EXPECT_EQ(listener.Events(), (std::vector<std::string>{"paused 40/40", "resumed 0/40"}));
  EXPECT_TRUE(listener.Expired().empty());
  EXPECT_EQ(registry.Size(), kRecords);
}

// The handler's lines, with the peer's text escaped; a handler destroyed
// before its registry is no longer told.
TEST(BrokerHandlerExpiry, LogsWhatExpiredAndStopsListeningWhenDestroyed) {
  TestCommunicator test = MakeTestCommunicator();
  ManualClock clock;
  auto registry = std::make_shared<ModuleRegister>(SIZE_MAX, 80ms, ExpiryPauseRule{}, nullptr, clock);
  {
    BrokerModuleInterfaceHandler handler(test.communicator, registry);
    ModuleConnectionInfo hostile = Info("odd\x1bname", 7);
    hostile.host = "host\nline";
    handler.Register(hostile);
    const std::string expected = "Expired [" + moduleserverlib::EscapeForLog("odd\x1bname") +
                                 ":" + moduleserverlib::EscapeForLog("host\nline") + ":7]";
    ASSERT_TRUE(Step(clock, 10ms, 10));
    const Records lines = test.moduleLog->Take();
    EXPECT_TRUE(AnyRecordContains(lines, expected)) << ::testing::PrintToString(lines);
    handler.Register(Info("late"));
  }
  test.moduleLog->Take();
  ASSERT_TRUE(Step(clock, 10ms, 10));
  EXPECT_EQ(registry->Size(), 0u);
  EXPECT_FALSE(AnyRecordContains(test.moduleLog->Take(), "Expired [late"));
}

TEST(BrokerHandlerExpiry, LogsWhenExpiryPausesAndResumes) {
  TestCommunicator test = MakeTestCommunicator();
  ManualClock clock;
  BrokerModuleInterfaceHandler handler(
      test.communicator,
      std::make_shared<ModuleRegister>(SIZE_MAX, 80ms, ExpiryPauseRule{}, nullptr, clock));
  const auto registerAll = [&] {
    for (int i = 0; i < 30; ++i) handler.Register(Info("m" + std::to_string(i)));
  };
  registerAll();
  Records lines;
  const auto logged = [&](const std::string& text) {
    if (!Step(clock, 10ms, 10)) return false;
    for (const std::string& line : test.moduleLog->Take()) lines.push_back(line);
    return AnyRecordContains(lines, text);
  };
  ASSERT_TRUE(logged("Expiry paused: ")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(AnyRecordContains(lines, " records are due, too many at once (the broker may be "
                                       "cut off from their hosts); keeping them until "
                                       "registrations come back"));
  registerAll();
  EXPECT_TRUE(logged("Expiry resumed: ")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(AnyRecordContains(lines, " of 30 records are due"));
}

TEST(BrokerHandlerExpiry, TheModuleOptionSetsTheTimeToLive) {
  TestCommunicator test = MakeTestCommunicator();
  auto module = ovra::testing::LoadBrokerModule();
  module->Initialize(test.communicator,
                     std::make_shared<moduleserverlib::ModuleOptions>(
                         std::map<std::string, std::string>{{"registration_ttl_ms", "20"}}),
                     {});
  auto handler = module->GetBrokerModuleInterfaceHandler();
  handler->Register(Info("a", 3));
  // The line comes after the record has gone, and may come before the
  // first look: the lines are kept and searched until it is there.
  Records lines;
  EXPECT_TRUE(Eventually([&] {
    for (std::string& line : test.moduleLog->Take()) lines.push_back(std::move(line));
    return AnyRecordContains(lines, "Expired [a:h:3]");
  })) << ::testing::PrintToString(lines);
  ModuleConnectionInfo found;
  handler->GetInfo(found, "a");
  EXPECT_TRUE(found.name.empty());
}

TEST(BrokerHandlerExpiry, BadOptionValuesFailTheInitialisation) {
  for (const std::string value : {"", "-1", "x", "10ms", " 5", "86400001", "99999999999"}) {
    SCOPED_TRACE("registration_ttl_ms=\"" + value + "\"");
    TestCommunicator test = MakeTestCommunicator();
    auto module = ovra::testing::LoadBrokerModule();
    const auto options = std::make_shared<moduleserverlib::ModuleOptions>(
        std::map<std::string, std::string>{{"registration_ttl_ms", value}});
    EXPECT_THROW(module->Initialize(test.communicator, options, {}), std::invalid_argument);
  }
}

}  // namespace
}  // namespace ovra::brokermodule
