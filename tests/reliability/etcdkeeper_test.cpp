// The registration keeper on a registry shared through etcd: two brokers on
// one cluster, a host of "Twin" keeping its record at the first. A record of
// the name written through the second broker for a host that answers is left
// alone; one for an address that no longer answers (a host that moved, its
// old record come back) is taken back after three checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BrokerModuleInterface.h"
#include "support/etcdcluster.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/rawserver.h"
#include "support/serviceclient.h"
#include "support/wirehelpers.h"

namespace ovra::testing {
namespace {

using Broker = ServiceClient<BrokerModuleInterfaceClient>;

int32_t PortAt(int brokerPort, const std::string& name) {
  ModuleConnectionInfo found;
  Broker(brokerPort, "BrokerModuleInterface")->GetInfo(found, name);
  return found.port;
}

TEST(EtcdKeeper, LeavesTheNameToAHostThatAnswersAndTakesItBackFromOneThatDoesNot) {
  EtcdCluster cluster(1);
  const auto startBroker = [&](const std::string& name) {
    HostSettings settings;
    settings.name = name;
    settings.arguments = {"--option", "registry=etcd", "--option",
                          "etcd_endpoints=" + cluster.Endpoints(), "--option",
                          "etcd_prefix=/keeper/"};
    return StartHost(settings);
  };
  auto first = startBroker("First");
  auto second = startBroker("Second");
  HostSettings twin;
  twin.name = "Twin";
  twin.brokerPort = first->Port();
  twin.arguments = {"--check-interval", "50"};
  auto host = StartHost(twin);
  ASSERT_TRUE(Eventually([&] { return PortAt(first->Port(), "Twin") == host->Port(); }))
      << host->Log();

  RawServer alive([](int) {});
  Broker(second->Port(), "BrokerModuleInterface")
      ->Register(MakeInfo("Twin", "127.0.0.1", alive.Port()));
  ASSERT_TRUE(host->WaitForLog("has Twin at 127.0.0.1:" + std::to_string(alive.Port()) +
                               ", not Twin at 127.0.0.1:" + std::to_string(host->Port()) +
                               "; leaving the name to that host"))
      << host->Log();
  // More checks than a silent holder is given, each with a connect.
  EXPECT_TRUE(Eventually([&] { return alive.Accepted() > 4; })) << host->Log();
  EXPECT_EQ(PortAt(first->Port(), "Twin"), alive.Port());

  const int gone = FreePort();
  Broker(second->Port(), "BrokerModuleInterface")->Register(MakeInfo("Twin", "127.0.0.1", gone));
  EXPECT_TRUE(host->WaitForLog("has Twin at 127.0.0.1:" + std::to_string(gone) +
                               ", which did not answer 3 checks in a row; registering Twin at "
                               "127.0.0.1:" + std::to_string(host->Port()) + " again"))
      << host->Log();
  EXPECT_TRUE(Eventually([&] { return PortAt(second->Port(), "Twin") == host->Port(); }))
      << host->Log();
}

}  // namespace
}  // namespace ovra::testing
