// Fakes for the watchdog and failure-reporting tests, each served by a
// TestServer on 127.0.0.1: a module serving a support/reportpeer.h peer
// without watchdog answers, a WatchdogResultInterface peer
// that can hold its replies, the test host's ClientFactory, and a fixture
// with a fake broker and a communicator wired to it. All fakes are thread
// safe: the servers and the watchdog workers call them on their own threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/processor/TMultiplexedProcessor.h>

#include "ErrorInterface.h"
#include "WatchdogResultInterface.h"
#include "moduleserver/outbound/brokercache.h"
#include "moduleserverlib/outbound/clientfactory.h"
#include "moduleserver/outbound/watchdogresultinterfaceclientbase.h"
#include "moduleserver/wire/records.h"
#include "outbound/fakepeers.h"
#include "support/reportpeer.h"
#include "support/testcommunicator.h"

namespace ovra::testing {

inline constexpr auto kWaitLimit = std::chrono::seconds(30);

// Waits, at most kWaitLimit, until `done` holds under `lock`.
class Waitable {
 protected:
  template <class Done>
  bool WaitUntil(Done done) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, kWaitLimit, done);
  }
  template <class Work>
  void Update(Work work) {
    {
      std::lock_guard<std::mutex> guard(lock);
      work();
    }
    changed.notify_all();
  }

  std::mutex lock;
  std::condition_variable changed;
};

// A module that serves the reporting services of a ReportPeer (and no
// WatchdogResultInterface, so a watchdog answer to it fails).
struct ReportingModule {
  ReportingModule()
      : peer(std::make_shared<ReportPeer>()), server(Processor(peer)) {}

  static std::shared_ptr<apache::thrift::TProcessor> Processor(
      const std::shared_ptr<ReportPeer>& peer) {
    return ReportingProcessor(peer, /*answersWatchdog=*/false);
  }

  Caller AsCaller() const { return moduleserverlib::MakeCaller("127.0.0.1", server.Port()); }

  std::shared_ptr<ReportPeer> peer;
  TestServer server;
};

// Receives watchdog answers; while held, each answer waits in the peer until
// Release (or the wait limit). Counts how many it holds at once. Takes the
// error reports of answers that timed out, too.
class WatchdogResultPeer : public WatchdogResultInterfaceIf,
                           public ErrorInterfaceIf,
                           public Waitable {
 public:
  explicit WatchdogResultPeer(bool held = false) : held(held) {}

  void Ping(const RequestId& request) override {
    Update([&] { maxHolding = std::max(maxHolding, ++holding); });
    WaitUntil([&] { return !held; });
    Update([&] {
      --holding;
      received.push_back(request.id);
    });
  }

  void Error(const RequestId&, const ChainId&, const std::vector<ErrorDefinition>&) override {}

  void Release() {
    Update([&] { held = false; });
  }
  bool WaitHolding(int count) {
    return WaitUntil([&] { return holding >= count; });
  }
  // Until no answer is held any more (after Release).
  bool WaitIdle() {
    return WaitUntil([&] { return holding == 0; });
  }
  bool WaitReceived(const std::string& id) {
    return WaitUntil([&] { return std::count(received.begin(), received.end(), id) > 0; });
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> guard(lock);
    return received;
  }
  // Answers held now, and the most held at once.
  int Holding() {
    std::lock_guard<std::mutex> guard(lock);
    return holding;
  }
  int MaxHolding() {
    std::lock_guard<std::mutex> guard(lock);
    return maxHolding;
  }

 private:
  bool held;                           // guarded by lock
  int holding = 0;                     // guarded by lock
  int maxHolding = 0;                  // guarded by lock
  std::vector<std::string> received;   // guarded by lock
};

// On 127.0.0.1 or another loopback address `host`.
struct WatchdogResultModule {
  explicit WatchdogResultModule(bool held = false, std::string host = "127.0.0.1")
      : host(std::move(host)),
        peer(std::make_shared<WatchdogResultPeer>(held)),
        server(Processor(peer), this->host) {}

  ~WatchdogResultModule() { peer->Release(); }

  static std::shared_ptr<apache::thrift::TProcessor> Processor(
      const std::shared_ptr<WatchdogResultPeer>& peer) {
    auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    processor->registerProcessor("WatchdogResultInterface",
                                 std::make_shared<WatchdogResultInterfaceProcessor>(peer));
    processor->registerProcessor("ErrorInterface", std::make_shared<ErrorInterfaceProcessor>(peer));
    return processor;
  }

  Caller AsCaller() const { return moduleserverlib::MakeCaller(host, server.Port()); }

  const std::string host;
  std::shared_ptr<WatchdogResultPeer> peer;
  TestServer server;
};

// The test host's factory: a WatchdogResultInterfaceClientBase whose target
// is the caller's address, with the communicator's objects.
class TestClientFactory : public moduleserverlib::ClientFactory {
 public:
  TestClientFactory(moduleserverlib::ModuleConnection broker,
                    std::shared_ptr<moduleserverlib::Logger> callLog,
                    std::shared_ptr<moduleserverlib::CallStatistics> statistics,
                    std::shared_ptr<moduleserverlib::BrokerCache> cache)
      : broker(std::move(broker)),
        callLog(std::move(callLog)),
        statistics(std::move(statistics)),
        cache(std::move(cache)) {}

  std::shared_ptr<moduleserverlib::WatchdogResultInterfaceClientBase> CreateWatchdogResultClient(
      const Caller& caller) override {
    return std::make_shared<moduleserverlib::WatchdogResultInterfaceClientBase>(
        broker, moduleserverlib::ModuleConnection(MakeInfo("", caller.host, caller.port)),
        callLog, statistics, cache);
  }

 private:
  const moduleserverlib::ModuleConnection broker;
  const std::shared_ptr<moduleserverlib::Logger> callLog;
  const std::shared_ptr<moduleserverlib::CallStatistics> statistics;
  const std::shared_ptr<moduleserverlib::BrokerCache> cache;
};

// A fake broker and a communicator that reaches it, with a broker cache and
// the test client factory.
struct ReportingHost {
  ReportingHost() : test(MakeTestCommunicator()) {
    auto cache = std::make_shared<moduleserverlib::BrokerCache>();
    test.communicator->SetBrokerConnection(broker.record);
    test.communicator->SetBrokerCache(cache);
    test.communicator->SetClientFactory(std::make_shared<TestClientFactory>(
        broker.record, test.callLog->GetLogger(), test.statistics, cache));
  }

  BrokerFixture broker;
  TestCommunicator test;
};

}  // namespace ovra::testing
