// Fakes for the watchdog and failure-reporting tests, each served by a
// TestServer on 127.0.0.1: a module that records every report it receives
// (runtime errors, progress, errors) in full, a WatchdogResultInterface peer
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
#include "ProgressInterface.h"
#include "RuntimeErrorInterface.h"
#include "WatchdogResultInterface.h"
#include "moduleserverlib/outbound/brokercache.h"
#include "moduleserverlib/outbound/clientfactory.h"
#include "moduleserverlib/outbound/watchdogresultinterfaceclientbase.h"
#include "moduleserverlib/wire/records.h"
#include "outbound/fakepeers.h"
#include "support/testcommunicator.h"

namespace ovra::testing {

inline constexpr auto kWaitLimit = std::chrono::seconds(30);

// One report as it arrived. `subject` is the dashboard id text, the project
// id or the server id; `operation` the progress operation (-1 for others).
struct Report {
  std::string method;
  Caller caller;
  std::string subject;
  std::string requestId;
  std::vector<ErrorDefinition> errors;
  int operation = -1;
};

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

class RecordingReportPeer : public RuntimeErrorInterfaceIf,
                            public ProgressInterfaceIf,
                            public ErrorInterfaceIf,
                            public Waitable {
 public:
  void SetDashboardError(RequestId& r, const Caller& c, const ChainId&, const std::string& id,
                         const std::vector<ErrorDefinition>& errors) override {
    Add({"SetDashboardError", c, id, "", errors}, r);
  }
  void SetProjectError(RequestId& r, const Caller& c, const ChainId&, const ProjectId& project,
                       const std::vector<ErrorDefinition>& errors) override {
    Add({"SetProjectError", c, project.id, "", errors}, r);
  }
  void SetDeviceError(RequestId& r, const Caller& c, const ChainId&, const ServerId& server,
                      const std::vector<ErrorDefinition>& errors) override {
    Add({"SetDeviceError", c, server.id, "", errors}, r);
  }
  void SetProjectOperationProgress(RequestId& r, const Caller& c, const ChainId&,
                                   const ProjectId& project,
                                   ProjectProgressOperation::type operation) override {
    Add({"SetProjectOperationProgress", c, project.id, "", {}, operation}, r);
  }
  void SetDeviceOperationProgress(RequestId& r, const Caller& c, const ChainId&,
                                  const ServerId& server,
                                  ServerProgressOperation::type operation) override {
    Add({"SetDeviceOperationProgress", c, server.id, "", {}, operation}, r);
  }
  void SetProjectState(RequestId&, const Caller&, const ChainId&, const ProjectId&,
                       ProjectState::type) override {}
  void SetProjectMemInfo(RequestId&, const Caller&, const ChainId&, const ProjectId&,
                         const MemoryInfo&) override {}
  void SetDeviceState(RequestId&, const Caller&, const ChainId&, const ServerId&,
                      ServerState::type) override {}
  void SetDeviceProgressData(RequestId&, const Caller&, const ChainId&, const ServerId&,
                             const ProgressData&) override {}
  void Error(const RequestId& request, const ChainId&,
             const std::vector<ErrorDefinition>& errors) override {
    RequestId ignored;
    Add({"Error", Caller(), "", request.id, errors}, ignored);
  }

  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> guard(lock);
    return reports;
  }
  bool WaitReports(size_t count) {
    return WaitUntil([&] { return reports.size() >= count; });
  }

 private:
  void Add(Report report, RequestId& result) {
    Update([&] { reports.push_back(std::move(report)); });
    result.id = "reply";
  }

  std::vector<Report> reports;  // guarded by lock
};

// A module that serves the reporting services of a RecordingReportPeer (and
// no WatchdogResultInterface, so a watchdog answer to it fails).
struct ReportingModule {
  ReportingModule() : peer(std::make_shared<RecordingReportPeer>()), server(Processor(peer)) {}

  static std::shared_ptr<apache::thrift::TProcessor> Processor(
      const std::shared_ptr<RecordingReportPeer>& peer) {
    auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    processor->registerProcessor("RuntimeErrorInterface",
                                 std::make_shared<RuntimeErrorInterfaceProcessor>(peer));
    processor->registerProcessor("ProgressInterface",
                                 std::make_shared<ProgressInterfaceProcessor>(peer));
    processor->registerProcessor("ErrorInterface",
                                 std::make_shared<ErrorInterfaceProcessor>(peer));
    return processor;
  }

  Caller AsCaller() const { return moduleserverlib::MakeCaller("127.0.0.1", server.Port()); }

  std::shared_ptr<RecordingReportPeer> peer;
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
    Update([&] { ++holding; });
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

 private:
  bool held;                           // guarded by lock
  int holding = 0;                     // guarded by lock
  std::vector<std::string> received;   // guarded by lock
};

struct WatchdogResultModule {
  explicit WatchdogResultModule(bool held = false)
      : peer(std::make_shared<WatchdogResultPeer>(held)), server(Processor(peer)) {}

  ~WatchdogResultModule() { peer->Release(); }

  static std::shared_ptr<apache::thrift::TProcessor> Processor(
      const std::shared_ptr<WatchdogResultPeer>& peer) {
    auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    processor->registerProcessor("WatchdogResultInterface",
                                 std::make_shared<WatchdogResultInterfaceProcessor>(peer));
    processor->registerProcessor("ErrorInterface", std::make_shared<ErrorInterfaceProcessor>(peer));
    return processor;
  }

  Caller AsCaller() const { return moduleserverlib::MakeCaller("127.0.0.1", server.Port()); }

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
