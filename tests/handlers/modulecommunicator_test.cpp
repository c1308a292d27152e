// The communicator's checked getters: a missing object makes only its own
// getter throw, naming the getter's line.
#include "moduleserver/modulecommunicator.h"

#include <gtest/gtest.h>

#include <functional>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/outbound/brokercache.h"
#include "moduleserverlib/outbound/clientfactory.h"
#include "moduleserver/shared/callstatistics.h"
#include "moduleserverlib/shared/subscriberlist.h"
#include "support/logcapture.h"
#include "support/testcommunicator.h"

namespace {

using namespace ovra::moduleserverlib;
using ovra::testing::ExpectMissingObject;

// A factory that only has to exist. The getter tests check that the factory pointer is set and
// never ask it for a client, so a null client is enough.
class NoClients : public ClientFactory {
 public:
  std::shared_ptr<WatchdogResultInterfaceClientBase> CreateWatchdogResultClient(
      const Caller&) override {
    return nullptr;
  }
};

// Sets the object behind each row of kGetters. A row whose object is not set here would throw in
// the loop over the other getters, so the two must grow together.
std::shared_ptr<ModuleCommunicator> FullCommunicator() {
  auto communicator = std::make_shared<ModuleCommunicator>();
  ovra::testing::CapturedLog log;
  communicator->SetInterfaceCallLog(log.GetLogger());
  communicator->SetLogger(log.GetLogger());
  communicator->SetCallStatistics(std::make_shared<CallStatistics>());
  communicator->SetBrokerCache(std::make_shared<BrokerCache>());
  communicator->SetClientFactory(std::make_shared<NoClients>());
  communicator->SetSubscribers(std::make_shared<SubscriberList>());
  return communicator;
}

struct Getter {
  std::string name;
  // The number the exception must carry as its line, tied to where the getter stands in its
  // source. Moving a getter changes it here and in the notification, protected call and statistic
  // tests, which expect some of the same numbers.
  int line;
  std::function<void(ModuleCommunicator&)> clear;
  // Returning shared_ptr<const void> lets getters of different object types share one table.
  std::function<std::shared_ptr<const void>(const ModuleCommunicator&)> get;
};

const std::vector<Getter> kGetters = {
    {"GetInterfaceCallLog", 99, [](ModuleCommunicator& c) { c.SetInterfaceCallLog(nullptr); },
     [](const ModuleCommunicator& c) { return c.GetInterfaceCallLog(); }},
    {"GetLogger", 105, [](ModuleCommunicator& c) { c.SetLogger(nullptr); },
     [](const ModuleCommunicator& c) { return c.GetLogger(); }},
    {"GetCallStatistics", 111, [](ModuleCommunicator& c) { c.SetCallStatistics(nullptr); },
     [](const ModuleCommunicator& c) { return c.GetCallStatistics(); }},
    {"GetBrokerCache", 117, [](ModuleCommunicator& c) { c.SetBrokerCache(nullptr); },
     [](const ModuleCommunicator& c) { return c.GetBrokerCache(); }},
    {"GetClientFactory", 129, [](ModuleCommunicator& c) { c.SetClientFactory(nullptr); },
     [](const ModuleCommunicator& c) { return c.GetClientFactory(); }},
    {"GetSubscribers", 141, [](ModuleCommunicator& c) { c.SetSubscribers(nullptr); },
     [](const ModuleCommunicator& c) { return c.GetSubscribers(); }},
};

TEST(ModuleCommunicator, MissingObjectThrowsFromItsOwnGetterNamingItsLine) {
  for (const Getter& missing : kGetters) {
    SCOPED_TRACE(missing.name);
    // A fresh communicator for each row, so that an object cleared in one round is present again
    // in the next.
    auto communicator = FullCommunicator();
    missing.clear(*communicator);
    try {
      missing.get(*communicator);
      // Reached only when the getter returned. Without it a getter that handed out a null pointer
      // would pass.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      ExpectMissingObject(e, missing.line);
    }
    for (const Getter& other : kGetters) {
      if (other.name != missing.name) {
        EXPECT_NE(other.get(*communicator), nullptr) << other.name;
      }
    }
  }
}

TEST(ModuleCommunicator, AGetterCopyKeepsTheObjectAliveAfterTheCommunicator) {
  auto communicator = FullCommunicator();
  std::shared_ptr<SubscriberList> subscribers = communicator->GetSubscribers();
  // A weak pointer does not own the list, so expired() at the end shows that the getter's copy was
  // the last owner.
  std::weak_ptr<SubscriberList> watch = subscribers;
  communicator.reset();
  subscribers->AddSubscriber(Caller());
  EXPECT_EQ(subscribers->GetSubscribers().size(), 1u);
  subscribers.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
