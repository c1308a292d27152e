// Brokers sharing one registry on a real etcd cluster: moduleservers started
// with registry=etcd on a three-member cluster, driven over the wire. A
// registration at one broker is found at the other; a record outlives the
// broker that took it and then expires everywhere; a restarted broker
// answers for every record at once; writes a broker answered while the
// cluster had no quorum reach the other broker once it has again.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "BrokerModuleInterface.h"
#include "broker/etcd/etcdclient.h"
#include "broker/etcd/recordvalue.h"
#include "support/etcdcluster.h"
#include "support/eventually.h"
#include "support/wirehelpers.h"
#include "support/hostprocess.h"
#include "support/httpclient.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

using Broker = ServiceClient<BrokerModuleInterfaceClient>;


int32_t PortAt(int brokerPort, const std::string& name) {
  Broker broker(brokerPort, "BrokerModuleInterface");
  ModuleConnectionInfo found;
  broker->GetInfo(found, name);
  return found.port;
}

class EtcdBrokers : public ::testing::Test {
 protected:
  // A broker host named `name` on the cluster, its records expiring after
  // `ttlMs` (0: never).
  std::unique_ptr<HostProcess> StartBroker(const std::string& name, int ttlMs = 0, int port = 0,
                                           const std::vector<std::string>& more = {}) {
    HostSettings settings;
    settings.name = name;
    settings.port = port;
    settings.arguments = {"--option", "registry=etcd",
                          "--option", "etcd_endpoints=" + cluster.Endpoints(),
                          "--option", "etcd_prefix=/brokers/",
                          "--option", "registration_ttl_ms=" + std::to_string(ttlMs)};
    settings.arguments.insert(settings.arguments.end(), more.begin(), more.end());
    return StartHost(settings);
  }

  EtcdCluster cluster;
};

TEST_F(EtcdBrokers, ARegistrationAtOneBrokerIsFoundAtTheOtherUntilUnregistered) {
  auto first = StartBroker("First");
  auto second = StartBroker("Second");
  Broker(first->Port(), "BrokerModuleInterface")->Register(MakeInfo("Shared", "10.0.0.2", 6000));
  EXPECT_TRUE(Eventually([&] { return PortAt(second->Port(), "Shared") == 6000; }));
  // Each host registered itself at its own broker: both see both.
  EXPECT_TRUE(Eventually([&] { return PortAt(second->Port(), "First") == first->Port(); }));
  EXPECT_TRUE(Eventually([&] { return PortAt(first->Port(), "Second") == second->Port(); }));

  Broker(second->Port(), "BrokerModuleInterface")->Unregister("Shared");
  EXPECT_TRUE(Eventually([&] { return PortAt(first->Port(), "Shared") == 0; }));
  EXPECT_EQ(PortAt(second->Port(), "Shared"), 0);
}

TEST_F(EtcdBrokers, ARecordOutlivesItsBrokerThenExpiresEverywhere) {
  auto writer = StartBroker("Writer", 1000);
  auto reader = StartBroker("Reader", 1000);
  Broker(writer->Port(), "BrokerModuleInterface")->Register(MakeInfo("Leased", "10.0.0.2", 6100));
  ASSERT_TRUE(Eventually([&] { return PortAt(reader->Port(), "Leased") == 6100; }));
  writer->GetProcess().Signal(SIGKILL);
  writer->GetProcess().Wait();

  EXPECT_TRUE(Eventually([&] { return PortAt(reader->Port(), "Leased") == 0; }));
  EXPECT_TRUE(reader->WaitForLog("Expired [Leased:10.0.0.2:6100]")) << reader->Log();
  // The killed host's own record expires too; the live one renews its own.
  EXPECT_TRUE(reader->WaitForLog("Expired [Writer:127.0.0.1:")) << reader->Log();
}

TEST_F(EtcdBrokers, ABrokersOwnRecordIsLeftToItWhileItLivesAndGoesSoonAfter) {
  // Both hosts bear one name: the one started first keeps it.
  auto first = StartBroker("BrokerModule");
  // Committed, not only shown by its broker.
  brokermodule::EtcdClient client(cluster.EndpointList(), std::chrono::seconds(2));
  ASSERT_TRUE(Eventually([&] {
    etcdserverpb::RangeRequest range;
    range.set_key("/brokers/BrokerModule");
    const etcdserverpb::RangeResponse held = client.Range(range);
    if (held.kvs_size() == 0) return false;
    const auto record = brokermodule::DecodeRecord("BrokerModule", held.kvs(0).value());
    return record && record->port == first->Port();
  }));
  auto second = StartBroker("BrokerModule", 0, 0, {"--check-interval", "500"});
  EXPECT_TRUE(second->WaitForLog("does not take the name")) << second->Log();
  EXPECT_EQ(PortAt(second->Port(), "BrokerModule"), first->Port());
  EXPECT_EQ(PortAt(first->Port(), "BrokerModule"), first->Port());

  // Killed, without a time to live: its record goes within seconds, and the
  // live broker's host registers at last.
  first->Kill();
  EXPECT_TRUE(Eventually([&] { return PortAt(second->Port(), "BrokerModule") == second->Port(); },
                         std::chrono::seconds(20)))
      << second->Log();
}

TEST_F(EtcdBrokers, ARestartedBrokerAnswersForEveryRecordAtOnce) {
  constexpr int kRecords = 500;
  auto writer = StartBroker("Writer");
  auto reader = StartBroker("Reader");
  {
    Broker broker(writer->Port(), "BrokerModuleInterface");
    for (int i = 0; i < kRecords; ++i) broker->Register(MakeInfo("M" + std::to_string(i), "10.0.0.2", 1 + i));
  }
  ASSERT_TRUE(Eventually([&] { return PortAt(reader->Port(), "M499") == kRecords; }));
  const int port = reader->Port();
  reader->GetProcess().Signal(SIGKILL);
  reader->GetProcess().Wait();
  reader.reset();

  reader = StartBroker("Reader", 0, port);
  Broker broker(port, "BrokerModuleInterface");
  for (int i = 0; i < kRecords; ++i) {
    ModuleConnectionInfo found;
    broker->GetInfo(found, "M" + std::to_string(i));
    ASSERT_EQ(found.port, 1 + i) << "M" << i;
  }
}

TEST_F(EtcdBrokers, WritesAnsweredWithoutQuorumReachTheOtherBrokerWhenItReturns) {
  auto first = StartBroker("First", 0, 0, {"--http", "0", "--option", "etcd_write_wait_ms=300"});
  const std::optional<int> http = HttpPort(*first);
  ASSERT_TRUE(http);
  auto second = StartBroker("Second");
  Broker(first->Port(), "BrokerModuleInterface")->Register(MakeInfo("Old", "10.0.0.2", 6200));
  ASSERT_TRUE(Eventually([&] { return PortAt(second->Port(), "Old") == 6200; }));

  cluster.Kill(0);
  cluster.Kill(1);
  {
    Broker broker(first->Port(), "BrokerModuleInterface");
    broker->Register(MakeInfo("New", "10.0.0.2", 6201));
    broker->Unregister("Old");
  }
  EXPECT_TRUE(first->WaitForLog("Registry on etcd cannot commit")) << first->Log();
  // Answered pending: brokerctl finds the registration at the broker that took it.
  const RunResult registered = RunBrokerctl(first->Port(), {"register", "Late", "10.0.0.2", "6202"});
  EXPECT_EQ(registered.status, ExitStatus{0}) << registered.out << registered.err;
  EXPECT_NE(HttpGet(*http, "/metrics").body.find("brokermodule_registry_pending_writes 3"),
            std::string::npos);
  EXPECT_NE(HttpGet(*http, "/v1/modules").body.find("\"Late\""), std::string::npos);
  const HttpReply health = HttpGet(*http, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("etcd cannot commit"), std::string::npos) << health.body;
  // Lookups answer meanwhile: the broker that took the writes shows them,
  // the other answers from its copy.
  EXPECT_EQ(PortAt(second->Port(), "Old"), 6200);
  EXPECT_EQ(PortAt(first->Port(), "New"), 6201);
  EXPECT_EQ(PortAt(first->Port(), "Old"), 0);

  cluster.Restart(0);
  cluster.Restart(1);
  // The two writes may be committed together or one after the other.
  EXPECT_TRUE(Eventually([&] {
    return PortAt(second->Port(), "New") == 6201 && PortAt(second->Port(), "Old") == 0 &&
           PortAt(second->Port(), "Late") == 6202;
  }, std::chrono::seconds(30)));
  EXPECT_TRUE(first->WaitForLog("Registry on etcd commits again")) << first->Log();
}

}  // namespace
}  // namespace ovra::testing
