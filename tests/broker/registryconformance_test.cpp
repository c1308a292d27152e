// What every registry backend of the factory must do, run on each of them:
// store, replace and find whole records, exact names, removal, pages by
// name, the bound on names, expiry, and the changes a watcher sees. A
// backend is tested in the environment its row below gives it (the etcd
// backend on a one-member cluster started for the suite); a backend without
// a row fails here, so that a new backend comes with its environment.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker/changefeed.h"
#include "broker/registryfactory.h"
#include "moduleserver/moduleoptions.h"
#include "support/etcdcluster.h"
#include "support/eventually.h"
#include "support/testcommunicator.h"
#include "support/wirehelpers.h"

namespace ovra::brokermodule {
namespace {

using namespace std::chrono_literals;
using moduleserverlib::ModuleOptions;
using ovra::testing::EtcdCluster;
using ovra::testing::Eventually;
using ovra::testing::MakeInfo;

// The etcd cluster of the program, started when a test first needs it and
// stopped once all tests ran.
class ClusterEnvironment : public ::testing::Environment {
 public:
  EtcdCluster& Get() {
    // Created on first use, so a run of the memory tests alone starts no cluster.
    if (!cluster) cluster = std::make_unique<EtcdCluster>(1);
    return *cluster;
  }
  void TearDown() override { cluster.reset(); }

 private:
  std::unique_ptr<EtcdCluster> cluster;
};

// The test framework takes ownership of the environment and deletes it, so this pointer must not
// be deleted here. Registration happens during static initialization, before the tests run.
ClusterEnvironment* const clusterEnvironment = static_cast<ClusterEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment));

EtcdCluster& Cluster() { return clusterEnvironment->Get(); }

std::string TestName() {
  // There is a current test only while one is running; outside a test the pointer is null. For a
  // parameterized test the name includes the parameter after a slash.
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The options each backend is tested with, beside the registry's own.
const std::map<std::string, std::function<void(ModuleOptions&)>>& Environments() {
  // Building the map only stores the functions. The cluster is started when the etcd row is
  // called, not when the rows are looked up.
  static const std::map<std::string, std::function<void(ModuleOptions&)>> environments = {
      {"memory", [](ModuleOptions&) {}},
      {"etcd",
       [](ModuleOptions& options) {
         options.SetOption("etcd_endpoints", Cluster().Endpoints());
         // Each test (and backend parameter) on a prefix of its own.
         std::string name = TestName();
         // A test named "ATest/etcd" gets the prefix "/conformance/ATest_etcd/". Tests share one
         // cluster, so without separate prefixes the records of one would show in the sizes and
         // lists of another.
         for (char& c : name) c = c == '/' ? '_' : c;
         options.SetOption("etcd_prefix", "/conformance/" + name + "/");
       }},
  };
  return environments;
}

class RegistryConformance : public ::testing::TestWithParam<std::string> {
 protected:
  // Returns null after recording a failure when the backend has no environment, so each test
  // asserts the result before using it.
  std::shared_ptr<Registry> Make(RegistryShape shape = {}) {
    const auto environment = Environments().find(GetParam());
    if (environment == Environments().end()) {
      ADD_FAILURE() << "no test environment for the registry backend " << GetParam();
      return nullptr;
    }
    ModuleOptions options;
    options.SetOption("registry", GetParam());
    // Runs before the backend is made, because the backend is built from these options.
    environment->second(options);
    backend = MakeRegistryBackend(options, shape);
    return backend->Make(communicator.communicator.get());
  }

  ovra::testing::TestCommunicator communicator = ovra::testing::MakeTestCommunicator();
  // Declared after the communicator and so destroyed before it. Holding the backend here keeps it
  // alive while the test body uses the registry; a second Make in one test would replace it.
  std::unique_ptr<RegistryBackend> backend;
};

// Read from the factory's own table, so a backend added there is tested without a change to this
// list.
std::vector<std::string> BackendNames() {
  std::vector<std::string> names;
  for (const RegistryBackendEntry& backend : RegistryBackends()) names.push_back(backend.name);
  return names;
}

// The backend name becomes the end of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EveryBackend, RegistryConformance, ::testing::ValuesIn(BackendNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(RegistryConformance, StoresReplacesFindsAndRemovesWholeRecordsByExactName) {
  std::shared_ptr<Registry> registry = Make();
  ASSERT_TRUE(registry);
  // Stored with a network mode of its own, so that the later replacement, made without one, shows
  // whether an old field survives.
  ASSERT_TRUE(registry->Store(MakeInfo("Broker", "upper", 1, NetworkMode::HOSTONLY_)));
  ASSERT_TRUE(registry->Store(MakeInfo("broker", "lower", 2)));
  ModuleConnectionInfo found;
  ASSERT_TRUE(registry->Find("Broker", found));
  EXPECT_EQ(found, MakeInfo("Broker", "upper", 1, NetworkMode::HOSTONLY_));
  // `found` still holds the record of the hit above, so the check after this one proves that a
  // miss clears it.
  EXPECT_FALSE(registry->Find("BROKER", found));
  EXPECT_EQ(found, ModuleConnectionInfo());  // a miss gives the default record
  EXPECT_EQ(registry->Size(), 2u);

  ASSERT_TRUE(registry->Store(MakeInfo("Broker", "moved", 3)));  // every field replaced
  ASSERT_TRUE(registry->Find("Broker", found));
  EXPECT_EQ(found, MakeInfo("Broker", "moved", 3));

  registry->Remove("Broker");
  // Removing a name that is not held must neither throw nor change the size.
  registry->Remove("nobody");
  EXPECT_FALSE(registry->Find("Broker", found));
  ASSERT_TRUE(registry->Find("broker", found));
  EXPECT_EQ(found.host, "lower");
  EXPECT_EQ(registry->Size(), 1u);
}

TEST_P(RegistryConformance, ListsPagesByNameUnderAPrefixFromAResumePoint) {
  std::shared_ptr<Registry> registry = Make();
  ASSERT_TRUE(registry);
  // Stored out of order, with a name on either side of the prefix, so that both the sorting and
  // the limits of the prefix are tested.
  for (const char* name : {"b/2", "a/1", "b/1", "b/3", "c/1"}) {
    ASSERT_TRUE(registry->Store(MakeInfo(name, "h", 1)));
  }
  std::vector<std::string> walked;
  std::string after;
  // With pages of two, the first gives b/1 and b/2 and sets `more`; the second resumes after b/2,
  // gives b/3 and clears it. The resume point is exclusive, or b/2 would be walked twice.
  for (bool more = true; more;) {
    const std::vector<ModuleConnectionInfo> page = registry->List("b/", after, 2, more);
    // Stops the test before back() is called on an empty page, which is undefined.
    ASSERT_FALSE(page.empty());
    for (const ModuleConnectionInfo& record : page) walked.push_back(record.name);
    after = page.back().name;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"b/1", "b/2", "b/3"}));
}

TEST_P(RegistryConformance, AFullRegistryRefusesNewNamesButReplacesHeldOnes) {
  RegistryShape shape;
  shape.maxRecords = 2;
  std::shared_ptr<Registry> registry = Make(shape);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->MaxRecords(), 2u);
  ASSERT_TRUE(registry->Store(MakeInfo("one", "h", 1)));
  ASSERT_TRUE(registry->Store(MakeInfo("two", "h", 2)));
  EXPECT_FALSE(registry->Store(MakeInfo("three", "h", 3)));
  // A held name adds no record, so the count stays at 2 and the bound does not apply.
  EXPECT_TRUE(registry->Store(MakeInfo("two", "h", 22)));
  ModuleConnectionInfo found;
  EXPECT_FALSE(registry->Find("three", found));
  ASSERT_TRUE(registry->Find("two", found));
  EXPECT_EQ(found.port, 22);
}

TEST_P(RegistryConformance, ARecordNotStoredAgainWithinItsTimeToLiveExpires) {
  RegistryShape shape;
  shape.ttl = 1000ms;
  std::shared_ptr<Registry> registry = Make(shape);
  ASSERT_TRUE(registry);
  ASSERT_TRUE(registry->Store(MakeInfo("short", "h", 1)));
  ModuleConnectionInfo found;
  // The record is looked up repeatedly until it is gone, so this also requires that finding a
  // record does not renew its time to live.
  EXPECT_TRUE(Eventually([&] { return !registry->Find("short", found); }));
}

TEST_P(RegistryConformance, AWatcherSeesEachChangeInOrderFromAListsRevision) {
  std::shared_ptr<Registry> registry = Make();
  ASSERT_TRUE(registry);
  ChangeFeed* feed = registry->Changes();
  ASSERT_NE(feed, nullptr);
  ASSERT_TRUE(registry->Store(MakeInfo("before", "h", 1)));
  // Taken after the first store, so "before" must not turn up among the changes. Reading the
  // revision ahead of the list means that a change between the two would be reported, not missed.
  const int64_t listed = feed->Revision();
  bool more = false;
  ASSERT_EQ(registry->List("", "", 10, more).size(), 1u);

  ASSERT_TRUE(registry->Store(MakeInfo("m", "h", 1)));
  ASSERT_TRUE(registry->Store(MakeInfo("m", "h", 1)));  // unchanged: no change
  ASSERT_TRUE(registry->Store(MakeInfo("m", "h", 2)));
  registry->Remove("m");
  std::vector<RegistryChange> changes;
  // One answer may carry fewer than three changes, so each round continues from the revision of
  // the last answer. Asking from `listed` again would collect the same changes twice.
  for (int64_t from = listed; changes.size() < 3;) {
    const WatchAnswer answer = feed->Watch("", from, 20s, {});
    ASSERT_FALSE(answer.reset);
    // A revision that has not moved means the 20 seconds passed without a change; stopping here
    // keeps the loop from running forever.
    ASSERT_GT(answer.revision, from) << "no change within the wait";
    changes.insert(changes.end(), answer.changes.begin(), answer.changes.end());
    from = answer.revision;
  }
  // The loop ends at three or more, so the exact count still catches a change wrongly reported for
  // the repeated store.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].record.port, 1);
  EXPECT_EQ(changes[1].record.port, 2);
  EXPECT_TRUE(changes[2].removed);
  EXPECT_LT(changes[0].revision, changes[1].revision);
  EXPECT_LT(changes[1].revision, changes[2].revision);
}

}  // namespace
}  // namespace ovra::brokermodule
