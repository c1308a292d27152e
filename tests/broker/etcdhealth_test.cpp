// Health checks of brokers sharing a registry on etcd: moduleservers started
// with registry=etcd and health_check_ms on a one-member cluster, driven over
// the wire. One broker checks at a time and every broker shows what it
// found; when the checking broker is killed another takes over; a record
// found unhealthy is removed once, for all. The result values themselves
// are read back as the store writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BrokerAdminInterface.h"
#include "BrokerModuleInterface.h"
#include "broker/etcd/etcdclient.h"
#include "broker/etcd/etcdhealthstore.h"
#include "support/etcdcluster.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"
#include "support/wirehelpers.h"

namespace ovra::testing {
namespace {

using Broker = ServiceClient<BrokerModuleInterfaceClient>;
using Admin = ServiceClient<BrokerAdminInterfaceClient>;

constexpr const char* kPrefix = "/health/";
// Must match the broker's log text exactly: the tests wait for this line to see a takeover and
// count it to see that there was only one.
constexpr const char* kTaken = "Health checks: this broker checks the records now";

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moves on by one character after each match, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Each test gets a fixture, and so a cluster, of its own. The brokers are locals of the test
// bodies and are gone before the cluster is destroyed.
class EtcdHealth : public ::testing::Test {
 protected:
  // The tests pass 0 to keep a failing record however often its checks fail, and 2 to have it
  // removed after the second failure.
  std::unique_ptr<HostProcess> StartBroker(const std::string& name, int failuresToRemove) {
    HostSettings settings;
    settings.name = name;
    settings.arguments = {"--option", "registry=etcd",
                          "--option", "etcd_endpoints=" + cluster.Endpoints(),
                          "--option", std::string("etcd_prefix=") + kPrefix,
                          "--option", "health_check_ms=200",
                          "--option", "health_failures_to_remove=" + std::to_string(failuresToRemove)};
    return StartHost(settings);
  }

  // The broker whose host:port the checker key names, if any.
  int CheckerPort() {
    etcdserverpb::RangeRequest range;
    range.set_key(brokermodule::HealthKeySpace(kPrefix) + "checker");
    const etcdserverpb::RangeResponse held = client.Range(range);
    if (held.kvs_size() == 0) return 0;
    const std::string& value = held.kvs(0).value();
    const size_t colon = value.find(':');
    return colon == std::string::npos ? 0 : std::atoi(value.c_str() + colon + 1);
  }

  // What broker `port` shows of the record `name`'s health, if anything.
  static std::optional<RecordHealth> HealthAt(int port, const std::string& name) {
    RegistrationPage page;
    // Asks for a page of one record, then looks the health up by the exact name. A record with no
    // result yet gives nullopt, which callers can tell from a failed check.
    Admin(port, "BrokerAdminInterface")->List(page, name, "", 1);
    const auto it = page.health.find(name);
    if (it == page.health.end()) return std::nullopt;
    return it->second;
  }

  // The cluster must stay declared before the client, which takes its endpoints while being
  // constructed.
  EtcdCluster cluster{1};
  brokermodule::EtcdClient client{cluster.EndpointList(), std::chrono::seconds(2)};
};

TEST_F(EtcdHealth, OneBrokerChecksAtATimeAllShowItsResultsAndAnotherTakesOverWhenItDies) {
  auto first = StartBroker("First", 0);
  auto second = StartBroker("Second", 0);
  const int deadPort = FreePort();
  // Registered at one broker only; the other learns of the record through etcd.
  Broker(first->Port(), "BrokerModuleInterface")->Register(MakeInfo("Dead", "127.0.0.1", deadPort));

  // Which broker wins the checker key is not fixed, so the test waits for either and then works
  // out which is the holder and which the other.
  ASSERT_TRUE(Eventually([&] {
    const int holder = CheckerPort();
    return holder == first->Port() || holder == second->Port();
  }));
  HostProcess* holder = CheckerPort() == first->Port() ? first.get() : second.get();
  HostProcess* other = holder == first.get() ? second.get() : first.get();
  ASSERT_TRUE(holder->WaitForLog(kTaken)) << holder->Log();

  // Both show the same results: the dead record failing, the other broker
  // (checked by the holder) healthy.
  const std::string otherName = other == first.get() ? "First" : "Second";
  // Equal counts and check times show that the other broker passes on the holder's result instead
  // of checking for itself. The two are read one after the other, so a check finishing in between
  // makes them differ, and the condition is tried again.
  ASSERT_TRUE(Eventually([&] {
    const auto atHolder = HealthAt(holder->Port(), "Dead");
    const auto atOther = HealthAt(other->Port(), "Dead");
    return atHolder && atOther && atHolder->failures >= 3 && atOther->failures == atHolder->failures &&
           !atOther->healthy && atOther->checked_at_ms == atHolder->checked_at_ms;
  })) << other->Log();
  ASSERT_TRUE(Eventually([&] {
    const auto atHolder = HealthAt(holder->Port(), otherName);
    const auto atOther = HealthAt(other->Port(), otherName);
    return atHolder && atOther && atHolder->healthy && atOther->healthy;
  }));
  EXPECT_EQ(Occurrences(holder->Log(), kTaken), 1u);
  EXPECT_EQ(Occurrences(other->Log(), kTaken), 0u) << other->Log();
  RegistryCounters counters;
  Admin(other->Port(), "BrokerAdminInterface")->GetCounters(counters);
  // Read at the broker that does not check: its counter too comes from the shared results, and
  // only "Dead" fails.
  EXPECT_EQ(counters.unhealthy_records, 1);

  // Read before the kill. The holder may still finish a check before it dies, so the count must
  // later rise by more than two: from 5 it has to reach 8, which takes checks by the survivor.
  const int failuresBefore = HealthAt(other->Port(), "Dead")->failures;
  holder->Kill();
  EXPECT_TRUE(other->WaitForLog(kTaken, std::chrono::seconds(15))) << other->Log();
  EXPECT_EQ(CheckerPort(), other->Port());
  // The new checker goes on from the count stored.
  EXPECT_TRUE(Eventually([&] {
    const auto health = HealthAt(other->Port(), "Dead");
    return health && !health->healthy && health->failures > failuresBefore + 2;
  }));
}

TEST_F(EtcdHealth, AnUnhealthyRecordIsRemovedOnceForEveryBroker) {
  auto first = StartBroker("First", 2);
  auto second = StartBroker("Second", 2);
  const int deadPort = FreePort();
  Broker(first->Port(), "BrokerModuleInterface")->Register(MakeInfo("Dead", "127.0.0.1", deadPort));
  // Holds the name, the address and the count, so only the removal of this very record after
  // exactly two failures matches.
  const std::string removed =
      "Removed unhealthy [Dead:127.0.0.1:" + std::to_string(deadPort) + "] after 2 failed checks";
  // Either broker may be the checker, so the line is looked for in both logs.
  ASSERT_TRUE(Eventually([&] {
    return first->Log().find(removed) != std::string::npos ||
           second->Log().find(removed) != std::string::npos;
  }));
  for (HostProcess* broker : {first.get(), second.get()}) {
    EXPECT_TRUE(Eventually([&] {
      ModuleConnectionInfo found;
      // An unknown name leaves the port at 0, which is how the removal shows at each broker.
      Broker(broker->Port(), "BrokerModuleInterface")->GetInfo(found, "Dead");
      return found.port == 0;
    }));
  }
  // Counted over both logs joined, and only after both brokers have lost the record, so a second
  // removal by the other broker would show up as 2.
  EXPECT_EQ(Occurrences(first->Log() + second->Log(), removed), 1u);
  // Both brokers still stand: each checks the other's record, and it answers.
  ModuleConnectionInfo found;
  Broker(first->Port(), "BrokerModuleInterface")->GetInfo(found, "Second");
  EXPECT_EQ(found.port, second->Port());
}

TEST(EtcdHealthValues, EncodeAndDecodeRoundTripAndForeignValuesAreRefused) {
  brokermodule::HealthEntry entry;
  entry.host = "127.0.0.1";
  entry.port = 6000;
  entry.health.healthy = false;
  entry.health.failures = 3;
  entry.health.checked_at_ms = 1'700'000'000'123;
  entry.health.latency_us = 250;
  const auto decoded =
      brokermodule::EtcdHealthStore::Decode(brokermodule::EtcdHealthStore::Encode(entry));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->host, entry.host);
  EXPECT_EQ(decoded->port, entry.port);
  EXPECT_TRUE(decoded->health == entry.health);
  // Each value departs from the form "1 0 5 6 7 host": nothing at all, no host, another leading
  // number, a letter in place of a number, a host of 254 characters, and one long run of digits
  // without fields.
  for (const std::string& foreign : std::vector<std::string>{"", "1 0 5 6 7", "2 0 5 6 7 host", "1 x 5 6 7 host", "1 0 5 6 7 " + std::string(254, 'h'),
        std::string(600, '1')}) {
    EXPECT_FALSE(brokermodule::EtcdHealthStore::Decode(foreign)) << foreign;
  }
}

TEST(EtcdHealthValues, TheKeySpaceLiesOutsideTheRecordsPrefix) {
  // For "/bm" the last character is raised to "n", because "/bm.health/" would itself begin with
  // "/bm".
  for (const auto& [prefix, space] : std::vector<std::pair<std::string, std::string>>{
           {"/brokermodule/", "/brokermodule.health/"},
           {"/", ".health/"},
           {"/bm", "/bn.health/"}}) {
    EXPECT_EQ(brokermodule::HealthKeySpace(prefix), space);
    // A registry takes every key that begins with its prefix for a record, so the health keys must
    // not begin with it.
    EXPECT_NE(space.compare(0, prefix.size(), prefix), 0) << prefix;
  }
}

}  // namespace
}  // namespace ovra::testing
