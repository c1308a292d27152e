// The watchdog handler against real Thrift peers on loopback addresses:
// Ping answers at once with a fresh id and the confirmation reaches the
// caller's address; at most 100 confirmations run at once, four toward one
// address, while further pings still answer; a ping that cannot be answered
// (an unanswerable caller address, a rate limit of its address in any
// spelling, a full waiting queue) is refused visibly, counted and logged in
// a throttled line; and the handler can be released while confirmations run
// or wait.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "handlers/reportpeers.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "moduleserver/shared/callstatistics.h"
#include "moduleserver/wire/records.h"
#include "support/eventually.h"

namespace {

using ovra::moduleserverlib::CallStatistics;
using ovra::moduleserverlib::DefaultWatchdogInterfaceHandler;
using ovra::moduleserverlib::Exception;
using ovra::moduleserverlib::kMaxHostBytes;
using ovra::moduleserverlib::MakeCaller;
using ovra::moduleserverlib::WatchdogLimits;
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

// Limits that let one address ping as often as a flood test needs.
WatchdogLimits Unlimited(size_t maxWaitingAnswers = WatchdogLimits().maxWaitingAnswers) {
  WatchdogLimits limits;
  limits.maxWaitingAnswers = maxWaitingAnswers;
  limits.rates.perAddressPerSecond = limits.rates.totalPerSecond = 1e9;
  limits.rates.perAddressBurst = limits.rates.totalBurst = 1e9;
  return limits;
}

// Pings and returns the error code of the refusal; fails when Ping returns.
ServerErrorCodes::type Refusal(DefaultWatchdogInterfaceHandler& handler, const Caller& caller) {
  try {
    RequestId id;
    handler.Ping(id, caller);
    ADD_FAILURE() << "the ping was not refused; id " << id.id;
  } catch (const Exception& refusal) {
    EXPECT_LT(std::string(refusal.what()).size(), 512u) << "the refusal text is bounded";
    if (!refusal.GetErrors().empty()) return refusal.GetErrors()[0].error_message;
  }
  return ServerErrorCodes::UNKNOWN_ERROR;
}

long CountContaining(const std::vector<std::string>& records, const std::string& text) {
  return std::count_if(records.begin(), records.end(), [&](const std::string& record) {
    return record.find(text) != std::string::npos;
  });
}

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

// Callers on 30 loopback addresses, five pings each, whose peers hold every
// answer: 100 run at once, at most four toward one address, and a further
// ping still returns its id.
TEST(WatchdogHandler, AtMostOneHundredConfirmationsRunFourPerAddressWhileFurtherPingsStillAnswer) {
  ReportingHost host;
  std::vector<std::unique_ptr<WatchdogResultModule>> callers;
  for (int n = 0; n < 30; ++n) {
    callers.push_back(
        std::make_unique<WatchdogResultModule>(true, "127.0.0." + std::to_string(n + 2)));
  }
  auto handler = std::make_shared<CountingWatchdog>(host.test.communicator);

  std::set<std::string> ids;
  for (int round = 0; round < 5; ++round) {
    for (const auto& caller : callers) {
      RequestId id;
      handler->Ping(id, caller->AsCaller());
      ids.insert(id.id);
    }
  }
  EXPECT_EQ(ids.size(), 150u);
  ASSERT_TRUE(ovra::testing::Eventually([&] { return handler->running.load() == 100; }));

  // With every slot taken, a ping still returns its id.
  RequestId late;
  handler->Ping(late, callers[0]->AsCaller());
  EXPECT_TRUE(IsVersion4Id(late.id));
  ids.insert(late.id);
  for (const auto& caller : callers) EXPECT_LE(caller->peer->Holding(), 4);

  for (const auto& caller : callers) caller->peer->Release();
  std::set<std::string> received;
  ASSERT_TRUE(ovra::testing::Eventually([&] {
    received.clear();
    for (const auto& caller : callers) {
      for (const std::string& id : caller->peer->Received()) received.insert(id);
    }
    return received.size() == ids.size();
  }));
  EXPECT_EQ(received, ids);
  EXPECT_EQ(handler->maxRunning.load(), 100);
  for (const auto& caller : callers) EXPECT_LE(caller->peer->MaxHolding(), 4);
}

TEST(WatchdogHandler, FullWaitingQueueRefusesThePingVisiblyAndCountsIt) {
  ReportingHost host;
  WatchdogResultModule caller(/*held=*/true);
  auto handler = std::make_shared<DefaultWatchdogInterfaceHandler>(host.test.communicator,
                                                                   Unlimited(2));
  for (int n = 0; n < 4; ++n) {
    RequestId id;
    handler->Ping(id, caller.AsCaller());
  }
  ASSERT_TRUE(caller.peer->WaitHolding(4));  // as many as run toward one address
  RequestId waiting1, waiting2;
  handler->Ping(waiting1, caller.AsCaller());
  handler->Ping(waiting2, caller.AsCaller());
  host.test.moduleLog->Take();
  // Interleaved with queued answers the refusals still cost one line.
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(Refusal(*handler, caller.AsCaller()), ServerErrorCodes::COMMAND_BLOCKED);
  }
  EXPECT_EQ(handler->GetRefusals().queueFull, 3u);
  EXPECT_EQ(CountContaining(host.test.moduleLog->Take(), "] Watchdog answer dropped (queue full)"),
            1);

  caller.peer->Release();
  ASSERT_TRUE(caller.peer->WaitReceived(waiting1.id));
  ASSERT_TRUE(caller.peer->WaitReceived(waiting2.id));
  handler.reset();
  EXPECT_EQ(caller.peer->Received().size(), 6u);
  EXPECT_EQ(host.test.statistics->GetReceivedCalls(), 6);
}

// A caller address no answer can reach is refused before anything of it is
// kept: no statistics, no queued answer, no line beyond one capped mention.
TEST(WatchdogHandler, UnanswerableCallerIsRefusedAndNothingOfItIsKept) {
  ReportingHost host;
  auto handler = std::make_shared<DefaultWatchdogInterfaceHandler>(host.test.communicator);
  host.test.moduleLog->Take();
  const std::string huge(4 * 1024 * 1024, 'h');
  const struct {
    const char* name;
    Caller caller;
  } cases[] = {
      {"4 MiB host", MakeCaller(huge, 4000)},
      {"one byte beyond the bound", MakeCaller(std::string(kMaxHostBytes + 1, 'a'), 4000)},
      {"empty host", MakeCaller("", 4000)},
      {"port 0", MakeCaller("127.0.0.1", 0)},
      {"negative port", MakeCaller("127.0.0.1", -1)},
      {"port 65536", MakeCaller("127.0.0.1", 65536)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(*handler, c.caller), ServerErrorCodes::INVALID_PARAMETER);
  }
  EXPECT_EQ(handler->GetRefusals().badCaller, std::size(cases));
  const auto records = host.test.moduleLog->Take();
  ASSERT_EQ(records.size(), 1u) << "the refusal lines are throttled";
  EXPECT_NE(records[0].find("Watchdog ping refused (caller address not answerable)"),
            std::string::npos);
  EXPECT_LT(records[0].size(), 1024u) << "the host is capped in the line";
  handler.reset();
  EXPECT_EQ(host.test.statistics->GetReceivedCalls(), 0);
  EXPECT_TRUE(host.test.statistics->GetReceivedByCaller().empty());
}

// The per-address rate counts every port and every spelling of one address
// together; another address is not held back.
TEST(WatchdogHandler, PingsBeyondAnAddressesRateAreRefusedWhateverPortOrSpellingWhileOtherAddressesAreAnswered) {
  ReportingHost host;
  WatchdogResultModule flooder, other(false, "127.0.0.2");
  WatchdogLimits limits;
  limits.rates.perAddressBurst = 5;
  limits.rates.perAddressPerSecond = 1e-6;  // no token comes back during the test
  auto handler = std::make_shared<DefaultWatchdogInterfaceHandler>(host.test.communicator, limits);
  std::vector<std::string> answered;
  for (int n = 0; n < 5; ++n) {
    RequestId id;
    handler->Ping(id, flooder.AsCaller());
    answered.push_back(id.id);
  }
  host.test.moduleLog->Take();
  const int port = flooder.AsCaller().port;
  const Caller sameAddress[] = {
      flooder.AsCaller(),           MakeCaller("127.0.0.1", port + 1), MakeCaller("127.0.0.01", port),
      MakeCaller("127.1", port),    MakeCaller("0x7f.0.0.1", port),    MakeCaller("2130706433", port),
      MakeCaller("017700000001", port), MakeCaller("::ffff:127.0.0.1", port),
      MakeCaller("::FFFF:7f00:1", 1),
  };
  for (const Caller& caller : sameAddress) {
    SCOPED_TRACE(caller.host + ":" + std::to_string(caller.port));
    EXPECT_EQ(Refusal(*handler, caller), ServerErrorCodes::COMMAND_BLOCKED);
  }
  RequestId otherId;
  handler->Ping(otherId, other.AsCaller());
  EXPECT_EQ(handler->GetRefusals().rateLimited, std::size(sameAddress));
  EXPECT_EQ(CountContaining(host.test.moduleLog->Take(), "] Watchdog answer refused (rate limit)"),
            1);

  ASSERT_TRUE(other.peer->WaitReceived(otherId.id));
  for (const std::string& id : answered) ASSERT_TRUE(flooder.peer->WaitReceived(id));
  handler.reset();
  EXPECT_EQ(flooder.peer->Received().size(), 5u);
}

TEST(WatchdogHandler, TheTotalRateBoundsAllAddressesTogether) {
  ReportingHost host;
  WatchdogResultModule first, second(false, "127.0.0.2");
  WatchdogLimits limits;
  limits.rates.totalBurst = 3;
  limits.rates.totalPerSecond = 1e-6;
  auto handler = std::make_shared<DefaultWatchdogInterfaceHandler>(host.test.communicator, limits);
  RequestId id;
  handler->Ping(id, first.AsCaller());
  handler->Ping(id, second.AsCaller());
  handler->Ping(id, first.AsCaller());
  EXPECT_EQ(Refusal(*handler, second.AsCaller()), ServerErrorCodes::COMMAND_BLOCKED);
  EXPECT_EQ(handler->GetRefusals().rateLimited, 1u);
}

// Releasing the handler under a ping flood: the running confirmations end
// (their peer holds them until the socket time-outs), the waiting ones are
// never sent, and nothing touches the released handler afterwards.
TEST(WatchdogHandlerStop, ReleaseUnderAPingFloodEndsAndSendsNoWaitingAnswer) {
  ReportingHost host;
  WatchdogResultModule caller(/*held=*/true);
  auto handler =
      std::make_shared<DefaultWatchdogInterfaceHandler>(host.test.communicator, Unlimited());
  for (int n = 0; n < 3000; ++n) {
    RequestId id;
    handler->Ping(id, caller.AsCaller());
  }
  ASSERT_TRUE(caller.peer->WaitHolding(4));
  handler.reset();  // returns once the four running ones have given up

  // Only the running confirmations were ever started (a slow machine may
  // have let a few more start before the release); the waiting ones never
  // will be: after the release no worker is left.
  EXPECT_GE(host.test.statistics->GetReceivedCalls(), 4);
  EXPECT_LE(host.test.statistics->GetReceivedCalls(), 300);
  const int32_t afterRelease = host.test.statistics->GetReceivedCalls();
  // Once the peer has let every held answer go, nothing is left that could
  // still be sent: no answer may have started since the release.
  caller.peer->Release();
  ASSERT_TRUE(caller.peer->WaitIdle());
  EXPECT_EQ(host.test.statistics->GetReceivedCalls(), afterRelease);
}

}  // namespace
