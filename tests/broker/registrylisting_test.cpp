// Listing the broker's registrations: pages of the in-memory register by name
// with prefix and resume point, and the admin handler's bounds, counters and
// answer to a backend that cannot list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "broker/brokeradmininterfacehandler.h"
#include "broker/brokermoduleinterfacehandler.h"
#include "broker/module.h"
#include "broker/memory/moduleregister.h"
#include "support/logcapture.h"
#include "support/testcommunicator.h"
#include "support/manualclock.h"

namespace ovra::brokermodule {
namespace {

using Names = std::vector<std::string>;

ModuleConnectionInfo Info(const std::string& name, int32_t port = 900) {
  ModuleConnectionInfo info;
  info.__set_name(name);
  info.__set_host("h");
  info.__set_port(port);
  return info;
}

Names NamesOf(const std::vector<ModuleConnectionInfo>& records) {
  Names names;
  for (const ModuleConnectionInfo& record : records) names.push_back(record.name);
  return names;
}

TEST(RegisterListing, PagesByNameWithPrefixAndResumePoint) {
  ModuleRegister registry;
  for (const char* name : {"b", "a2", "a10", "a1", "c", "ab", "a"}) registry.Store(Info(name));

  struct Case {
    std::string prefix;
    std::string after;
    size_t limit;
    Names names;
    bool more;
  };
  const std::vector<Case> cases = {
      {"", "", 100, {"a", "a1", "a10", "a2", "ab", "b", "c"}, false},
      {"", "", 3, {"a", "a1", "a10"}, true},
      {"", "a10", 3, {"a2", "ab", "b"}, true},
      {"", "ab", 3, {"b", "c"}, false},
      {"", "c", 3, {}, false},
      {"a1", "", 100, {"a1", "a10"}, false},
      {"a", "a1", 2, {"a10", "a2"}, true},
      {"zz", "", 100, {}, false},
      {"", "", 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("prefix \"" + c.prefix + "\" after \"" + c.after + "\" limit " +
                 std::to_string(c.limit));
    bool more = !c.more;
    EXPECT_EQ(NamesOf(registry.List(c.prefix, c.after, c.limit, more)), c.names);
    EXPECT_EQ(more, c.more);
  }
}

// Walking the pages of a register spread over all its shards yields every
// name once, in order.
TEST(RegisterListing, WalkingAllPagesYieldsEveryNameOnceInOrder) {
  ModuleRegister registry;
  Names stored;
  for (int i = 0; i < 2500; ++i) stored.push_back("module-" + std::to_string(i));
  for (const std::string& name : stored) registry.Store(Info(name));
  std::sort(stored.begin(), stored.end());

  Names walked;
  bool more = true;
  size_t pages = 0;
  while (more) {
    const auto page = registry.List("", walked.empty() ? "" : walked.back(), 1000, more);
    ASSERT_LE(page.size(), 1000u);
    for (const std::string& name : NamesOf(page)) walked.push_back(name);
    ASSERT_LT(++pages, 10u);
  }
  EXPECT_EQ(walked, stored);
}

// A registry backend without listing: the default List.
class UnlistableRegistry : public Registry {
 public:
  bool Store(const ModuleConnectionInfo&) override { return true; }
  bool Find(const std::string&, ModuleConnectionInfo& out) const override {
    out = ModuleConnectionInfo();
    return false;
  }
  void Remove(const std::string&) override {}
  size_t Size() const override { return 0; }
  size_t MaxRecords() const override { return 10; }
  std::string SyncProblem() const override { return "behind\nby 3 revisions"; }
};

class AdminHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<BrokerAdminInterfaceHandler> AdminOver(std::shared_ptr<Registry> registry) {
    broker = std::make_shared<BrokerModuleInterfaceHandler>(communicator, std::move(registry));
    return std::make_shared<BrokerAdminInterfaceHandler>(communicator, broker);
  }

  ovra::testing::CapturedLog log{7};
  std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator = [this] {
    auto made = std::make_shared<moduleserverlib::ModuleCommunicator>();
    made->SetLogger(log.GetLogger());
    return made;
  }();
  std::shared_ptr<BrokerModuleInterfaceHandler> broker;
};

// A caller's limit is bounded to a page of 1000 whatever it asks.
TEST_F(AdminHandlerTest, BoundsThePageWhateverTheCallerAsks) {
  auto admin = AdminOver(std::make_shared<ModuleRegister>());
  for (int i = 0; i < 1200; ++i) broker->Register(Info("m" + std::to_string(i)));
  struct Case {
    int32_t limit;
    size_t records;
  };
  for (const Case& c : std::vector<Case>{{1, 1}, {999, 999}, {1000, 1000}, {1001, 1000},
                                         {0, 1000}, {-5, 1000}, {INT32_MAX, 1000}}) {
    SCOPED_TRACE(c.limit);
    RegistrationPage page;
    admin->List(page, "", "", c.limit);
    EXPECT_EQ(page.records.size(), c.records);
    EXPECT_TRUE(page.more);
    EXPECT_EQ(page.problem, "");
  }
}

TEST_F(AdminHandlerTest, CountersShowRecordsBoundAndRefusals) {
  auto admin = AdminOver(std::make_shared<ModuleRegister>(2));
  for (const char* name : {"a", "b", "c", "d", "a"}) broker->Register(Info(name));
  RegistryCounters counters;
  admin->GetCounters(counters);
  EXPECT_EQ(counters.records, 2);
  EXPECT_EQ(counters.max_records, 2);
  EXPECT_EQ(counters.refused_registrations, 2);
  EXPECT_EQ(counters.registry_failures, 0);
  EXPECT_EQ(counters.problem, "");
}

// A backend that cannot list answers a page without records saying why, logs
// it once at ERROR_, and its sync problem reaches the counters escaped.
TEST_F(AdminHandlerTest, BackendWithoutListingAnswersWithTheProblem) {
  auto admin = AdminOver(std::make_shared<UnlistableRegistry>());
  log.Take();
  RegistrationPage page;
  page.more = true;
  admin->List(page, "", "", 10);
  EXPECT_TRUE(page.records.empty());
  EXPECT_FALSE(page.more);
  EXPECT_EQ(page.problem, "this registry cannot list its records");
  const auto lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Registry failed in List: this registry cannot list its records"),
            std::string::npos)
      << lines[0];

  RegistryCounters counters;
  admin->GetCounters(counters);
  EXPECT_EQ(counters.problem, "behind\\nby 3 revisions");
}

// A peer may list at will while the backend cannot: every call is answered
// with the problem, the line comes once a second.
TEST_F(AdminHandlerTest, RepeatedListFailuresAreLoggedOnceASecond) {
  ovra::testing::ManualClock clock;
  broker = std::make_shared<BrokerModuleInterfaceHandler>(communicator,
                                                          std::make_shared<UnlistableRegistry>());
  BrokerAdminInterfaceHandler admin(communicator, broker, clock);
  log.Take();
  RegistrationPage page;
  for (int i = 0; i < 1000; ++i) {
    admin.List(page, "", "", 10);
    ASSERT_EQ(page.problem, "this registry cannot list its records");
  }
  EXPECT_EQ(log.Take().size(), 1u);
  clock.Advance(std::chrono::seconds(1));
  admin.List(page, "", "", 10);
  const auto lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Registry failed in List: this registry cannot list its records; 1000 "
                          "times since the previous line"),
            std::string::npos)
      << lines[0];
}

// The module's admin handler views the registry of the broker handler it
// made last, and there is none before the first.
TEST(ModuleAdminHandler, ViewsTheRegistryOfTheLastBrokerHandler) {
  ovra::testing::TestCommunicator test = ovra::testing::MakeTestCommunicator();
  Module module;
  module.Initialize(test.communicator, std::make_shared<moduleserverlib::ModuleOptions>(), {});
  EXPECT_EQ(module.GetBrokerAdminInterfaceHandler(), nullptr);

  auto first = module.GetBrokerModuleInterfaceHandler();
  first->Register(Info("first"));
  auto second = module.GetBrokerModuleInterfaceHandler();
  second->Register(Info("second"));
  auto admin = module.GetBrokerAdminInterfaceHandler();
  ASSERT_NE(admin, nullptr);
  RegistrationPage page;
  admin->List(page, "", "", 10);
  EXPECT_EQ(NamesOf(page.records), Names{"second"});

  // The admin handler keeps its broker handler's registry alive.
  second.reset();
  admin->List(page, "", "", 10);
  EXPECT_EQ(NamesOf(page.records), Names{"second"});
}

}  // namespace
}  // namespace ovra::brokermodule
