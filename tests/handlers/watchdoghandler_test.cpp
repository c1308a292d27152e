// The watchdog handler against real Thrift peers on 127.0.0.1: Ping answers
// at once with a fresh id and the confirmation reaches the caller's address;
// at most 100 confirmations run at once while further pings still answer;
// the waiting bound drops with its log line; and the handler can be released
// while confirmations run or wait.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "handlers/reportpeers.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "moduleserverlib/shared/callstatistics.h"

namespace {

using ovra::moduleserverlib::CallStatistics;
using ovra::moduleserverlib::DefaultWatchdogInterfaceHandler;
using ovra::testing::ReportingHost;
using ovra::testing::WatchdogResultModule;

bool IsVersion4Id(const std::string& id) {
  static const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, v4);
}

// Counts how many confirmations are inside HandlePing at once.
class CountingWatchdog : public DefaultWatchdogInterfaceHandler {
 public:
  using DefaultWatchdogInterfaceHandler::DefaultWatchdogInterfaceHandler;
  ~CountingWatchdog() override { StopWorkers(); }

  void HandlePing(const RequestId& requestId, const Caller& caller) override {
    const int now = ++running;
    for (int seen = maxRunning; now > seen && !maxRunning.compare_exchange_weak(seen, now);) {
    }
    struct Leave {
      std::atomic<int>& running;
      ~Leave() { --running; }
    } leave{running};
    DefaultWatchdogInterfaceHandler::HandlePing(requestId, caller);
  }

  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
};

TEST(WatchdogHandler, PingAnswersWithFreshIdsAndConfirmsEachAtTheCallersAddress) {
  ReportingHost host;
  WatchdogResultModule caller;
  auto handler = std::make_shared<DefaultWatchdogInterfaceHandler>(host.test.communicator);

  RequestId first, second;
  handler->Ping(first, caller.AsCaller());
  handler->Ping(second, caller.AsCaller());
  EXPECT_TRUE(IsVersion4Id(first.id)) << first.id;
  EXPECT_TRUE(IsVersion4Id(second.id)) << second.id;
  EXPECT_NE(first.id, second.id);
  ASSERT_TRUE(caller.peer->WaitReceived(first.id));
  ASSERT_TRUE(caller.peer->WaitReceived(second.id));
  handler.reset();  // waits for the workers, so the counts below are final

  CallStatistics& statistics = *host.test.statistics;
  EXPECT_EQ(statistics.GetReceivedCalls(), 2);
  EXPECT_EQ(statistics.GetReceivedByName(), (std::map<std::string, int32_t>{{"Ping", 2}}));
  EXPECT_EQ(statistics.GetReceivedByCaller(),
            (std::map<Caller, int32_t>{{caller.AsCaller(), 2}}));
  EXPECT_EQ(statistics.GetSentByName(), (std::map<std::string, int32_t>{{"Ping", 2}}));
  EXPECT_EQ(caller.peer->Received().size(), 2u);
}

TEST(WatchdogHandler, AtMostOneHundredConfirmationsRunWhileFurtherPingsStillAnswer) {
  ReportingHost host;
  WatchdogResultModule caller(/*held=*/true);
  auto handler = std::make_shared<CountingWatchdog>(host.test.communicator);

  std::set<std::string> ids;
  for (int n = 0; n < 150; ++n) {
    RequestId id;
    handler->Ping(id, caller.AsCaller());
    ids.insert(id.id);
  }
  EXPECT_EQ(ids.size(), 150u);
  ASSERT_TRUE(caller.peer->WaitHolding(100));
  EXPECT_EQ(handler->running.load(), 100);

  // With every slot taken, a ping still returns its id.
  RequestId late;
  handler->Ping(late, caller.AsCaller());
  EXPECT_TRUE(IsVersion4Id(late.id));
  ids.insert(late.id);

  caller.peer->Release();
  for (const std::string& id : ids) ASSERT_TRUE(caller.peer->WaitReceived(id)) << id;
  EXPECT_EQ(handler->maxRunning.load(), 100);
}

TEST(WatchdogHandler, FullWaitingQueueDropsTheAnswerButPingStillReturnsAnId) {
  ReportingHost host;
  WatchdogResultModule caller(/*held=*/true);
  auto handler = std::make_shared<DefaultWatchdogInterfaceHandler>(host.test.communicator,
                                                                   /*maxWaitingAnswers=*/2);
  for (int n = 0; n < 100; ++n) {
    RequestId id;
    handler->Ping(id, caller.AsCaller());
  }
  ASSERT_TRUE(caller.peer->WaitHolding(100));
  RequestId waiting1, waiting2, dropped;
  handler->Ping(waiting1, caller.AsCaller());
  handler->Ping(waiting2, caller.AsCaller());
  host.test.moduleLog->Take();
  handler->Ping(dropped, caller.AsCaller());
  EXPECT_TRUE(IsVersion4Id(dropped.id));
  const auto records = host.test.moduleLog->Take();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& record) {
                            return record.find("] Watchdog answer dropped (queue full)") !=
                                   std::string::npos;
                          }),
            1);

  caller.peer->Release();
  ASSERT_TRUE(caller.peer->WaitReceived(waiting1.id));
  ASSERT_TRUE(caller.peer->WaitReceived(waiting2.id));
  handler.reset();
  const auto received = caller.peer->Received();
  EXPECT_EQ(std::count(received.begin(), received.end(), dropped.id), 0);
  EXPECT_EQ(host.test.statistics->GetReceivedCalls(), 102);
}

// Releasing the handler under a ping flood: the running confirmations end
// (their peer holds them until the socket time-outs), the waiting ones are
// never sent, and nothing touches the released handler afterwards.
TEST(WatchdogHandlerStop, ReleaseUnderAPingFloodEndsAndSendsNoWaitingAnswer) {
  ReportingHost host;
  WatchdogResultModule caller(/*held=*/true);
  auto handler = std::make_shared<DefaultWatchdogInterfaceHandler>(host.test.communicator);
  for (int n = 0; n < 3000; ++n) {
    RequestId id;
    handler->Ping(id, caller.AsCaller());
  }
  ASSERT_TRUE(caller.peer->WaitHolding(100));
  handler.reset();  // returns once the 100 running ones have given up

  // Only the running confirmations were ever started (a slow machine may
  // have let a few more start before the release); the waiting ones never
  // will be: after the release no worker is left.
  EXPECT_GE(host.test.statistics->GetReceivedCalls(), 100);
  EXPECT_LE(host.test.statistics->GetReceivedCalls(), 300);
  const int32_t afterRelease = host.test.statistics->GetReceivedCalls();
  caller.peer->Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host.test.statistics->GetReceivedCalls(), afterRelease);
}

}  // namespace
