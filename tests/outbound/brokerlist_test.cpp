// Broker lookups of a host given several brokers: the broker in use, moving
// on when it does not answer, and staying when it answers that it does not
// know the name.
#include "moduleserver/outbound/brokerlist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "moduleserver/outbound/brokerthriftcall.h"
#include "moduleserver/outbound/progressinterfaceclientbase.h"
#include "moduleserver/wire/records.h"
#include "outbound/fakepeers.h"
#include "support/freeport.h"
#include "support/logcapture.h"
#include "support/testcommunicator.h"

namespace ovra::moduleserverlib {
namespace {

using testing::AnyRecordContains;
using testing::BrokerFixture;
using testing::MakeInfo;
using testing::PeerFixture;

ModuleConnectionInfo BrokerAt(int port) { return MakeInfo("BrokerModule", "127.0.0.1", port); }

// The broker record a host builds for `brokers`.
ModuleConnection BrokerRecord(const std::vector<ModuleConnectionInfo>& brokers) {
  auto list = std::make_shared<BrokerList>(brokers);
  ModuleConnection record = list->InUse();
  record.brokerList = list;
  return record;
}

// Looks `name` up through `broker` with a cache of its own; the target's
// port, or 0 when the lookup failed.
int LookedUpPort(const ModuleConnection& broker, const std::string& name) {
  BrokerThriftCall<ProgressInterfaceClient> call(broker, ModuleConnection(MakeInfo(name, "", 0)),
                                                 "ProgressInterface", nullptr);
  try {
    call.BrokerLookup();
  } catch (const Exception&) {
    return 0;
  }
  return call.GetTarget().info.port;
}

TEST(BrokerList, MovesOnOnceFromABrokerThatFailed) {
  BrokerList list({BrokerAt(1), BrokerAt(2), BrokerAt(3)});
  const ModuleConnection first = list.InUse();
  EXPECT_EQ(list.MoveOn(first).info.port, 2);
  // A second lookup that failed on the first as well does not skip the second.
  EXPECT_EQ(list.MoveOn(first).info.port, 2);
  EXPECT_EQ(list.MoveOn(list.InUse()).info.port, 3);
  EXPECT_EQ(list.MoveOn(list.InUse()).info.port, 1) << "round and round";
  // Each broker keeps one pool for all the records handed out.
  EXPECT_EQ(list.InUse().pool, first.pool);
  EXPECT_EQ(list.InUse().brokerList, nullptr);
  EXPECT_THROW(BrokerList(std::vector<ModuleConnectionInfo>{}), std::invalid_argument);
}

class BrokerListLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::CaptureModuleLog().Take(); }

  BrokerFixture live;
  PeerFixture peer;
};

TEST_F(BrokerListLookupTest, ALookupReachesTheNextBrokerWhenTheOneInUseDoesNotAnswer) {
  peer.RegisterAt(*live.broker, "Progress");
  const int dead = testing::FreePort();
  const ModuleConnection broker = BrokerRecord({BrokerAt(dead), BrokerAt(live.server.Port())});

  EXPECT_EQ(LookedUpPort(broker, "Progress"), peer.server.Port());
  EXPECT_TRUE(AnyRecordContains(testing::CaptureModuleLog().Take(),
                                "127.0.0.1:" + std::to_string(dead) +
                                    "] did not answer a lookup; asking"));
  // The later lookups, through any copy of the record, start at the one that answered.
  EXPECT_EQ(LookedUpPort(broker, "Progress"), peer.server.Port());
  EXPECT_FALSE(AnyRecordContains(testing::CaptureModuleLog().Take(), "did not answer"));
  EXPECT_EQ(live.broker->GetInfoCalls(), 2);

  // A report through a reporting client goes the same way.
  ProgressInterfaceClientBase client(broker, ModuleConnection(MakeInfo("Progress", "", 0)),
                                     nullptr, nullptr, nullptr);
  RequestId result;
  ServerId server;
  server.id = "s1";
  client.SetDeviceOperationProgress(result, MakeCaller("10.0.0.5", 9090), ChainId(), server,
                                    ServerProgressOperation::STARTING_);
  EXPECT_EQ(result.id, "reply-SetDeviceOperationProgress");
}

TEST_F(BrokerListLookupTest, AnAnswerWithoutTheNameOrNoAnswerAnywhereFails) {
  BrokerFixture other;
  peer.RegisterAt(*other.broker, "Progress");
  // The broker in use answers that it does not know the name: that is its
  // answer, and the list stays on it.
  const ModuleConnection broker =
      BrokerRecord({BrokerAt(live.server.Port()), BrokerAt(other.server.Port())});
  EXPECT_EQ(LookedUpPort(broker, "Progress"), 0);
  EXPECT_EQ(other.broker->GetInfoCalls(), 0);
  EXPECT_EQ(broker.brokerList->InUse().info.port, live.server.Port());

  // Nobody answers: the lookup fails after asking each.
  const ModuleConnection nowhere =
      BrokerRecord({BrokerAt(testing::FreePort()), BrokerAt(testing::FreePort())});
  EXPECT_EQ(LookedUpPort(nowhere, "Progress"), 0);
}

}  // namespace
}  // namespace ovra::moduleserverlib
