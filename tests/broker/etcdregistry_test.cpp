// EtcdRegistry against a real three-member etcd cluster on loopback: writes
// at one registry seen at the others, a new registry reading everything at
// once, expiry by leases, a member or the quorum lost, and values under the
// prefix that are no records. Each test uses its own key prefix on the one
// cluster of the suite; a test that kills members starts them again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/changefeed.h"
#include "broker/etcd/etcdclient.h"
#include "broker/etcd/etcdregistry.h"
#include "broker/etcd/recordvalue.h"
#include "support/etcdcluster.h"
#include "support/etcdhistory.h"
#include "support/eventually.h"
#include "support/wirehelpers.h"
#include "support/freeport.h"
#include "moduleserver/wire/records.h"
#include "support/logcapture.h"
#include "support/manualclock.h"
#include "support/process.h"

namespace ovra::brokermodule {
namespace {

using ovra::testing::CapturedLog;
using ovra::testing::EtcdCluster;
using ovra::testing::Eventually;
using ovra::testing::MakeInfo;
using ovra::testing::FreePort;
using ovra::testing::ManualClock;
using std::chrono::milliseconds;


int32_t PortAt(const Registry& registry, const std::string& name) {
  ModuleConnectionInfo found;
  registry.Find(name, found);
  return found.port;
}

bool Logged(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A log to search repeatedly: Take drains the capture, so lines are kept.
struct Log {
  CapturedLog capture;
  std::vector<std::string> lines;
  bool Has(const std::string& text) {
    for (std::string& line : capture.Take()) lines.push_back(std::move(line));
    return Logged(lines, text);
  }
};

class EtcdRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster = new EtcdCluster(3); }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }

  void TearDown() override {
    for (int member : paused) cluster->Resume(member);
    for (int member : killed) cluster->Restart(member);
    if (!killed.empty() || !paused.empty()) {
      ASSERT_TRUE(cluster->WaitForQuorum());
    }
  }

  EtcdSettings Settings() const {
    EtcdSettings settings;
    settings.endpoints = cluster->EndpointList();
    settings.prefix = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
    return settings;
  }

  // Settings whose calls go to `member` first.
  EtcdSettings SettingsFrom(int member) const {
    EtcdSettings settings = Settings();
    std::rotate(settings.endpoints.begin(), settings.endpoints.begin() + member,
                settings.endpoints.end());
    return settings;
  }

  // Settings whose writes wait long enough that a slow machine still
  // commits them in time.
  EtcdSettings PatientSettings() const {
    EtcdSettings settings = Settings();
    settings.callTimeout = std::chrono::seconds(10);
    return settings;
  }

  std::unique_ptr<EtcdRegistry> Make(const EtcdSettings& settings, Log& log) {
    return std::make_unique<EtcdRegistry>(settings, log.capture.GetLogger());
  }

  void Kill(int member) {
    cluster->Kill(member);
    killed.push_back(member);
  }
  void Restart(int member) {
    cluster->Restart(member);
    killed.erase(std::find(killed.begin(), killed.end(), member));
  }

  static EtcdCluster* cluster;
  std::vector<int> killed;
  std::vector<int> paused;
};

EtcdCluster* EtcdRegistryTest::cluster = nullptr;

TEST_F(EtcdRegistryTest, WritesAtOneRegistryAreSeenAtEveryRegistryOnThePrefix) {
  Log log;
  auto first = Make(PatientSettings(), log);
  auto second = Make(Settings(), log);
  EtcdSettings other = Settings();
  other.prefix += "other/";
  auto elsewhere = Make(other, log);
  ASSERT_TRUE(first->Synced() && second->Synced() && elsewhere->Synced());

  // The writing registry holds its write once Store returns.
  ASSERT_TRUE(first->Store(MakeInfo("Alpha", "10.0.0.1", 1000)));
  EXPECT_EQ(PortAt(*first, "Alpha"), 1000);
  EXPECT_TRUE(Eventually([&] { return PortAt(*second, "Alpha") == 1000; }));
  // Listing pages the local copy, which follows the cluster.
  bool more = true;
  const std::vector<ModuleConnectionInfo> listed = second->List("Al", "", 10, more);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].port, 1000);
  EXPECT_FALSE(more);
  EXPECT_EQ(second->SyncProblem(), "");

  // A later record replaces every field, wherever it was written.
  ASSERT_TRUE(second->Store(MakeInfo("Alpha", "10.0.0.1", 1001)));
  EXPECT_TRUE(Eventually([&] { return PortAt(*first, "Alpha") == 1001; }));

  first->Remove("Alpha");
  EXPECT_EQ(first->Size(), 0u);
  // Removing an absent name commits nothing and returns as well.
  first->Remove("Absent");
  EXPECT_TRUE(Eventually([&] { return second->Size() == 0; }));
  ModuleConnectionInfo found;
  EXPECT_FALSE(first->Find("Alpha", found));
  EXPECT_EQ(found, ModuleConnectionInfo());
  // Another prefix is another registry, even one that extends this prefix.
  EXPECT_EQ(elsewhere->Size(), 0u);
}

// The changes a feed holds after `from` up to `until`, in as many answers as
// it takes.
std::vector<RegistryChange> ChangesUntil(ChangeFeed& feed, int64_t from, int64_t until) {
  std::vector<RegistryChange> changes;
  while (from < until) {
    const WatchAnswer answer = feed.Watch("", from, std::chrono::seconds(20), {});
    if (answer.reset || answer.revision == from) break;
    changes.insert(changes.end(), answer.changes.begin(), answer.changes.end());
    from = answer.revision;
  }
  return changes;
}

TEST_F(EtcdRegistryTest, AWatcherGoesOnAtAnotherBrokerOfThePrefixFromItsRevision) {
  Log log;
  auto first = Make(PatientSettings(), log);
  auto second = Make(Settings(), log);
  const int64_t from = second->Changes()->Revision();

  // A write at one broker reaches a watcher at the other, at etcd's revision.
  ASSERT_TRUE(first->Store(MakeInfo("Alpha", "10.0.0.1", 1000)));
  const WatchAnswer seen = second->Changes()->Watch("", from, std::chrono::seconds(20), {});
  ASSERT_EQ(seen.changes.size(), 1u);
  EXPECT_EQ(seen.changes[0].name, "Alpha");
  EXPECT_EQ(seen.changes[0].record.port, 1000);
  EXPECT_GT(seen.changes[0].revision, from);

  first->Remove("Alpha");
  ASSERT_TRUE(first->Store(MakeInfo("Beta", "10.0.0.2", 2000)));
  const int64_t until = first->Changes()->Revision();
  ASSERT_TRUE(Eventually([&] { return second->Changes()->Revision() >= until; }));
  // Both brokers give the watcher the same changes after its revision.
  const std::vector<RegistryChange> atFirst = ChangesUntil(*first->Changes(), seen.revision, until);
  ASSERT_EQ(atFirst.size(), 2u);
  EXPECT_TRUE(atFirst[0].name == "Alpha" && atFirst[0].removed);
  EXPECT_TRUE(atFirst[1].name == "Beta" && !atFirst[1].removed);
  EXPECT_TRUE(ChangesUntil(*second->Changes(), seen.revision, until) == atFirst);

  // A broker started since knows nothing before its first read.
  auto third = Make(Settings(), log);
  EXPECT_TRUE(third->Changes()->Watch("", from, std::chrono::seconds(0), {}).reset);
  EXPECT_FALSE(third->Changes()->Watch("", third->Changes()->Revision(), std::chrono::seconds(0), {}).reset);
}

TEST_F(EtcdRegistryTest, AWatcherFurtherBehindThanTheKeptChangesIsToldToReset) {
  Log log;
  EtcdSettings settings = PatientSettings();
  settings.feed.history = 16;
  auto registry = Make(settings, log);
  const int64_t from = registry->Changes()->Revision();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(registry->Store(MakeInfo("M" + std::to_string(i), "10.0.0.1", 1000 + i)));
  }
  const WatchAnswer behind = registry->Changes()->Watch("", from, std::chrono::seconds(0), {});
  EXPECT_TRUE(behind.reset);
  EXPECT_TRUE(behind.changes.empty());
  // From the page's revision the watcher misses nothing.
  const int64_t listed = registry->Changes()->Revision();
  bool more = false;
  EXPECT_EQ(registry->List("", "", 100, more).size(), 40u);
  registry->Remove("M3");
  const WatchAnswer next = registry->Changes()->Watch("", listed, std::chrono::seconds(20), {});
  ASSERT_EQ(next.changes.size(), 1u);
  EXPECT_TRUE(next.changes[0].removed);
  EXPECT_EQ(next.changes[0].name, "M3");
}

// A removal of a record at one address (a health check's) never removes the
// record a concurrent Register moved elsewhere, whichever commits first.
TEST_F(EtcdRegistryTest, ARemovalAtAnAddressLeavesARecordMovedMeanwhile) {
  Log log;
  auto mover = Make(PatientSettings(), log);
  auto remover = Make(PatientSettings(), log);
  EXPECT_FALSE(remover->RemoveAt("Absent", "10.0.0.1", 1));
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "M" + std::to_string(round);
    ASSERT_TRUE(mover->Store(MakeInfo(name, "10.0.0.1", 1000)));
    ASSERT_TRUE(Eventually([&] { return PortAt(*remover, name) == 1000; }));
    EXPECT_FALSE(remover->RemoveAt(name, "10.0.0.1", 999));  // another address: kept
    std::thread move([&] { mover->Store(MakeInfo(name, "10.0.0.2", 2000)); });
    remover->RemoveAt(name, "10.0.0.1", 1000);
    move.join();
  }
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "M" + std::to_string(round);
    EXPECT_TRUE(Eventually([&] {
      return PortAt(*mover, name) == 2000 && PortAt(*remover, name) == 2000;
    })) << name;
  }
  // Removed where it is.
  EXPECT_TRUE(remover->RemoveAt("M0", "10.0.0.2", 2000));
  EXPECT_TRUE(Eventually([&] { return PortAt(*mover, "M0") == 0; }));
}

TEST_F(EtcdRegistryTest, ConcurrentCallersFindTheirOwnLatestWriteOnceItReturns) {
  Log log;
  auto writer = Make(PatientSettings(), log);
  auto watcher = Make(Settings(), log);
  constexpr int kCallers = 16;
  constexpr int kNamesEach = 3;
  constexpr int kRounds = 20;
  std::atomic<int> stale{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      // Each caller alone writes its names; the writes of all callers share
      // batches, and batches commit side by side.
      for (int round = 1; round <= kRounds; ++round) {
        for (int n = 0; n < kNamesEach; ++n) {
          const std::string name = "C" + std::to_string(c) + "N" + std::to_string(n);
          if (round % 5 == 4) {
            writer->Remove(name);
            ModuleConnectionInfo found;
            if (writer->Find(name, found)) ++stale;
          } else {
            writer->Store(MakeInfo(name, "10.0.0.1", round));
            if (PortAt(*writer, name) != round) ++stale;
          }
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(stale.load(), 0);
  // Every name ends with its last write, at the other registry as well.
  const auto last = [&](const Registry& registry) {
    for (int c = 0; c < kCallers; ++c) {
      for (int n = 0; n < kNamesEach; ++n) {
        if (PortAt(registry, "C" + std::to_string(c) + "N" + std::to_string(n)) != kRounds) {
          return false;
        }
      }
    }
    return registry.Size() == static_cast<size_t>(kCallers * kNamesEach);
  };
  EXPECT_TRUE(last(*writer));
  EXPECT_TRUE(Eventually([&] { return last(*watcher); }));
  EXPECT_EQ(writer->Refused(), 0u);
}

TEST_F(EtcdRegistryTest, ANewRegistryHoldsTheWholeRegistryWhenConstructed) {
  Log log;
  constexpr int kRecords = 10'000;
  constexpr int kPutsPerTxn = 100;  // below the cluster's limit of operations in one Txn
  // Written straight to the cluster in large Txns: the subject is the read.
  EtcdClient client(cluster->EndpointList(), std::chrono::seconds(10));
  for (int first = 0; first < kRecords; first += kPutsPerTxn) {
    etcdserverpb::TxnRequest txn;
    for (int i = first; i < first + kPutsPerTxn; ++i) {
      etcdserverpb::PutRequest* put = txn.add_success()->mutable_request_put();
      put->set_key(Settings().prefix + "M" + std::to_string(i));
      put->set_value(EncodeRecord(MakeInfo("M" + std::to_string(i), "10.0.0.1", 1 + i)));
    }
    client.Txn(txn);
  }

  // Its first endpoint accepts nothing: it reads through the next one.
  EtcdSettings settings = Settings();
  settings.endpoints.insert(settings.endpoints.begin(), "127.0.0.1:" + std::to_string(FreePort()));
  const auto start = std::chrono::steady_clock::now();
  auto restarted = Make(settings, log);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(restarted->Size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(PortAt(*restarted, "M0"), 1);
  EXPECT_EQ(PortAt(*restarted, "M9999"), 10'000);
  std::printf("a new registry read %d records in %lld ms\n", kRecords,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// In virtual time, on an endpoint where nothing listens: a write that
// cannot commit is tried again every retry pause, the stall is logged at
// once, and the writes still pending once every 10 s of it.
TEST(EtcdRegistryTimers, AStallIsLoggedAtOnceAndItsPendingWritesEveryTenSeconds) {
  ManualClock clock;
  Log log;
  EtcdSettings settings;
  settings.endpoints = {"127.0.0.1:" + std::to_string(FreePort())};
  settings.startWait = settings.writeWait = settings.stopWait = milliseconds(0);
  settings.compactInterval = milliseconds(0);
  EtcdRegistry registry(settings, log.capture.GetLogger(), clock);
  ASSERT_TRUE(registry.Store(MakeInfo("Waiting", "10.0.0.1", 7000)));
  ASSERT_TRUE(Eventually([&] { return log.Has("Registry on etcd cannot commit, writes wait (1 pending)"); }));
  // Asleep: the four writers (each takes the write in turn) and the watcher
  // between tries, the progress and the lease threads between turns.
  constexpr size_t kSleepers = 7;
  const milliseconds retryPause(200);
  ASSERT_TRUE(ovra::testing::Step(clock, retryPause, 49, kSleepers));
  EXPECT_FALSE(log.Has("still cannot commit"));
  ASSERT_TRUE(ovra::testing::Step(clock, retryPause, 1, kSleepers));
  EXPECT_TRUE(log.Has("Registry on etcd still cannot commit (1 writes pending)"));
  EXPECT_EQ(registry.Pending(), 1u);
}

TEST_F(EtcdRegistryTest, UntilTheFirstReadLookupsFailInsteadOfAnsweringEmpty) {
  Log log;
  EtcdSettings settings = Settings();
  settings.endpoints = {"127.0.0.1:" + std::to_string(FreePort())};  // nothing listens
  settings.startWait = std::chrono::milliseconds(300);
  auto registry = Make(settings, log);
  EXPECT_TRUE(log.Has("Registry on etcd waits up to 300 ms for its first read of the registry"));
  EXPECT_TRUE(log.Has("Registry on etcd has not read the registry within 300 ms; lookups fail"));
  EXPECT_FALSE(registry->Synced());
  ModuleConnectionInfo found;
  EXPECT_THROW(registry->Find("Any", found), RegistryError);
  bool more = false;
  EXPECT_THROW(registry->List("", "", 10, more), RegistryError);
  EXPECT_EQ(registry->SyncProblem(), "waiting for the first read of the registry from etcd");
}

TEST_F(EtcdRegistryTest, RecordsExpireAtEveryRegistryAfterTheirWriterIsGone) {
  Log writerLog;
  Log watcherLog;
  EtcdSettings settings = Settings();
  // Long enough that the record is still there when its writer is gone.
  settings.ttl = std::chrono::milliseconds(3000);
  auto writer = Make(settings, writerLog);
  auto watcher = Make(settings, watcherLog);
  ASSERT_TRUE(writer->Store(MakeInfo("Leased", "10.0.0.1", 2000)));
  ASSERT_TRUE(writer->Store(MakeInfo("Removed", "10.0.0.1", 2001)));
  ASSERT_TRUE(Eventually([&] { return watcher->Size() == 2; }));
  writer->Remove("Removed");
  ASSERT_TRUE(Eventually([&] { return watcher->Size() == 1; }));
  writer.reset();

  // The record outlives its writer, then the cluster expires it.
  EXPECT_EQ(PortAt(*watcher, "Leased"), 2000);
  EXPECT_TRUE(Eventually([&] { return watcher->Size() == 0; }));
  EXPECT_TRUE(Eventually([&] { return watcherLog.Has("Expired [Leased:10.0.0.1:2000]"); }));
  // A removal is no expiry.
  EXPECT_FALSE(watcherLog.Has("Expired [Removed"));
}

TEST_F(EtcdRegistryTest, ReadsAndWritesGoOnWithOneMemberDown) {
  Log log;
  auto first = Make(Settings(), log);
  auto second = Make(Settings(), log);
  ASSERT_TRUE(first->Store(MakeInfo("Before", "10.0.0.1", 3000)));
  ASSERT_TRUE(Eventually([&] { return PortAt(*second, "Before") == 3000; }));

  Kill(0);
  ASSERT_TRUE(first->Store(MakeInfo("During", "10.0.0.1", 3001)));
  EXPECT_TRUE(Eventually([&] { return PortAt(*second, "During") == 3001; }));
  EXPECT_EQ(PortAt(*second, "Before"), 3000);
  second->Remove("Before");
  EXPECT_TRUE(Eventually([&] { return first->Size() == 1; }));
}

TEST_F(EtcdRegistryTest, WritesAnsweredWithoutQuorumAreAppliedInOrderOnceItReturns) {
  Log firstLog;
  Log secondLog;
  EtcdSettings settings = Settings();
  settings.maxPending = 3;
  auto first = Make(settings, firstLog);
  auto second = Make(Settings(), secondLog);
  ASSERT_TRUE(first->Store(MakeInfo("Gone", "10.0.0.1", 4000)));
  ASSERT_TRUE(Eventually([&] { return PortAt(*second, "Gone") == 4000; }));

  Kill(1);
  Kill(2);
  // Lookups answer from the local copies meanwhile.
  EXPECT_EQ(PortAt(*first, "Gone"), 4000);
  EXPECT_EQ(PortAt(*second, "Gone"), 4000);
  ASSERT_TRUE(first->Store(MakeInfo("Kept", "10.0.0.1", 4001)));
  first->Remove("Gone");
  ASSERT_TRUE(first->Store(MakeInfo("Kept", "10.0.0.1", 4002)));
  // The fourth write finds the queue full.
  ASSERT_TRUE(first->Store(MakeInfo("Refused", "10.0.0.1", 4003)));
  EXPECT_EQ(first->Refused(), 1u);
  EXPECT_TRUE(firstLog.Has("Register [Refused] refused (1 refused so far)"));
  EXPECT_TRUE(Eventually([&] { return firstLog.Has("Registry on etcd cannot commit"); }));
  EXPECT_EQ(PortAt(*second, "Gone"), 4000);
  // The health check says so while the writes wait.
  EXPECT_NE(first->SyncProblem().find("etcd cannot commit"), std::string::npos);

  Restart(1);
  Restart(2);
  EXPECT_TRUE(Eventually([&] { return PortAt(*second, "Kept") == 4002 && second->Size() == 1; },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(Eventually([&] { return first->Pending() == 0; }));
  EXPECT_TRUE(Eventually([&] { return PortAt(*first, "Kept") == 4002 && first->Size() == 1; }));
  EXPECT_TRUE(firstLog.Has("Registry on etcd commits again"));
  ModuleConnectionInfo found;
  EXPECT_FALSE(second->Find("Refused", found));
  // The stall was logged once.
  EXPECT_EQ(std::count_if(firstLog.lines.begin(), firstLog.lines.end(),
                          [](const std::string& line) {
                            return line.find("cannot commit") != std::string::npos;
                          }),
            1);
}

// The values a key held, oldest first, from etcd's history of it; throws
// RegistryError when the cluster does not answer.
std::vector<int32_t> ReadPortHistory(const EtcdCluster& cluster, const std::string& key,
                                     const std::string& name) {
  EtcdClient client(cluster.EndpointList(), std::chrono::seconds(5));
  etcdserverpb::RangeRequest range;
  range.set_key(key);
  const etcdserverpb::RangeResponse now = client.Range(range);
  if (now.kvs_size() == 0) return {};
  const int64_t last = now.kvs(0).mod_revision();
  etcdserverpb::WatchCreateRequest create;
  create.set_key(key);
  create.set_start_revision(1);
  auto stream = client.Watch(create);
  std::vector<int32_t> ports;
  etcdserverpb::WatchResponse response;
  for (int64_t seen = 0; seen < last && stream->Read(response);) {
    for (const mvccpb::Event& event : response.events()) {
      seen = event.kv().mod_revision();
      const std::optional<ModuleConnectionInfo> record = DecodeRecord(name, event.kv().value());
      ports.push_back(event.type() == mvccpb::Event::PUT && record ? record->port : 0);
    }
  }
  stream->Cancel();
  stream->Finish();
  return ports;
}

// As ReadPortHistory, asked again a while: a member just restarted may
// refuse the first calls.
std::vector<int32_t> PortHistory(const EtcdCluster& cluster, const std::string& key,
                                 const std::string& name) {
  std::vector<int32_t> ports;
  EXPECT_TRUE(Eventually([&] {
    try {
      ports = ReadPortHistory(cluster, key, name);
      return true;
    } catch (const RegistryError&) {
      return false;
    }
  }, std::chrono::seconds(30))) << "etcd did not answer for the history of " << key;
  return ports;
}

TEST_F(EtcdRegistryTest, AWriteRetriedWithoutQuorumNeverLandsOverANewerOne) {
  const int leader = cluster->Leader();
  ASSERT_GE(leader, 0);
  // Both registries talk to the leader first, which keeps every try of a
  // write in its log while the followers are gone.
  EtcdSettings settings = SettingsFrom(leader);
  Log firstLog;
  Log secondLog;
  auto first = Make(settings, firstLog);
  auto second = Make(settings, secondLog);
  ASSERT_TRUE(first->Store(MakeInfo("svc", "10.0.0.1", 1111)));
  ASSERT_TRUE(Eventually([&] { return PortAt(*second, "svc") == 1111; }));

  for (int member = 0; member < 3; ++member) {
    if (member != leader) Kill(member);
  }
  // Answered pending, and shown so by the registry that took it.
  ASSERT_TRUE(first->Store(MakeInfo("svc", "10.0.0.1", 2222)));
  EXPECT_EQ(PortAt(*first, "svc"), 2222);
  EXPECT_EQ(first->Backend().pendingWrites, 1u);
  EXPECT_TRUE(Eventually([&] { return firstLog.Has("Registry on etcd cannot commit"); }));
  // A few more tries of it pile up in the leader's log meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(second->Store(MakeInfo("svc", "10.0.0.1", 3333)));
  EXPECT_EQ(PortAt(*second, "svc"), 3333);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int member = 0; member < 3; ++member) {
    if (member != leader) Restart(member);
  }

  // Every registry ends with the same record, and no value came back.
  ASSERT_TRUE(Eventually([&] { return first->Pending() == 0 && second->Pending() == 0; },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(Eventually([&] { return PortAt(*first, "svc") == PortAt(*second, "svc"); }));
  const std::vector<int32_t> history = PortHistory(*cluster, settings.prefix + "svc", "svc");
  std::string text;
  for (int32_t port : history) text += std::to_string(port) + " ";
  SCOPED_TRACE("history: " + text);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front(), 1111);
  EXPECT_EQ(history.back(), PortAt(*first, "svc"));
  std::vector<int32_t> sorted = history;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // The write that did not land (which one depends on the order the
  // cluster committed them in) was superseded, logged and counted.
  EXPECT_EQ(first->Superseded() + second->Superseded(), 3u - history.size());
  if (history.size() == 2) {
    Log& loser = history.back() == 2222 ? secondLog : firstLog;
    const std::string port = history.back() == 2222 ? "3333" : "2222";
    EXPECT_TRUE(Eventually([&] { return loser.Has("Register [svc:10.0.0.1:" + port + "] superseded"); }));
  }
}

// A try sent to a member that then stops answering waits in that member and
// may commit whenever it resumes. Conditioned on the name's absence, it
// would find absence again after a later removal and land a second time.
TEST_F(EtcdRegistryTest, ATryStuckInAPausedMemberNeverLandsAfterALaterRemoval) {
  const int leader = cluster->Leader();
  ASSERT_GE(leader, 0);
  const int stuck = (leader + 1) % 3;
  EtcdSettings settings = SettingsFrom(stuck);
  EtcdSettings other = SettingsFrom(leader);
  Log firstLog;
  Log secondLog;
  auto first = Make(settings, firstLog);
  auto second = Make(other, secondLog);
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("svc" + std::to_string(i));

  cluster->Pause(stuck);
  paused.push_back(stuck);
  // Each first try waits in the paused member; the writes land through
  // another member, and are removed again.
  std::vector<std::thread> writers;
  for (size_t i = 0; i < names.size(); ++i) {
    writers.emplace_back([&, i] { first->Store(MakeInfo(names[i], "10.0.0.1", 1111)); });
  }
  for (std::thread& writer : writers) writer.join();
  for (const std::string& name : names) {
    ASSERT_TRUE(Eventually([&] { return PortAt(*second, name) == 1111; }, std::chrono::seconds(30)));
    second->Remove(name);
  }
  ASSERT_TRUE(Eventually([&] {
    return first->Pending() == 0 && second->Pending() == 0 && first->Size() == 0;
  }, std::chrono::seconds(30)));
  cluster->Resume(stuck);
  paused.clear();
  // The resumed member has handled what waited in it once a write through
  // it is seen.
  EtcdSettings resumed = Settings();
  resumed.endpoints = {settings.endpoints.front()};
  Log resumedLog;
  auto third = Make(resumed, resumedLog);
  ASSERT_TRUE(third->Store(MakeInfo("marker", "10.0.0.1", 2222)));
  ASSERT_TRUE(Eventually([&] { return PortAt(*second, "marker") == 2222; }, std::chrono::seconds(30)));

  // A last write bounds each name's history: 1111, removed (0), 3333.
  for (const std::string& name : names) {
    ASSERT_TRUE(second->Store(MakeInfo(name, "10.0.0.1", 3333)));
    ASSERT_TRUE(Eventually([&] { return PortAt(*first, name) == 3333; }, std::chrono::seconds(30)));
    EXPECT_EQ(PortHistory(*cluster, settings.prefix + name, name),
              (std::vector<int32_t>{1111, 0, 3333}))
        << name;
  }
}

// The lease of the own record as the cluster holds it; 0 when it is absent.
int64_t LeaseOf(const EtcdCluster& cluster, const std::string& key) {
  EtcdClient client(cluster.EndpointList(), std::chrono::seconds(5));
  etcdserverpb::RangeRequest range;
  range.set_key(key);
  const etcdserverpb::RangeResponse now = client.Range(range);
  return now.kvs_size() == 0 ? 0 : now.kvs(0).lease();
}

// etcd may revoke a live broker's lease itself (a leader that was paused
// does when it resumes); the broker's own record comes back at once. A
// removal of the record by the broker stays a removal.
TEST_F(EtcdRegistryTest, AnOwnRecordTheClusterExpiresIsWrittenAgainButARemovalStays) {
  Log log;
  Log otherLog;
  EtcdSettings settings = Settings();
  settings.own = MakeInfo("Self", "10.0.0.9", 5000);
  auto registry = Make(settings, log);
  auto other = Make(Settings(), otherLog);
  ASSERT_TRUE(registry->Store(*settings.own));
  ASSERT_TRUE(Eventually([&] { return PortAt(*other, "Self") == 5000; }));
  const int64_t lease = LeaseOf(*cluster, settings.prefix + "Self");
  ASSERT_NE(lease, 0);

  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(lease));
  const auto revoked = ovra::testing::RunProgram(
      "/usr/bin/etcdctl", {"--endpoints", cluster->Endpoints(), "lease", "revoke", hex});
  ASSERT_EQ(revoked.status, (ovra::testing::ExitStatus{0, 0})) << revoked.err;
  EXPECT_TRUE(Eventually([&] {
    return log.Has("the cluster expired the lease of this broker's [Self:10.0.0.9:5000] while it "
                   "lives; it is written again");
  }));
  EXPECT_TRUE(Eventually([&] {
    const int64_t now = LeaseOf(*cluster, settings.prefix + "Self");
    return now != 0 && now != lease && PortAt(*other, "Self") == 5000;
  }));

  registry->Remove("Self");
  ASSERT_TRUE(Eventually([&] { return PortAt(*other, "Self") == 0; }));
  // Once a later write is seen, the removal has stood.
  ASSERT_TRUE(registry->Store(MakeInfo("Later", "10.0.0.9", 5001)));
  ASSERT_TRUE(Eventually([&] { return PortAt(*other, "Later") == 5001; }));
  EXPECT_EQ(PortAt(*other, "Self"), 0);
  EXPECT_EQ(LeaseOf(*cluster, settings.prefix + "Self"), 0);
}

// A store taken while the registry's own removal of the name waits lands
// after that removal, though both were answered pending and the store was
// conditioned on the record the removal took away.
TEST_F(EtcdRegistryTest, AStoreAnsweredPendingLandsAfterTheRegistrysOwnEarlierRemoval) {
  EtcdSettings settings = Settings();
  settings.writeWait = std::chrono::milliseconds(100);
  Log log;
  auto registry = Make(settings, log);
  ASSERT_TRUE(registry->Store(MakeInfo("svc", "10.0.0.1", 1111)));
  ASSERT_TRUE(Eventually(
      [&] { return registry->Pending() == 0 && PortAt(*registry, "svc") == 1111; }));

  Kill(1);
  Kill(2);
  registry->Remove("svc");
  ASSERT_TRUE(registry->Store(MakeInfo("svc", "10.0.0.1", 2222)));
  EXPECT_EQ(registry->Pending(), 2u);
  Restart(1);
  Restart(2);

  ASSERT_TRUE(Eventually([&] { return registry->Pending() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(PortHistory(*cluster, settings.prefix + "svc", "svc"),
            (std::vector<int32_t>{1111, 0, 2222}));
  EXPECT_EQ(registry->Superseded(), 0u);
  EXPECT_TRUE(Eventually([&] { return PortAt(*registry, "svc") == 2222; }));
}

// A write answered pending whose name the cluster expired meanwhile lands
// after the expiry, also when the registry learns of the expiry only after
// its try failed on it: here its watch is on a paused member (and stays
// there past a wait for it) while its calls go to another.
TEST_F(EtcdRegistryTest, AWriteOverAnExpiryTheWatchHasNotBroughtYetLandsAfterIt) {
  const int leader = cluster->Leader();
  ASSERT_GE(leader, 0);
  const int watched = (leader + 1) % 3;
  EtcdSettings settings = SettingsFrom(watched);
  settings.ttl = std::chrono::seconds(60);  // the test expires the record itself
  settings.callTimeout = std::chrono::milliseconds(500);
  settings.writeWait = std::chrono::milliseconds(100);
  settings.progressTimeout = std::chrono::seconds(3);
  Log log;
  auto registry = Make(settings, log);
  ASSERT_TRUE(registry->Store(MakeInfo("svc", "10.0.0.1", 1111)));
  ASSERT_TRUE(Eventually(
      [&] { return registry->Pending() == 0 && PortAt(*registry, "svc") == 1111; }));
  const int64_t lease = LeaseOf(*cluster, settings.prefix + "svc");
  ASSERT_NE(lease, 0);

  // A call that times out at the paused member moves the calls on to the
  // next; the watch stays, and follows again once the member resumes.
  cluster->Pause(watched);
  paused.push_back(watched);
  ASSERT_TRUE(registry->Store(MakeInfo("moved", "10.0.0.1", 2222)));
  ASSERT_TRUE(Eventually([&] { return registry->Pending() == 0; }));
  cluster->Resume(watched);
  paused.clear();
  ASSERT_TRUE(Eventually(
      [&] { return PortAt(*registry, "moved") == 2222 && registry->SyncProblem().empty(); }));

  // The watch stalls just after it was last heard (so it is given up as
  // late as can be); the cluster expires the record (the registry never
  // revokes, so a revoked lease is an expiry to it).
  ASSERT_TRUE(registry->Store(MakeInfo("heard", "10.0.0.1", 4444)));
  ASSERT_TRUE(Eventually(
      [&] { return registry->Pending() == 0 && PortAt(*registry, "heard") == 4444; }));
  cluster->Pause(watched);
  paused.push_back(watched);
  ASSERT_TRUE(ovra::testing::EtcdRevokeLease(cluster->EndpointList()[leader], lease));
  // Conditioned on the record's revision, its try fails; answered pending.
  ASSERT_TRUE(registry->Store(MakeInfo("svc", "10.0.0.1", 3333)));
  EXPECT_EQ(PortAt(*registry, "svc"), 3333);

  ASSERT_TRUE(Eventually([&] { return registry->Pending() == 0; }, std::chrono::seconds(60)));
  cluster->Resume(watched);
  paused.clear();
  EXPECT_EQ(PortHistory(*cluster, settings.prefix + "svc", "svc"),
            (std::vector<int32_t>{1111, 0, 3333}));
  EXPECT_EQ(registry->Superseded(), 0u);
  EXPECT_TRUE(Eventually([&] { return PortAt(*registry, "svc") == 3333; }));
}

TEST_F(EtcdRegistryTest, BrokersWritingOneNameAtOnceLandEachValueOnceAndAgree) {
  Log log;
  auto first = Make(Settings(), log);
  auto second = Make(Settings(), log);
  constexpr int kThreads = 6;
  constexpr int kWrites = 30;
  std::vector<std::thread> writers;
  for (int t = 0; t < 2 * kThreads; ++t) {
    writers.emplace_back([&, t] {
      EtcdRegistry& registry = t % 2 ? *second : *first;
      for (int i = 0; i < kWrites; ++i) {
        // A unique port per write.
        registry.Store(MakeInfo("Contended" + std::to_string(i % 2), "10.0.0.1",
                                1 + t * kWrites + i));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (const std::string name : {"Contended0", "Contended1"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Eventually([&] { return PortAt(*first, name) == PortAt(*second, name); }));
    std::vector<int32_t> history = PortHistory(*cluster, Settings().prefix + name, name);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back(), PortAt(*first, name));
    std::sort(history.begin(), history.end());
    EXPECT_EQ(std::adjacent_find(history.begin(), history.end()), history.end());
  }
  EXPECT_EQ(first->Pending() + second->Pending(), 0u);
}

TEST_F(EtcdRegistryTest, AWatchOnAPausedMemberIsGivenUpAndFollowedOnAnotherMember) {
  Log log;
  Log writerLog;
  EtcdSettings settings = Settings();
  settings.progressTimeout = std::chrono::milliseconds(1000);
  auto watching = Make(settings, log);
  EtcdSettings other = Settings();
  std::rotate(other.endpoints.begin(), other.endpoints.begin() + 1, other.endpoints.end());
  auto writer = Make(other, writerLog);
  ASSERT_TRUE(writer->Store(MakeInfo("Before", "10.0.0.1", 7000)));
  ASSERT_TRUE(Eventually([&] { return PortAt(*watching, "Before") == 7000; }));

  // The watching registry's member stops answering, its connection open.
  cluster->Pause(0);
  paused.push_back(0);
  ASSERT_TRUE(writer->Store(MakeInfo("During", "10.0.0.1", 7001)));
  EXPECT_TRUE(Eventually([&] { return log.Has("no progress on the watch at etcd at " +
                                              settings.endpoints[0] + " within 1000 ms"); }));
  EXPECT_GE(watching->Backend().watchLosses, 1u);
  // It takes the watch up again on another member, from where it was.
  EXPECT_TRUE(Eventually([&] { return PortAt(*watching, "During") == 7001; }));
  EXPECT_TRUE(Eventually([&] { return log.Has("Registry on etcd follows the cluster again"); }));
  EXPECT_TRUE(Eventually([&] { return watching->SyncProblem().empty(); }));
  ASSERT_TRUE(writer->Store(MakeInfo("After", "10.0.0.1", 7002)));
  EXPECT_TRUE(Eventually([&] { return PortAt(*watching, "After") == 7002; }));
}

TEST_F(EtcdRegistryTest, AStopNamesTheWritesStillPending) {
  Log log;
  EtcdSettings settings = Settings();
  settings.writeWait = std::chrono::milliseconds(100);
  settings.stopWait = std::chrono::milliseconds(300);
  auto registry = Make(settings, log);
  Kill(1);
  Kill(2);
  ASSERT_TRUE(registry->Store(MakeInfo("Odd\nName", "10.0.0.1", 8000)));
  registry->Remove("Gone");
  registry.reset();
  EXPECT_TRUE(log.Has("Registry on etcd stops with 2 writes pending; they are dropped: "));
  EXPECT_TRUE(log.Has("[Gone]"));
  EXPECT_TRUE(log.Has("[Odd\\nName]"));
}

TEST_F(EtcdRegistryTest, RenewalsKeepTheClusterHistoryBounded) {
  Log log;
  EtcdSettings settings = Settings();
  EtcdClient client(settings.endpoints, std::chrono::seconds(5));
  const auto revision = [&] {
    etcdserverpb::RangeRequest range;
    range.set_key("/");
    return client.Range(range).header().revision();
  };
  {
    // A registration that changes nothing writes nothing.
    auto registry = Make(settings, log);
    ASSERT_TRUE(registry->Store(MakeInfo("Same", "10.0.0.1", 9000)));
    const int64_t before = revision();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(registry->Store(MakeInfo("Same", "10.0.0.1", 9000)));
    EXPECT_EQ(revision(), before);
  }
  // Renewals under a time to live do write: compaction drops their history.
  settings.ttl = std::chrono::milliseconds(10'000);
  settings.compactInterval = std::chrono::milliseconds(300);
  auto registry = Make(settings, log);
  const int64_t start = revision();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(registry->Store(MakeInfo("Renewed", "10.0.0.1", 9001)));
  EXPECT_GT(revision(), start + 250);
  EXPECT_TRUE(Eventually([&] {
    etcdserverpb::RangeRequest old;
    old.set_key(settings.prefix + "Renewed");
    old.set_revision(start + 1);
    try {
      client.Range(old);
      return false;
    } catch (const RegistryError& error) {
      return std::string(error.what()).find("compacted") != std::string::npos;
    }
  }));
  EXPECT_EQ(PortAt(*registry, "Renewed"), 9001);
}

TEST_F(EtcdRegistryTest, AClusterOutOfSpaceIsLoggedCountedAndReported) {
  EtcdCluster small(1, {"--quota-backend-bytes", std::to_string(1 << 18)});
  Log log;
  EtcdSettings settings = Settings();
  settings.endpoints = small.EndpointList();
  settings.writeWait = std::chrono::milliseconds(100);
  auto registry = Make(settings, log);
  // Distinct records with long hosts, until the quota is used up.
  const std::string host(moduleserverlib::kMaxHostBytes, 'h');
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 100; ++i) {
      registry->Store(MakeInfo("Filler" + std::to_string(registry->Size()) + "-" + std::to_string(i),
                               host, 1));
    }
    return registry->Backend().spaceAlarms > 0;
  }, std::chrono::seconds(60)));
  EXPECT_TRUE(log.Has("Registry on etcd: the cluster is out of space (NOSPACE alarm)"));
  EXPECT_NE(registry->SyncProblem().find("etcd is out of space (NOSPACE alarm)"), std::string::npos);
  EXPECT_EQ(registry->Backend().spaceAlarms, 1u);
}

TEST_F(EtcdRegistryTest, ValuesThatAreNoRecordsOfTheirKeyAreIgnored) {
  Log log;
  const EtcdSettings settings = Settings();
  EtcdClient client(settings.endpoints, std::chrono::milliseconds(2000));
  const auto put = [&](const std::string& name, const std::string& value) {
    etcdserverpb::TxnRequest txn;
    etcdserverpb::PutRequest* request = txn.add_success()->mutable_request_put();
    request->set_key(settings.prefix + name);
    request->set_value(value);
    client.Txn(txn);
  };
  put("Garbage", "not a record");
  put("Elsewhere", EncodeRecord(MakeInfo("Other", "10.0.0.1", 5000)));  // names another module
  ModuleConnectionInfo noPort = MakeInfo("NoPort", "10.0.0.1", 0);
  put("NoPort", EncodeRecord(noPort));
  put("Huge", std::string(kMaxRecordValueBytes + 1, 'x'));
  put("", EncodeRecord(MakeInfo("", "10.0.0.1", 5003)));  // the prefix itself
  const std::string longName(moduleserverlib::kMaxModuleNameBytes + 1, 'n');
  put(longName, EncodeRecord(MakeInfo(longName, "10.0.0.1", 5004)));
  put("Good", EncodeRecord(MakeInfo("Good", "10.0.0.1", 5001)));

  auto registry = Make(settings, log);
  EXPECT_EQ(registry->Size(), 1u);
  EXPECT_EQ(PortAt(*registry, "Good"), 5001);
  // The same through the watch; a bad value replacing a record removes it.
  put("Good", "broken");
  put("Late", EncodeRecord(MakeInfo("Late", "10.0.0.1", 5002)));
  EXPECT_TRUE(Eventually([&] { return PortAt(*registry, "Late") == 5002; }));
  EXPECT_EQ(registry->Size(), 1u);
  EXPECT_EQ(PortAt(*registry, "Good"), 0);
}

}  // namespace
}  // namespace ovra::brokermodule
