// RegistrationKeeper in virtual time against a broker handler served on
// loopback: it registers at once, finds a lost record again at the next check
// and not before, and unregisters when stopped.
#include "host/app/registrationkeeper.h"

#include <gtest/gtest.h>
#include <thrift/processor/TMultiplexedProcessor.h>

#include <chrono>
#include <memory>

#include "BrokerModuleInterface.h"
#include "broker/brokermoduleinterfacehandler.h"
#include "broker/memory/moduleregister.h"
#include "support/logcapture.h"
#include "support/manualclock.h"
#include "support/testserver.h"

namespace ovra::host {
namespace {

using namespace std::chrono_literals;
using ovra::testing::ManualClock;

// A broker handler over its own registry, served under its service name.
struct Broker {
  std::shared_ptr<brokermodule::ModuleRegister> registry =
      std::make_shared<brokermodule::ModuleRegister>();
  ovra::testing::TestServer server{[this] {
    auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    processor->registerProcessor(
        "BrokerModuleInterface",
        std::make_shared<BrokerModuleInterfaceProcessor>(
            std::make_shared<brokermodule::BrokerModuleInterfaceHandler>(nullptr, registry)));
    return processor;
  }()};

  bool Holds(const std::string& name) const {
    ModuleConnectionInfo found;
    return registry->Find(name, found);
  }
};

TEST(RegistrationKeeperTest, RegistersAtOnceFindsALostRecordAtTheNextCheckAndUnregisters) {
  constexpr auto kInterval = 10s;
  Broker broker;
  ovra::testing::CapturedLog log(7);
  ManualClock clock;
  ModuleConnectionInfo own;
  own.name = "Kept";
  own.host = "127.0.0.1";
  own.port = 4000;
  RegistrationKeeper keeper({client::Address{"127.0.0.1", broker.server.Port()}}, own,
                            log.GetLogger(), kInterval, /*renew=*/false, clock);
  keeper.Start();
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_TRUE(broker.Holds("Kept"));

  // A broker that lost the record (restarted) has it again one check later.
  broker.registry->Remove("Kept");
  clock.Advance(kInterval - 1s);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_FALSE(broker.Holds("Kept"));
  clock.Advance(1s);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_TRUE(broker.Holds("Kept"));

  keeper.Stop();
  EXPECT_FALSE(broker.Holds("Kept"));
}

}  // namespace
}  // namespace ovra::host
