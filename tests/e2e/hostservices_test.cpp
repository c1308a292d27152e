// The services of a real moduleserver reached by Thrift clients over TCP:
// the broker, the watchdog with its answer to a test server, the statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <thrift/processor/TMultiplexedProcessor.h>

#include "BrokerModuleInterface.h"
#include "StatisticInterface.h"
#include "WatchdogInterface.h"
#include "WatchdogResultInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/serviceclient.h"
#include "support/testserver.h"

namespace ovra::testing {
namespace {

using Broker = ServiceClient<BrokerModuleInterfaceClient>;

// Drives one running host through its Thrift clients and compares whole records, so a field lost
// on the way shows up as inequality. The fixture starts a new host for each test, which lets the
// tests count on an empty registry and zero statistics apart from the host's own entry. For the
// watchdog the roles turn round: the test runs a server of its own, and the host calls back to it
// with the request ids it handed out.
ModuleConnectionInfo Record(const std::string& name, const std::string& host, int port) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = host;
  info.port = port;
  return info;
}

// Receives watchdog answers: the request ids that arrived.
class AnswerCollector : public WatchdogResultInterfaceIf {
 public:
  // Called from the test server while the test thread may be in WaitFor, hence the lock. It is
  // released before the notification, so a woken waiter does not block on it at once.
  void Ping(const RequestId& request_id) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      ids.insert(request_id.id);
    }
    arrived.notify_all();
  }

  // The predicate is checked before sleeping, so an answer that came in before this call is found
  // too. Returns false if the id has not arrived after 20 seconds.
  bool WaitFor(const std::string& id) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, std::chrono::seconds(20), [&] { return ids.count(id) > 0; });
  }

 private:
  std::mutex lock;  // guards ids
  std::set<std::string> ids;
  std::condition_variable arrived;
};

class HostServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = StartHost();
    // The host registers its own module as part of starting; without this wait a lookup of
    // BrokerModule could come too early.
    ASSERT_TRUE(host->WaitForLog("Registered BrokerModule at ")) << host->Log();
  }

  std::unique_ptr<HostProcess> host;
};

TEST_F(HostServicesTest, RegisterLookupUnregister) {
  Broker broker(host->Port(), "BrokerModuleInterface");
  ModuleConnectionInfo found;
  // An unknown name is answered with a default record, not an exception.
  broker->GetInfo(found, "alarms");
  EXPECT_EQ(found, ModuleConnectionInfo()) << "not registered yet";

  ModuleConnectionInfo alarms = Record("alarms", "10.1.2.3", 900);
  // Record leaves the mode at its default; setting it makes the comparison below cover that field
  // too.
  alarms.mode = NetworkMode::HOSTONLY_;
  broker->Register(alarms);
  // The trailing space is deliberate: the lookup must still find the record stored as "alarms".
  broker->GetInfo(found, "alarms ");
  EXPECT_EQ(found, alarms);

  broker->GetInfo(found, "BrokerModule");
  EXPECT_EQ(found, Record("BrokerModule", "127.0.0.1", host->Port()));

  broker->Unregister("alarms");
  // found still holds the BrokerModule record, so equality with a default one shows that the
  // answer overwrote it.
  broker->GetInfo(found, "alarms");
  EXPECT_EQ(found, ModuleConnectionInfo());
  EXPECT_TRUE(host->WaitForLog("Unregistered [alarms]")) << host->Log();
}

TEST_F(HostServicesTest, ConcurrentClientsReachOneRegistry) {
  constexpr int kClients = 8;
  constexpr int kNamesEach = 25;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while the threads run. Each thread opens
    // its own connection, and the names, m0_0 to m7_24, never collide, so all 200 records must
    // survive.
    clients.emplace_back([this, c] {
      Broker broker(host->Port(), "BrokerModuleInterface");
      for (int n = 0; n < kNamesEach; ++n) {
        broker->Register(Record("m" + std::to_string(c) + "_" + std::to_string(n), "h", 1000 + n));
      }
    });
  }
  // All registrations have to be finished before the lookups start.
  for (std::thread& client : clients) client.join();
  Broker broker(host->Port(), "BrokerModuleInterface");
  for (int c = 0; c < kClients; ++c) {
    for (int n = 0; n < kNamesEach; ++n) {
      const std::string name = "m" + std::to_string(c) + "_" + std::to_string(n);
      ModuleConnectionInfo found;
      broker->GetInfo(found, name);
      EXPECT_EQ(found, Record(name, "h", 1000 + n));
    }
  }
}

TEST_F(HostServicesTest, WatchdogAnswersArriveAndAreCounted) {
  auto answers = std::make_shared<AnswerCollector>();
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  processor->registerProcessor("WatchdogResultInterface",
                               std::make_shared<WatchdogResultInterfaceProcessor>(answers));
  // The server must be up before the first Ping, since its port goes into the caller the host
  // answers to.
  TestServer answerServer(processor);
  Caller caller;
  caller.host = "127.0.0.1";
  caller.port = answerServer.Port();

  ServiceClient<WatchdogInterfaceClient> watchdog(host->Port(), "WatchdogInterface");
  RequestId first, second;
  watchdog->Ping(first, caller);
  watchdog->Ping(second, caller);
  EXPECT_FALSE(first.id.empty());
  EXPECT_NE(first.id, second.id);
  EXPECT_TRUE(answers->WaitFor(first.id)) << host->Log();
  EXPECT_TRUE(answers->WaitFor(second.id)) << host->Log();

  ServiceClient<StatisticInterfaceClient> statistics(host->Port(), "StatisticInterface");
  ModuleStatistics counts;
  // The answers are counted as sent after their calls returned.
  Eventually([&] {
    // The result of Eventually is not checked: if the count never reaches 2, the expectations
    // below report the actual numbers.
    statistics->GetStatistics(counts);
    return counts.sent_calls == 2;
  });
  EXPECT_EQ(counts.received_calls, 2);
  EXPECT_EQ(counts.sent_calls, 2);
  // Ping is the only entry, so the statistics calls made while polling are not counted themselves.
  ASSERT_EQ(counts.received_details.size(), 1u);
  EXPECT_EQ(counts.received_details[0].name, "Ping");
  EXPECT_EQ(counts.received_details[0].count, 2);
  ASSERT_EQ(counts.sent_details.size(), 1u);
  EXPECT_EQ(counts.sent_details[0].name, "Ping");
  EXPECT_EQ(counts.sent_details[0].count, 2);

  ModuleCallerStatistics callers;
  statistics->GetCallerStatistics(callers);
  EXPECT_EQ(callers.port, host->Port());
  // Both pings named the same caller, so they share one entry with a count of 2.
  ASSERT_EQ(callers.callers.size(), 1u);
  EXPECT_EQ(callers.callers[0].caller, caller);
  EXPECT_EQ(callers.callers[0].count, 2);
}

TEST_F(HostServicesTest, AnUnreachableCallerLeavesTheHostServing) {
  Caller nobody;
  nobody.host = "127.0.0.1";
  nobody.port = FreePort();
  ServiceClient<WatchdogInterfaceClient> watchdog(host->Port(), "WatchdogInterface");
  RequestId id;
  watchdog->Ping(id, nobody);
  // The id is returned to the client even though no answer can be delivered to the caller's port.
  EXPECT_FALSE(id.id.empty());
  Broker broker(host->Port(), "BrokerModuleInterface");
  ModuleConnectionInfo found;
  broker->GetInfo(found, "BrokerModule");
  EXPECT_EQ(found.port, host->Port());
  EXPECT_TRUE(host->GetProcess().Running());
}

}  // namespace
}  // namespace ovra::testing
