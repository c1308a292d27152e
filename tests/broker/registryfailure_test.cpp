// The broker handler over a registry whose backend fails: each call still gets
// an ordinary reply, the failure is one ERROR_ line with the peer's text
// escaped and one count, and bad requests never reach the backend.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "broker/brokermoduleinterfacehandler.h"
#include "broker/memory/moduleregister.h"
#include "broker/registry.h"
#include "support/logcapture.h"
#include "support/wirehelpers.h"
#include "support/manualclock.h"

namespace ovra::brokermodule {
namespace {

using ovra::testing::CapturedLog;
using ovra::testing::MakeInfo;
using Records = std::vector<std::string>;

// An in-memory registry behind a backend that can be taken down. While down,
// every operation throws RegistryError; Find first scribbles on `out`, as a
// backend may that fails half way. Records the names it was asked for.
class SwitchableRegistry : public Registry {
 public:
  bool Store(const ModuleConnectionInfo& info) override {
    Ask(info.name);
    return records.Store(info);
  }
  bool Find(const std::string& name, ModuleConnectionInfo& out) const override {
    out.__set_host("half-read");
    Ask(name);
    return records.Find(name, out);
  }
  void Remove(const std::string& name) override {
    Ask(name);
    records.Remove(name);
  }
  size_t Size() const override { return records.Size(); }
  size_t MaxRecords() const override { return records.MaxRecords(); }

  bool down = false;
  mutable Records asked;

 private:
  void Ask(const std::string& name) const {
    asked.push_back(name);
    if (down) throw RegistryError("backend unreachable\nRegistered [forged:h:1]");
  }
  ModuleRegister records;
};

ModuleConnectionInfo Sentinel() { return MakeInfo("sentinel", "sentinel-host", 4242); }

// A handler over a SwitchableRegistry, logging to a capture of `level`.
class RegistryFailureTest : public ::testing::Test {
 protected:
  explicit RegistryFailureTest(int level = 7) : log(level) {
    communicator->SetLogger(log.GetLogger());
    registry = std::make_shared<SwitchableRegistry>();
    // A clock a second on at every reading: each failure gets its line.
    handler = std::make_shared<BrokerModuleInterfaceHandler>(communicator, registry,
                                                             testing::SteppingClock());
  }

  BrokerModuleInterfaceIf& Broker() { return *handler; }

  ModuleConnectionInfo Lookup(const std::string& name) {
    ModuleConnectionInfo result = Sentinel();
    Broker().GetInfo(result, name);
    return result;
  }

  CapturedLog log;
  // Handlers hold their communicator weakly.
  std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator =
      std::make_shared<moduleserverlib::ModuleCommunicator>();
  std::shared_ptr<SwitchableRegistry> registry;
  ovra::testing::ManualClock clock;  // outlives the handler
  std::shared_ptr<BrokerModuleInterfaceHandler> handler;
};

const std::string kEscapedReason = "backend unreachable\\nRegistered [forged:h:1]";
const std::string kEvilName = " evil\nname\t";  // trimmed to "evil\nname"

TEST_F(RegistryFailureTest, EachCallGetsAnOrdinaryReplyALineAndACount) {
  Broker().Register(MakeInfo("alarms", "h", 900));
  log.Take();
  registry->down = true;
  registry->asked.clear();

  struct Case {
    std::string what;
    std::function<void()> call;
    std::string line;
  };
  ModuleConnectionInfo result;
  const std::string huge = "x\n" + std::string(5000, 'y');
  const std::vector<Case> cases = {
      {"Register", [&] { Broker().Register(MakeInfo(kEvilName, "h", 1)); },
       "Registry failed in Register [evil\\nname]: " + kEscapedReason},
      {"Unregister", [&] { Broker().Unregister(kEvilName); },
       "Registry failed in Unregister [evil\\nname]: " + kEscapedReason},
      {"GetInfo", [&] { result = Lookup(kEvilName); },
       "Registry failed in GetInfo [evil\\nname]: " + kEscapedReason},
      {"GetInfo of a huge name, capped", [&] { result = Lookup(huge); },
       "Registry failed in GetInfo [x\\n" + std::string(254, 'y') + "…(5002 bytes)]: " +
           kEscapedReason},
  };
  uint64_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    result = Sentinel();
    c.call();
    EXPECT_EQ(log.Take(), Records{c.line});
    EXPECT_EQ(handler->RegistryFailures(), ++failures);
    EXPECT_EQ(registry->asked.size(), 1u) << "the registry is asked once";
    registry->asked.clear();
  }
  // GetInfo answered the default record, not the sentinel nor a half-read one.
  EXPECT_EQ(result, ModuleConnectionInfo());
  EXPECT_EQ(handler->RefusedRegistrations(), 0u) << "a failure is no refusal";

  registry->down = false;
  EXPECT_EQ(Lookup("alarms").port, 900) << "the record from before the failure";
  Broker().Register(MakeInfo(kEvilName, "h", 2));
  EXPECT_EQ(Lookup(kEvilName).port, 2);
  EXPECT_EQ(log.Take(), Records{"Registered [evil\\nname:h:2]"});
  EXPECT_EQ(handler->RegistryFailures(), failures);
}

// While the backend is down a peer may repeat a call at will: each call is
// still counted and answered, its line comes once a second per call.
TEST_F(RegistryFailureTest, RepeatedFailuresOfOneCallAreLoggedOnceASecond) {
  handler = std::make_shared<BrokerModuleInterfaceHandler>(communicator, registry, clock);
  registry->down = true;
  for (int i = 0; i < 1000; ++i) Lookup("a");
  Broker().Register(MakeInfo("a", "h", 1));
  EXPECT_EQ(log.Take(), (Records{"Registry failed in GetInfo [a]: " + kEscapedReason,
                                 "Registry failed in Register [a]: " + kEscapedReason}));
  clock.Advance(std::chrono::seconds(1));
  Lookup("b");
  EXPECT_EQ(log.Take(), Records{"Registry failed in GetInfo [b]: " + kEscapedReason +
                                "; 1000 times since the previous line"});
  EXPECT_EQ(handler->RegistryFailures(), 1002u);
}

// The failure line is logged at ERROR_: a log of that threshold keeps it, one
// stricter does not.
class RegistryFailureAtError : public RegistryFailureTest {
 protected:
  RegistryFailureAtError() : RegistryFailureTest(3) {}
};

TEST_F(RegistryFailureAtError, TheLineIsAnError) {
  registry->down = true;
  Broker().Register(MakeInfo("a", "h", 1));
  Broker().Unregister("a");
  Lookup("a");
  EXPECT_EQ(log.Take(), (Records{"Registry failed in Register [a]: " + kEscapedReason,
                                 "Registry failed in Unregister [a]: " + kEscapedReason,
                                 "Registry failed in GetInfo [a]: " + kEscapedReason}));
}

class RegistryFailureAboveError : public RegistryFailureTest {
 protected:
  RegistryFailureAboveError() : RegistryFailureTest(2) {}
};

TEST_F(RegistryFailureAboveError, TheLineIsNoWorseThanAnError) {
  registry->down = true;
  Broker().Register(MakeInfo("a", "h", 1));
  EXPECT_EQ(log.Take(), Records{});
  EXPECT_EQ(handler->RegistryFailures(), 1u);
}

// Trimming and the bounds run before the backend: a bad request is warned
// about as ever and never reaches it, so it cannot fail there either.
TEST_F(RegistryFailureTest, BadRequestsNeverReachTheBackend) {
  registry->down = true;
  const std::string overlongName(257, 'n');
  const std::string overlongHost(254, 'h');
  Broker().Register(MakeInfo(overlongName, "h", 1));
  Broker().Register(MakeInfo("m", overlongHost, 1));
  Broker().Register(MakeInfo("m", "h", 0));
  Broker().Register(MakeInfo(" ", "h", 1));
  Broker().Unregister("\t");
  EXPECT_EQ(Lookup(" "), Sentinel());

  EXPECT_EQ(registry->asked, Records{});
  EXPECT_EQ(handler->RegistryFailures(), 0u);
  const Records lines = log.Take();
  ASSERT_EQ(lines.size(), 6u);
  for (const std::string& line : lines)
    EXPECT_NE(line.find("(call ignored)"), std::string::npos) << line;
}

TEST(RegistryFailureHandler, AnEmptyRegistryIsRefused) {
  auto communicator = std::make_shared<moduleserverlib::ModuleCommunicator>();
  EXPECT_THROW(BrokerModuleInterfaceHandler(communicator, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace ovra::brokermodule
