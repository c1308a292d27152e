// The Statistic handler over a module's CallStatistics: per method in byte
// order, per caller in the Caller order (hosts descending, so 10.0.0.9 comes
// before 10.0.0.10), the empty module, the missing statistics object, and
// the same answers read by a real client through a Thrift server.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <thrift/processor/TMultiplexedProcessor.h>

#include "moduleserverlib/handlers/defaultstatisticinterfacehandler.h"
#include "moduleserver/shared/callstatistics.h"
#include "moduleserver/wire/records.h"
#include "support/serviceclient.h"
#include "support/testcommunicator.h"
#include "support/testserver.h"

namespace {

using ovra::moduleserverlib::CallStatistics;
using ovra::moduleserverlib::DefaultStatisticInterfaceHandler;
using ovra::moduleserverlib::MakeCaller;
using ovra::testing::MakeTestCommunicator;

// Keeps the order of the entries, so comparing the string checks the sorting as well as the
// counts.
std::string Details(const std::vector<StatisticDetails>& details) {
  std::string text;
  for (const auto& entry : details) text += entry.name + "=" + std::to_string(entry.count) + " ";
  return text;
}

std::string Callers(const std::vector<CallerStatistics>& callers) {
  std::string text;
  for (const auto& entry : callers) {
    text += entry.caller.host + ":" + std::to_string(entry.caller.port) + "=" +
            std::to_string(entry.count) + " ";
  }
  return text;
}

struct StatisticFixture : ::testing::Test {
  StatisticFixture()
      : test(MakeTestCommunicator()),
        handler(std::make_shared<DefaultStatisticInterfaceHandler>(test.communicator)) {
    // GetCallerStatistics reports the port of the module's own connection; a distinct value shows
    // that it is read from there.
    test.communicator->GetOwnConnection().info.port = 9123;
  }

  // Three pings from one caller, one from another, and some sent calls.
  void CountSome() {
    CallStatistics& statistics = *test.statistics;
    for (int n = 0; n < 3; ++n) statistics.CountReceived("Ping", MakeCaller("10.0.0.10", 80));
    statistics.CountReceived("Ping", MakeCaller("10.0.0.9", 81));
    // The same host with another port is another caller. It is counted after port 80 but must be
    // listed before it, so the order of arrival cannot pass for the sorted one.
    statistics.CountReceived("Error", MakeCaller("10.0.0.10", 70));
    statistics.CountSent("RuntimeErrorInterface", "SetDashboardError");
    statistics.CountSent("WatchdogResultInterface", "Ping");
    statistics.CountSent("ErrorInterface", "Error");
    // Repeats an earlier call after a different one, so the count has to be gathered by name and
    // not by neighbouring calls.
    statistics.CountSent("WatchdogResultInterface", "Ping");
  }

  ovra::testing::TestCommunicator test;
  std::shared_ptr<DefaultStatisticInterfaceHandler> handler;
};

TEST_F(StatisticFixture, EmptyModuleAnswersZerosAndItsOwnPort) {
  ModuleStatistics statistics;
  handler->GetStatistics(statistics);
  EXPECT_EQ(statistics.received_calls, 0);
  EXPECT_EQ(statistics.sent_calls, 0);
  EXPECT_TRUE(statistics.received_details.empty());
  EXPECT_TRUE(statistics.sent_details.empty());

  ModuleCallerStatistics callers;
  handler->GetCallerStatistics(callers);
  EXPECT_EQ(callers.port, 9123);
  EXPECT_TRUE(callers.callers.empty());
}

TEST_F(StatisticFixture, CountsPerMethodInByteOrderAndPerCallerInCallerOrder) {
  CountSome();
  ModuleStatistics statistics;
  handler->GetStatistics(statistics);
  // Received: three pings and one ping from two callers plus one error make 5. Sent: two pings,
  // one error and one dashboard error make 4.
  EXPECT_EQ(statistics.received_calls, 5);
  EXPECT_EQ(statistics.sent_calls, 4);
  EXPECT_EQ(Details(statistics.received_details), "Error=1 Ping=4 ");
  EXPECT_EQ(Details(statistics.sent_details), "Error=1 Ping=2 SetDashboardError=1 ");

  ModuleCallerStatistics callers;
  handler->GetCallerStatistics(callers);
  EXPECT_EQ(Callers(callers.callers), "10.0.0.9:81=1 10.0.0.10:70=1 10.0.0.10:80=3 ");
}

TEST_F(StatisticFixture, MissingStatisticsEndsInOneErrorRecordAndAnOrdinaryReply) {
  auto without = MakeTestCommunicator({.callStatistics = false});
  DefaultStatisticInterfaceHandler lacking(without.communicator);
  without.moduleLog->Take();
  ModuleStatistics statistics;
  statistics.received_calls = 7;  // what the host passed in stays
  lacking.GetStatistics(statistics);
  // The missing statistics object is noticed before anything is written to the reply, so the 7
  // survives.
  EXPECT_EQ(statistics.received_calls, 7);
  const auto records = without.moduleLog->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("zel exception\n", 0), 0u) << records[0];
  EXPECT_NE(records[0].find("Line = 111"), std::string::npos) << records[0];
}

TEST(StatisticCounts, ClampToTheWireRangeInsteadOfWrapping) {
  // The values sit on both sides of the 32-bit limit. A plain cast would typically turn 2147483648
  // into a negative number and 2^32 into 0; both must come out as 2147483647.
  const struct {
    int64_t count;
    int32_t wire;
  } cases[] = {
      {0, 0},
      {1, 1},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
      {int64_t{std::numeric_limits<int32_t>::max()} + 1, std::numeric_limits<int32_t>::max()},
      {int64_t{1} << 32, std::numeric_limits<int32_t>::max()},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ovra::moduleserverlib::ClampToWire(c.count), c.wire) << c.count;
  }
}

// One method name in two services: the wire's view counts them together,
// the (service, method) view apart.
TEST(StatisticCounts, SentCallsAreKeptByServiceAndMethod) {
  ovra::moduleserverlib::CallStatistics statistics;
  statistics.CountSent("WatchdogResultInterface", "Ping");
  statistics.CountSent("WatchdogInterface", "Ping");
  statistics.CountSent("WatchdogInterface", "Ping");
  // One call through the first service and two through the second add up to 3 under the shared
  // name, while the view by call below keeps them as 1 and 2.
  EXPECT_EQ(statistics.GetSentByName(), (std::map<std::string, int32_t>{{"Ping", 3}}));
  using Call = std::pair<std::string, std::string>;
  EXPECT_EQ(statistics.GetSentByCall(),
            (std::map<Call, int64_t>{{{"WatchdogInterface", "Ping"}, 2},
                                     {{"WatchdogResultInterface", "Ping"}, 1}}));
}

// Callers beyond the bound, and callers with hosts beyond kMaxHostBytes, are
// counted in the totals and per name only; each reason is logged once.
TEST_F(StatisticFixture, CallersBeyondTheBoundCountInTheTotalsOnly) {
  CallStatistics statistics(2);
  test.moduleLog->Take();
  // With a bound of 2, ports 1 and 2 are kept as callers, while ports 3 and 4 count only in the
  // total and under "Ping".
  for (int port = 1; port <= 4; ++port) statistics.CountReceived("Ping", MakeCaller("h", port));
  statistics.CountReceived("Ping", MakeCaller("h", 1));  // a kept caller is still counted
  const std::string huge(1024 * 1024, 'x');
  for (int n = 0; n < 3; ++n) statistics.CountReceived("Error", MakeCaller(huge, 5));

  // Four pings, one more from port 1 and three errors from the long host make 8.
  EXPECT_EQ(statistics.GetReceivedCalls(), 8);
  EXPECT_EQ(statistics.GetReceivedByName(),
            (std::map<std::string, int32_t>{{"Error", 3}, {"Ping", 5}}));
  EXPECT_EQ(statistics.GetReceivedByCaller(),
            (std::map<Caller, int32_t>{{MakeCaller("h", 1), 2}, {MakeCaller("h", 2), 1}}));
  // Ports 3 and 4 plus the three calls from the long host. Calls are counted, not callers, so the
  // same host adds to it each time.
  EXPECT_EQ(statistics.GetUnkeptCallerCalls(), 5);
  const auto records = test.moduleLog->Take();
  // Five calls went without a kept caller for two reasons, and each reason gives one line, in the
  // order in which it first occurred.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("the bound of 2 callers is reached"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("a caller host longer than 253 bytes is not kept"), std::string::npos)
      << records[1];
  // The host of 1 MiB must not be copied into the log at full length.
  for (const auto& record : records) EXPECT_LT(record.size(), 512u);
}

TEST_F(StatisticFixture, ClientReadsTheSameOrderThroughAThriftServer) {
  CountSome();
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  // The multiplexed processor selects the service by this name, so the client below must be given
  // the same one.
  processor->registerProcessor("StatisticInterface",
                               std::make_shared<StatisticInterfaceProcessor>(handler));
  ovra::testing::TestServer server(processor);

  ovra::testing::ServiceClient<StatisticInterfaceClient> client(server.Port(),
                                                                "StatisticInterface");
  ModuleCallerStatistics callers;
  client->GetCallerStatistics(callers);
  ModuleStatistics statistics;
  client->GetStatistics(statistics);

  EXPECT_EQ(callers.port, 9123);
  // The same list as without a server: reading the statistics over the connection adds no caller
  // of its own.
  EXPECT_EQ(Callers(callers.callers), "10.0.0.9:81=1 10.0.0.10:70=1 10.0.0.10:80=3 ");
  EXPECT_EQ(Details(statistics.sent_details), "Error=1 Ping=2 SetDashboardError=1 ");
}

}  // namespace
