// The watchdog's answer queue on its own, with answers that the test holds:
// the bounds on running answers in all and toward one address, addresses
// served in turn, answers that waited too long handed over as expired,
// workers made on demand and gone when idle, the bound on waiting answers,
// and Stop under load.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "moduleserverlib/handlers/watchdoganswerqueue.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/manualclock.h"

namespace {

using ovra::moduleserverlib::WatchdogAnswerQueue;
using ovra::testing::Eventually;
using ovra::testing::ThreadIds;
using namespace std::chrono_literals;

constexpr auto kLimit = 20s;  // far beyond what any wait here needs

// Answers that block until the test opens the gate, counting how many run
// at once.
class HeldAnswers {
 public:
  WatchdogAnswerQueue::Answer Answer() {
    return [this](const RequestId& id, const Caller&, bool expired) { Run(id, expired); };
  }

  void Open() { SetOpen(true); }
  void Close() { SetOpen(false); }
  // Lets `count` held answers end, whichever take the turn.
  void Let(int count) {
    std::lock_guard<std::mutex> guard(lock);
    permits += count;
    changed.notify_all();
  }

  // Waits until `count` answers are running at once; false at the limit.
  bool WaitRunning(int count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, kLimit, [&] { return running == count; });
  }

  bool WaitStarted(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, kLimit, [&] { return started.size() == count; });
  }

  bool WaitFinished(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, kLimit, [&] { return finished.size() == count; });
  }

  int MaxRunning() {
    std::lock_guard<std::mutex> guard(lock);
    return maxRunning;
  }

  std::vector<std::string> Finished() {
    std::lock_guard<std::mutex> guard(lock);
    return finished;
  }

  // The answers in the order they started, and those handed over expired.
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> guard(lock);
    return started;
  }
  std::vector<std::string> Expired() {
    std::lock_guard<std::mutex> guard(lock);
    return expired;
  }

 private:
  void SetOpen(bool value) {
    std::lock_guard<std::mutex> guard(lock);
    open = value;
    changed.notify_all();
  }

  void Run(const RequestId& id, bool tooOld) {
    std::unique_lock<std::mutex> guard(lock);
    started.push_back(id.id);
    if (tooOld) expired.push_back(id.id);
    maxRunning = std::max(maxRunning, ++running);
    changed.notify_all();
    changed.notify_all();
    changed.wait_for(guard, kLimit, [&] { return open || permits > 0; });
    if (!open) --permits;
    --running;
    finished.push_back(id.id);
    changed.notify_all();
  }

  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  bool open = false;
  int permits = 0;  // held answers that may end while not open
  int running = 0;
  int maxRunning = 0;
  std::vector<std::string> finished;
  std::vector<std::string> started;
  std::vector<std::string> expired;
};

RequestId Id(int n) {
  RequestId id;
  id.id = "id-" + std::to_string(n);
  return id;
}

using Outcome = WatchdogAnswerQueue::Outcome;

// Answer n goes to one of 50 addresses, so that the bound per address
// leaves all 100 slots usable.
bool Enqueue(WatchdogAnswerQueue& queue, int n, const std::string& address = std::string()) {
  return queue.Enqueue(Id(n), Caller(), address.empty() ? "10.0.0." + std::to_string(n % 50)
                                                        : address) == Outcome::kQueued;
}

// 100 held answers, four toward each of 25 addresses: every slot taken.
void TakeEverySlot(WatchdogAnswerQueue& queue, HeldAnswers& answers) {
  for (int n = 0; n < 100; ++n) ASSERT_TRUE(Enqueue(queue, n, "10.1.0." + std::to_string(n % 25)));
  ASSERT_TRUE(answers.WaitRunning(100));
}

int ThreadCount() { return static_cast<int>(ThreadIds(getpid()).size()); }

// The thread count before a test starts threads of its own: after one thread
// has come and gone, so that threads the process keeps from then on (the
// thread sanitizer's background thread, for one) are already counted. A
// joined thread can stay listed for a moment, so the count is taken once the
// kernel no longer lists it.
int BaselineThreadCount() {
  pid_t tid = 0;
  std::thread([&] { tid = gettid(); }).join();
  EXPECT_TRUE(Eventually([&] { return ThreadIds(getpid()).count(tid) == 0; }, kLimit));
  return ThreadCount();
}

// Thread counts are compared only through this wait: threads that ended (even
// joined ones) leave the listing a moment later.
bool WaitThreadCount(int count) {
  return Eventually([&] { return ThreadCount() == count; }, kLimit);
}

TEST(WatchdogAnswerQueue, RunsAtMostOneHundredAtOnceAndServesEveryAnswerOnce) {
  HeldAnswers answers;
  auto queue = WatchdogAnswerQueue::Create(answers.Answer());
  // Two rounds on one queue: slots given back after the first must not add
  // to the bound in the second.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    answers.Close();
    for (int n = 0; n < 150; ++n) ASSERT_TRUE(Enqueue(*queue, round * 1000 + n));
    ASSERT_TRUE(answers.WaitRunning(100));
    answers.Open();
    ASSERT_TRUE(answers.WaitFinished(150 * (round + 1)));
    EXPECT_EQ(answers.MaxRunning(), 100);
  }
  std::vector<std::string> finished = answers.Finished();
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(std::unique(finished.begin(), finished.end()), finished.end());
  queue->Stop();
}

TEST(WatchdogAnswerQueue, RunsAtMostFourTowardOneAddressWhileOthersStillRun) {
  HeldAnswers answers;
  auto queue = WatchdogAnswerQueue::Create(answers.Answer());
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(Enqueue(*queue, n, "victim"));
  ASSERT_TRUE(Enqueue(*queue, 10, "other"));
  ASSERT_TRUE(answers.WaitRunning(WatchdogAnswerQueue::kSlotsPerAddress + 1));
  answers.Open();
  ASSERT_TRUE(answers.WaitFinished(11));
  EXPECT_EQ(answers.MaxRunning(), WatchdogAnswerQueue::kSlotsPerAddress + 1);
  queue->Stop();
}

// Behind two long lines, an address that comes last is served in the first
// turn after slots come free, not after the lines. Slots come free one at a
// time, each taken by the next answer before the next comes free.
TEST(WatchdogAnswerQueue, ServesTheAddressesInTurn) {
  HeldAnswers answers;
  auto queue = WatchdogAnswerQueue::Create(answers.Answer());
  TakeEverySlot(*queue, answers);
  for (int n = 0; n < 40; ++n) ASSERT_TRUE(Enqueue(*queue, 1000 + n, "flood-a"));
  for (int n = 0; n < 40; ++n) ASSERT_TRUE(Enqueue(*queue, 2000 + n, "flood-b"));
  ASSERT_TRUE(Enqueue(*queue, 3000, "late"));
  for (size_t freed = 1; freed <= 4; ++freed) {
    answers.Let(1);
    ASSERT_TRUE(answers.WaitStarted(100 + freed));
  }
  const auto started = answers.Started();
  EXPECT_EQ(std::vector<std::string>(started.begin() + 100, started.end()),
            (std::vector<std::string>{"id-1000", "id-2000", "id-3000", "id-1001"}));
  answers.Open();
  ASSERT_TRUE(answers.WaitFinished(181));
  queue->Stop();
}

TEST(WatchdogAnswerQueue, AnAnswerThatWaitedTooLongIsHandedOverExpired) {
  ovra::testing::ManualClock clock;
  HeldAnswers answers;
  WatchdogAnswerQueue::Limits limits;
  limits.maxWait = 5s;
  limits.clock = &clock;
  auto queue = WatchdogAnswerQueue::Create(answers.Answer(), limits);
  TakeEverySlot(*queue, answers);
  ASSERT_TRUE(Enqueue(*queue, 500, "old"));
  clock.Advance(5s);
  ASSERT_TRUE(Enqueue(*queue, 501, "fresh"));
  clock.Advance(1ms);  // the queue reads the clock again when an answer starts
  answers.Open();
  ASSERT_TRUE(answers.WaitFinished(102));
  EXPECT_EQ(answers.Expired(), std::vector<std::string>{"id-500"});
  queue->Stop();
}

TEST(WatchdogAnswerQueue, StartsWorkersOnDemandAndEndsThemWhenIdle) {
  const int baseline = BaselineThreadCount();
  HeldAnswers answers;
  auto queue = WatchdogAnswerQueue::Create(answers.Answer());
  EXPECT_TRUE(WaitThreadCount(baseline));
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(Enqueue(*queue, n));
  ASSERT_TRUE(answers.WaitRunning(3));
  EXPECT_TRUE(WaitThreadCount(baseline + 3));
  answers.Open();
  ASSERT_TRUE(answers.WaitFinished(3));
  EXPECT_TRUE(WaitThreadCount(baseline));
  // An idle queue still serves a new answer.
  ASSERT_TRUE(Enqueue(*queue, 3));
  EXPECT_TRUE(answers.WaitFinished(4));
  queue->Stop();
  EXPECT_TRUE(WaitThreadCount(baseline));
}

TEST(WatchdogAnswerQueue, RefusesAnswersBeyondTheWaitingBound) {
  HeldAnswers answers;
  auto queue = WatchdogAnswerQueue::Create(answers.Answer(), {3});
  for (int n = 0; n < 100; ++n) ASSERT_TRUE(Enqueue(*queue, n));
  ASSERT_TRUE(answers.WaitRunning(100));
  for (int n = 100; n < 103; ++n) ASSERT_TRUE(Enqueue(*queue, n)) << n;
  for (int n = 0; n < 50; ++n) EXPECT_EQ(queue->Enqueue(Id(200 + n), Caller(), "10.2.0.1"), Outcome::kFull);

  answers.Open();
  ASSERT_TRUE(answers.WaitFinished(103));
  // Room again: a new answer is queued and served.
  ASSERT_TRUE(Enqueue(*queue, 5000));
  EXPECT_TRUE(answers.WaitFinished(104));
  queue->Stop();
  const auto finished = answers.Finished();
  EXPECT_EQ(std::count(finished.begin(), finished.end(), "id-200"), 0);
}

TEST(WatchdogAnswerQueue, StopDropsWaitingAnswersAndWaitsForRunningOnes) {
  const int baseline = BaselineThreadCount();
  HeldAnswers answers;
  auto queue = WatchdogAnswerQueue::Create(answers.Answer());
  for (int n = 0; n < 400; ++n) ASSERT_TRUE(Enqueue(*queue, n));
  ASSERT_TRUE(answers.WaitRunning(100));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    queue->Stop();
    stopped = true;
  });
  // Once the queue refuses answers, Stop has begun; the 100 answers are still
  // held, so Stop must not have returned, however long that took.
  EXPECT_TRUE(Eventually([&] { return queue->Enqueue(Id(999), Caller(), "10.2.0.1") == Outcome::kStopped; },
                         kLimit))
      << "answers were still queued after Stop";
  ASSERT_TRUE(answers.Finished().empty());
  EXPECT_FALSE(stopped) << "Stop returned while answers were running";
  answers.Open();
  stopper.join();

  // The answers queued before Stop began waited behind the running ones and
  // were dropped.
  EXPECT_EQ(answers.Finished().size(), 100u);
  EXPECT_TRUE(WaitThreadCount(baseline));
  queue->Stop();  // idempotent
}

}  // namespace
