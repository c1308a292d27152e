// ChangeFeed: where a watch starts (or is told to reset), answers cut on
// whole revisions, prefixes, waits that end on a change, a stop or a
// restart, the watcher limit; and the in-memory registry's feed, whose
// changes replayed give the registry's contents even under concurrent
// writers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "broker/changefeed.h"
#include "broker/memory/moduleregister.h"
#include "support/eventually.h"
#include "support/wirehelpers.h"

namespace ovra::brokermodule {
namespace {

using namespace std::chrono_literals;
using ovra::testing::Eventually;

// The host is fixed, so two infos of one name and port are the same record; the tests change the
// port to tell successive versions of a record apart.
ModuleConnectionInfo Info(const std::string& name, int32_t port = 1) {
  return ovra::testing::MakeInfo(name, "h", port);
}

std::vector<std::string> Names(const WatchAnswer& answer) {
  std::vector<std::string> names;
  for (const RegistryChange& change : answer.changes) names.push_back(change.name);
  return names;
}

// A feed that started at 100 and kept the last 4 of 6 changes: 103..106.
struct SixChanges {
  // Record is given no revision: the feed numbers the changes itself, from 101 for "a" to 106 for
  // "f". With a history of 4, "a" and "b" (101 and 102) have been dropped by the end.
  explicit SixChanges(bool futureResets) : feed(100, {.history = 4}, futureResets) {
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
      const ModuleConnectionInfo record = Info(name);
      feed.Record(name, &record);
    }
  }
  ChangeFeed feed;
};

// A watch needs only the changes after its revision, so 102 can still be served although change
// 102 itself is dropped: 103 comes next and is kept. A watch after 101 would need 102, so it is
// told to reset.
TEST(ChangeFeedTest, AWatchStartsWhereItsRevisionIsKnownAndResetsElsewhere) {
  struct Case {
    int64_t after;
    bool futureResets;
    bool reset;
    std::vector<std::string> names;
    int64_t revision;
  };
  // The two cases after 110 differ only in futureResets. With it, a revision beyond the feed's 106
  // resets the watcher to 106; without it, the answer stays at 110, so the watcher is not sent
  // back to changes it has already seen.
  const Case cases[] = {
      {102, true, false, {"c", "d", "e", "f"}, 106},  // the oldest kept revision follows
      {104, true, false, {"e", "f"}, 106},
      {106, true, false, {}, 106},                    // up to date: nothing, at once
      {101, true, true, {}, 106},                     // its next change is no longer kept
      {50, true, true, {}, 106},                      // before the feed began
      {110, true, true, {}, 106},                     // from an earlier life of the registry
      {110, false, false, {}, 110},                   // a replica behind: nothing before 110
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("after " + std::to_string(c.after));
    // A new feed for each case, since futureResets is fixed at construction.
    SixChanges six(c.futureResets);
    const WatchAnswer answer = six.feed.Watch("", c.after, 0ms, {});
    EXPECT_EQ(answer.reset, c.reset);
    EXPECT_EQ(Names(answer), c.names);
    EXPECT_EQ(answer.revision, c.revision);
    EXPECT_TRUE(answer.problem.empty());
  }
}

TEST(ChangeFeedTest, AnAnswerEndsOnAWholeRevisionAndTheNextGoesOnFromIt) {
  // The history far exceeds the 1800 changes published here, so nothing is dropped and a short
  // answer can only come from the cut.
  ChangeFeed feed(0, {.history = 100'000}, true);
  constexpr size_t kPerRevision = 600;
  for (int64_t revision = 1; revision <= 3; ++revision) {
    std::vector<RegistryChange> changes;
    for (size_t i = 0; i < kPerRevision; ++i) {
      const ModuleConnectionInfo record = Info("m" + std::to_string(i), static_cast<int32_t>(revision));
      // ChangeOf is given no revision; the one checked in the answers below is the number passed
      // to Publish.
      changes.push_back(ChangeOf(record.name, &record));
    }
    feed.Publish(revision, std::move(changes));
  }
  const WatchAnswer first = feed.Watch("", 0, 0ms, {});
  // The answer stops after 1200 of the 1800 changes, at the end of revision 2. A watcher goes on
  // by revision alone, so if the answer ended inside revision 3 and reported 3, the rest of that
  // revision would never reach it.
  ASSERT_EQ(first.changes.size(), 2 * kPerRevision);
  EXPECT_EQ(first.changes.back().revision, 2);
  EXPECT_EQ(first.revision, 2);
  const WatchAnswer second = feed.Watch("", first.revision, 0ms, {});
  ASSERT_EQ(second.changes.size(), kPerRevision);
  EXPECT_EQ(second.changes.front().revision, 3);
  // The port was set to the publishing revision, so 3 shows that the record itself comes from the
  // third batch.
  EXPECT_EQ(second.changes.front().record.port, 3);
  EXPECT_EQ(second.revision, 3);
}

TEST(ChangeFeedTest, AWaitingWatchAnswersTheFirstChangeUnderItsPrefix) {
  ChangeFeed feed(0, {}, true);
  auto answer = std::async(std::launch::async, [&] { return feed.Watch("a/", 0, 20s, {}); });
  // The watch must be waiting before anything is recorded. Otherwise it could find the change
  // already there and answer without having waited at all.
  ASSERT_TRUE(Eventually([&] { return feed.Watchers() == 1; }));
  const ModuleConnectionInfo other = Info("b/1");
  const ModuleConnectionInfo wanted = Info("a/1", 7);
  // "b/1" takes revision 1 and must not end the wait, as it lies outside "a/"; "a/1" takes
  // revision 2, which the answer then carries.
  feed.Record(other.name, &other);
  feed.Record(wanted.name, &wanted);
  // Ten seconds is shorter than the watch's own 20 s, so a watch that merely timed out would fail
  // here.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const WatchAnswer got = answer.get();
  ASSERT_EQ(Names(got), std::vector<std::string>{"a/1"});
  EXPECT_EQ(got.changes[0].record.port, 7);
  EXPECT_FALSE(got.changes[0].removed);
  EXPECT_EQ(got.revision, 2);
  EXPECT_EQ(feed.Watchers(), 0u);
}

TEST(ChangeFeedTest, AWaitEndsOnAStopOrARestartOfTheFeed) {
  {
    ChangeFeed feed(0, {}, true);
    std::stop_source stop;
    auto answer =
        std::async(std::launch::async, [&] { return feed.Watch("", 0, 60s, stop.get_token()); });
    ASSERT_TRUE(Eventually([&] { return feed.Watchers() == 1; }));
    // The wait would last 60 s, so an answer within 10 s can only come from the stop. It brings
    // neither changes nor a reset, and the caller need not list the registry again.
    stop.request_stop();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const WatchAnswer got = answer.get();
    EXPECT_TRUE(got.changes.empty());
    EXPECT_FALSE(got.reset);
  }
  {
    ChangeFeed feed(0, {}, false);
    // This watch starts at 0. Once the feed restarts at 40 it cannot tell what happened in
    // between, so the waiting watch has to end with a reset rather than go on waiting.
    auto answer = std::async(std::launch::async, [&] { return feed.Watch("", 0, 60s, {}); });
    ASSERT_TRUE(Eventually([&] { return feed.Watchers() == 1; }));
    feed.Restart(40);  // the changes up to 40 are not known
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const WatchAnswer got = answer.get();
    EXPECT_TRUE(got.reset);
    EXPECT_EQ(got.revision, 40);
  }
}

TEST(ChangeFeedTest, WatchesBeyondTheLimitAreAnsweredAtOnceWithAProblem) {
  ChangeFeed feed(0, {.maxWatchers = 2}, true);
  // Declared after the feed, so destroyed before it: the future of an async task blocks in its
  // destructor until the task ends. If an assertion leaves the test early, the feed still outlives
  // the threads that use it.
  std::vector<std::future<WatchAnswer>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return feed.Watch("", 0, 20s, {}); }));
  }
  ASSERT_TRUE(Eventually([&] { return feed.Watchers() == 2; }));
  // Nothing has changed since 0, so this watch would have to wait, and both slots are taken. The
  // refusal keeps revision 0, from where the caller can ask again without missing anything.
  const WatchAnswer refused = feed.Watch("", 0, 20s, {});
  EXPECT_NE(refused.problem.find("too many watchers"), std::string::npos) << refused.problem;
  EXPECT_EQ(refused.revision, 0);
  // A watch that has something to answer needs no slot.
  const ModuleConnectionInfo record = Info("x");
  feed.Record(record.name, &record);
  EXPECT_EQ(Names(feed.Watch("", 0, 20s, {})), std::vector<std::string>{"x"});
  for (auto& answer : held) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(Names(answer.get()), std::vector<std::string>{"x"});
  }
}

TEST(ModuleRegisterChangesTest, EachChangeOfARecordIsFedOnceAndARenewalIsNone) {
  ModuleRegister registry(SIZE_MAX, 0ms, {}, std::make_unique<ChangeFeed>(0, ChangeFeedLimits{}, true));
  // The registry was handed the feed's ownership, so this reference is good only while the
  // registry lives.
  ChangeFeed& feed = *registry.Changes();
  registry.Store(Info("m", 1));
  registry.Store(Info("m", 1));  // the same record again
  registry.Store(Info("m", 2));
  registry.Remove("m");
  registry.Remove("m");  // already gone
  const WatchAnswer answer = feed.Watch("", 0, 0ms, {});
  // Five calls give three changes: port 1 at revision 1, port 2 at revision 2 and the removal at
  // revision 3. The repeated Store and the second Remove use up no revision.
  ASSERT_EQ(answer.changes.size(), 3u);
  EXPECT_EQ(answer.changes[0].record.port, 1);
  EXPECT_EQ(answer.changes[1].record.port, 2);
  EXPECT_TRUE(answer.changes[2].removed);
  EXPECT_EQ(answer.revision, 3);
}

TEST(ModuleRegisterChangesTest, AnExpiredRecordIsFedAsRemoved) {
  ModuleRegister registry(SIZE_MAX, 100ms, {}, std::make_unique<ChangeFeed>(0, ChangeFeedLimits{}, true));
  registry.Store(Info("short"));
  const WatchAnswer stored = registry.Changes()->Watch("", 0, 0ms, {});
  ASSERT_EQ(stored.changes.size(), 1u);
  // Waiting from the revision of the store leaves the expiry as the only change that can end this
  // wait.
  const WatchAnswer expired = registry.Changes()->Watch("", stored.revision, 20s, {});
  ASSERT_EQ(Names(expired), std::vector<std::string>{"short"});
  EXPECT_TRUE(expired.changes[0].removed);
}

// Writers race on a few names; a watcher replaying every change from the
// start must end with what the registry holds.
TEST(ModuleRegisterChangesTest, ReplayedChangesOfConcurrentWritersGiveTheRegistrysContents) {
  constexpr int kWriters = 8;
  constexpr int kOperations = 2000;
  constexpr int kNames = 40;
  // At most 8 * 2000 = 16,000 changes can be fed, well within this history, so a replay from 0 is
  // never told to reset.
  ModuleRegister registry(SIZE_MAX, 0ms, {},
                          std::make_unique<ChangeFeed>(0, ChangeFeedLimits{.history = 1'000'000}, true));
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&registry, &done, w] {
      // Seeding by writer number gives each thread the same operations on every run; only their
      // interleaving varies.
      std::mt19937 random(static_cast<unsigned>(w));
      for (int i = 0; i < kOperations; ++i) {
        const std::string name = "n" + std::to_string(random() % kNames);
        // With 40 names and 5 ports, many removals find no record and many stores repeat the one
        // held. Those feed no change, and the replay must come out right without them.
        if (random() % 3 == 0) {
          registry.Remove(name);
        } else {
          registry.Store(Info(name, static_cast<int32_t>(1 + random() % 5)));
        }
      }
      done.fetch_add(1);
    });
  }
  std::map<std::string, int32_t> replayed;
  int64_t revision = 0;
  auto replay = [&] {
    const WatchAnswer answer = registry.Changes()->Watch("", revision, 0ms, {});
    ASSERT_FALSE(answer.reset);
    // The order matters: the last change of a name decides whether and with which port it stays,
    // so the map matches the registry only if the feed orders changes as the registry applied
    // them.
    for (const RegistryChange& change : answer.changes) {
      if (change.removed) {
        replayed.erase(change.name);
      } else {
        replayed[change.name] = change.record.port;
      }
    }
    // Goes on from the answer's revision, so whatever a cut answer left out comes with the next
    // call.
    revision = answer.revision;
  };
  while (done.load() < kWriters) replay();  // replaying while they write
  // After the joins the feed's revision no longer moves, so the loop that follows has a fixed end
  // to catch up with.
  for (std::thread& writer : writers) writer.join();
  while (revision < registry.Changes()->Revision()) replay();
  std::map<std::string, int32_t> held;
  bool more = false;
  // One more than the names in use, so a single page holds every record.
  for (const ModuleConnectionInfo& record : registry.List("", "", kNames + 1, more)) {
    held[record.name] = record.port;
  }
  EXPECT_EQ(replayed, held);
}

}  // namespace
}  // namespace ovra::brokermodule
