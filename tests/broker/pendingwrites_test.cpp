// PendingWrites: which writes a batch may hold while other batches are being
// committed, failed batches waiting again in their places, the bound, the
// waits of Take, and per-name order under several writers at once.
#include "broker/etcd/pendingwrites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ovra::brokermodule {
namespace {

using std::chrono::milliseconds;

// The tests tell writes apart by name and by the sequence seen on taken writes, so the other
// fields stay empty.
PendingWrite Write(const std::string& name) { return {name, std::nullopt, 0, nullptr}; }

// The names of a batch, in its order.
std::vector<std::string> Names(const std::vector<PendingWrite>& batch) {
  std::vector<std::string> names;
  for (const PendingWrite& write : batch) names.push_back(write.name);
  return names;
}

TEST(PendingWrites, ABatchHoldsNoNameThatAnEarlierWriteStillHolds) {
  PendingWrites queue(100);
  for (const char* name : {"a", "b", "a", "c", "b", "d"}) ASSERT_NE(queue.Push(Write(name)), 0u);

  // Numbering the pushes 1 to 6, this takes 1, 2, 4 and 6. Writes 3 and 5 are passed over because
  // their names are already in the batch, and they do not hold up the writes behind them.
  const std::vector<PendingWrite> first = queue.Take(100, milliseconds(0));
  ASSERT_EQ(Names(first), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The second writes of a and b wait for the first ones to be committed.
  EXPECT_TRUE(queue.Take(100, milliseconds(0)).empty());
  queue.Done(first);
  const std::vector<PendingWrite> second = queue.Take(100, milliseconds(0));
  ASSERT_EQ(Names(second), (std::vector<std::string>{"a", "b"}));
  // A greater sequence shows that this is the second write of a, not the first handed out again.
  EXPECT_GT(second[0].sequence, first[0].sequence);
  queue.Done(second);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(PendingWrites, BatchesOfOtherNamesAreTakenWhileOneIsBeingCommitted) {
  PendingWrites queue(100);
  for (const char* name : {"a", "b", "c", "a"}) queue.Push(Write(name));
  // Three batches of one write are outstanding together, as with three writers. The second write
  // of a stays behind in the queue.
  const std::vector<PendingWrite> one = queue.Take(1, milliseconds(0));
  const std::vector<PendingWrite> two = queue.Take(1, milliseconds(0));
  const std::vector<PendingWrite> three = queue.Take(1, milliseconds(0));
  EXPECT_EQ(Names(one), std::vector<std::string>{"a"});
  EXPECT_EQ(Names(two), std::vector<std::string>{"b"});
  EXPECT_EQ(Names(three), std::vector<std::string>{"c"});

  // Done out of order: the queue still holds the writes not done.
  queue.Done(three);
  queue.Done(two);
  // The two left are the a in batch one and the a queued behind it. Neither can be taken: the
  // first is out already and the second shares its name.
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_TRUE(queue.Take(10, milliseconds(0)).empty());
  queue.Done(one);
  EXPECT_EQ(Names(queue.Take(10, milliseconds(0))), std::vector<std::string>{"a"});
}

TEST(PendingWrites, AReleasedBatchGoesAgainBeforeLaterWritesOfItsNames) {
  PendingWrites queue(100);
  queue.Push(Write("a"));
  queue.Push(Write("b"));
  const std::vector<PendingWrite> failed = queue.Take(10, milliseconds(0));
  ASSERT_EQ(failed.size(), 2u);
  queue.Push(Write("a"));
  queue.Push(Write("c"));
  // Only c is free while a and b are being committed.
  const std::vector<PendingWrite> other = queue.Take(10, milliseconds(0));
  EXPECT_EQ(Names(other), std::vector<std::string>{"c"});

  // Release gives the names back but keeps the writes. The queue now has a, b, a and c, with c
  // still out, so the next batch is the first a and b.
  queue.Release(failed);
  const std::vector<PendingWrite> again = queue.Take(10, milliseconds(0));
  ASSERT_EQ(Names(again), (std::vector<std::string>{"a", "b"}));
  // The names alone would not tell the two writes of a apart; the equal sequence shows that the
  // failed one came back.
  EXPECT_EQ(again[0].sequence, failed[0].sequence);
  queue.Done(again);
  EXPECT_EQ(Names(queue.Take(10, milliseconds(0))), std::vector<std::string>{"a"});
}

TEST(PendingWrites, TheBoundCountsWritesBeingCommitted) {
  PendingWrites queue(2);
  EXPECT_EQ(queue.Push(Write("a")), 1u);
  EXPECT_EQ(queue.Push(Write("b")), 2u);
  const std::vector<PendingWrite> batch = queue.Take(1, milliseconds(0));
  // Taking a made no room, since it still counts against the bound of 2. The refusal returns 0 and
  // uses up no sequence number: the next accepted push gets 3.
  EXPECT_EQ(queue.Push(Write("c")), 0u);
  queue.Done(batch);
  EXPECT_EQ(queue.Push(Write("c")), 3u);
  EXPECT_EQ(queue.Size(), 2u);
}

TEST(PendingWrites, TakeWaitsForAWriteAndCloseEndsTheWait) {
  PendingWrites queue(10);
  std::vector<PendingWrite> taken;
  // The push may come before or after Take starts waiting; both orders give the same batch.
  // `taken` is read only after the join, so the threads never touch it at once.
  std::thread writer([&] { taken = queue.Take(10, milliseconds(20'000)); });
  queue.Push(Write("a"));
  writer.join();
  EXPECT_EQ(Names(taken), std::vector<std::string>{"a"});

  // A write whose name is held wakes no writer; Close does, with nothing.
  queue.Push(Write("a"));
  std::thread closed([&] { taken = queue.Take(10, milliseconds(20'000)); });
  // The first a was never marked done, so the second cannot be handed out and Take returns empty
  // although a write is queued.
  queue.Close();
  closed.join();
  EXPECT_TRUE(taken.empty());
}

TEST(PendingWrites, SeveralWritersCommitEachNameInTheOrderPushed) {
  constexpr int kPushers = 4;
  constexpr int kWritesEach = 3000;
  constexpr int kNames = 20;
  PendingWrites queue(64);
  std::mutex lock;  // guards inFlight, order and overlaps
  // A multiset keeps both entries if one name is ever held twice, and the erase by iterator below
  // removes just one of them.
  std::multiset<std::string> inFlight;
  std::map<std::string, std::vector<uint64_t>> order;
  int overlaps = 0;

  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kWritesEach; ++i) {
        // 7 and 20 share no factor, so each pusher goes through all 20 names every 20 writes.
        // Pusher 0 starts with n0, n7, n14, n1, and the pushers keep meeting on the same names.
        const PendingWrite write = Write("n" + std::to_string((i * 7 + p) % kNames));
        while (queue.Push(write) == 0) std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      while (true) {
        const std::vector<PendingWrite> batch = queue.Take(8, milliseconds(20'000));
        // An empty batch ends the writer, whether it comes from Close or from 20 seconds without a
        // free write.
        if (batch.empty()) return;
        {
          std::lock_guard guard(lock);
          for (const PendingWrite& write : batch) {
            if (inFlight.count(write.name)) ++overlaps;
            inFlight.insert(write.name);
            // Recorded while the name is still held, so the list shows the order in which the
            // writes of a name were handed out.
            order[write.name].push_back(write.sequence);
          }
        }
        // Gives other writers a chance to run while this batch is marked in flight, so that an
        // overlap would show.
        std::this_thread::yield();
        {
          std::lock_guard guard(lock);
          for (const PendingWrite& write : batch) inFlight.erase(inFlight.find(write.name));
        }
        // Done comes after the names leave inFlight. The other way round, another writer could
        // take a freed name early and count an overlap that never was.
        queue.Done(batch);
      }
    });
  }
  // The order matters: once the pushers have ended, a size of 0 is final. Closing before that
  // could hand a writer an empty batch while held names still have writes queued, and it would
  // leave too soon.
  for (std::thread& pusher : pushers) pusher.join();
  while (queue.Size() > 0) std::this_thread::yield();
  queue.Close();
  for (std::thread& writer : writers) writer.join();

  EXPECT_EQ(overlaps, 0);
  size_t committed = 0;
  for (const auto& [name, sequences] : order) {
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end())) << name;
    committed += sequences.size();
  }
  // Sorting alone would accept a lost or repeated write; the total of 4 * 3000 = 12000 does not.
  EXPECT_EQ(committed, static_cast<size_t>(kPushers * kWritesEach));
}

}  // namespace
}  // namespace ovra::brokermodule
