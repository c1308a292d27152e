// Fake modules for the outbound call tests: a broker that answers GetInfo
// from a map and counts the questions, a reporting peer that serves the four
// reporting services and records what it receives, and a processor that can
// hang up after replying. Each is served by a TestServer on 127.0.0.1.
// All fakes are thread safe (the servers call them from their own threads).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/TProcessor.h>
#include <thrift/processor/TMultiplexedProcessor.h>

#include "BrokerModuleInterface.h"
#include "ErrorInterface.h"
#include "ProgressInterface.h"
#include "RuntimeErrorInterface.h"
#include "WatchdogResultInterface.h"
#include "moduleserverlib/outbound/brokercache.h"
#include "moduleserverlib/outbound/moduleconnection.h"
#include "support/testserver.h"
#include "support/wirehelpers.h"

namespace ovra::testing {

// A broker cache that keeps what it logs, as "LEVEL text".
class RecordingCache : public moduleserverlib::BrokerCache {
 public:
  using BrokerCache::BrokerCache;
  void Log(const std::string& text, int level) override {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(std::to_string(level) + " " + text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }

 private:
  std::mutex lock;
  std::vector<std::string> lines;
};


class FakeBroker : public BrokerModuleInterfaceIf {
 public:
  void Register(const ModuleConnectionInfo& info) override {
    std::lock_guard<std::mutex> guard(lock);
    records[info.name] = info;
  }
  void Unregister(const std::string& name) override {
    std::lock_guard<std::mutex> guard(lock);
    records.erase(name);
  }
  // The empty record for a name it does not know, as the broker does.
  void GetInfo(ModuleConnectionInfo& result, const std::string& name) override {
    std::lock_guard<std::mutex> guard(lock);
    ++getInfoCalls;
    auto found = records.find(name);
    if (found != records.end()) result = found->second;
  }
  int GetInfoCalls() {
    std::lock_guard<std::mutex> guard(lock);
    return getInfoCalls;
  }

 private:
  std::mutex lock;  // guards everything below
  std::map<std::string, ModuleConnectionInfo> records;
  int getInfoCalls = 0;
};

// One received reporting call: the method, the caller as it arrived (empty
// for Error and Ping) and the request id argument (for Error and Ping).
struct ReceivedCall {
  std::string method;
  Caller caller;
  std::string requestId;
};

// Answers every call with the RequestId "reply-" + method.
class ReportingPeer : public ProgressInterfaceIf,
                      public RuntimeErrorInterfaceIf,
                      public ErrorInterfaceIf,
                      public WatchdogResultInterfaceIf {
 public:
  void SetProjectOperationProgress(RequestId& r, const Caller& c, const ChainId&,
                                   const ProjectId&, ProjectProgressOperation::type) override {
    Reply(r, "SetProjectOperationProgress", c);
  }
  void SetProjectState(RequestId& r, const Caller& c, const ChainId&, const ProjectId&,
                       ProjectState::type) override {
    Reply(r, "SetProjectState", c);
  }
  void SetProjectMemInfo(RequestId& r, const Caller& c, const ChainId&, const ProjectId&,
                         const MemoryInfo&) override {
    Reply(r, "SetProjectMemInfo", c);
  }
  void SetDeviceOperationProgress(RequestId& r, const Caller& c, const ChainId&,
                                  const ServerId&, ServerProgressOperation::type) override {
    Reply(r, "SetDeviceOperationProgress", c);
  }
  void SetDeviceState(RequestId& r, const Caller& c, const ChainId&, const ServerId&,
                      ServerState::type) override {
    Reply(r, "SetDeviceState", c);
  }
  void SetDeviceProgressData(RequestId& r, const Caller& c, const ChainId&, const ServerId&,
                             const ProgressData&) override {
    Reply(r, "SetDeviceProgressData", c);
  }
  void SetDashboardError(RequestId& r, const Caller& c, const ChainId&, const std::string&,
                         const std::vector<ErrorDefinition>&) override {
    Reply(r, "SetDashboardError", c);
  }
  void SetProjectError(RequestId& r, const Caller& c, const ChainId&, const ProjectId&,
                       const std::vector<ErrorDefinition>&) override {
    Reply(r, "SetProjectError", c);
  }
  void SetDeviceError(RequestId& r, const Caller& c, const ChainId&, const ServerId&,
                      const std::vector<ErrorDefinition>&) override {
    Reply(r, "SetDeviceError", c);
  }
  void Error(const RequestId& request, const ChainId&, const std::vector<ErrorDefinition>&) override {
    Record({"Error", Caller(), request.id});
  }
  void Ping(const RequestId& request) override { Record({"Ping", Caller(), request.id}); }

  std::vector<ReceivedCall> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }

 private:
  void Reply(RequestId& result, const std::string& method, const Caller& caller) {
    Record({method, caller, ""});
    result.id = "reply-" + method;
  }
  void Record(const ReceivedCall& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }

  std::mutex lock;  // guards calls
  std::vector<ReceivedCall> calls;
};

// Passes every message to `inner`; while `hangUp` is set, the server closes
// the connection after the reply (a peer that drops idle connections).
class HangingUpProcessor : public apache::thrift::TProcessor {
 public:
  explicit HangingUpProcessor(std::shared_ptr<apache::thrift::TProcessor> inner)
      : inner(std::move(inner)) {}

  bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<apache::thrift::protocol::TProtocol> out,
               void* context) override {
    return inner->process(in, out, context) && !hangUp;
  }

  std::atomic<bool> hangUp{false};

 private:
  const std::shared_ptr<apache::thrift::TProcessor> inner;
};

// The four reporting services of `peer`, multiplexed under their names.
inline std::shared_ptr<apache::thrift::TMultiplexedProcessor> ReportingProcessor(
    const std::shared_ptr<ReportingPeer>& peer) {
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  processor->registerProcessor("ProgressInterface",
                               std::make_shared<ProgressInterfaceProcessor>(peer));
  processor->registerProcessor("RuntimeErrorInterface",
                               std::make_shared<RuntimeErrorInterfaceProcessor>(peer));
  processor->registerProcessor("ErrorInterface", std::make_shared<ErrorInterfaceProcessor>(peer));
  processor->registerProcessor("WatchdogResultInterface",
                               std::make_shared<WatchdogResultInterfaceProcessor>(peer));
  return processor;
}

// A fake broker served on a free port, and the broker record that reaches it.
struct BrokerFixture {
  BrokerFixture()
      : broker(std::make_shared<FakeBroker>()),
        processor(std::make_shared<HangingUpProcessor>(Multiplexed(broker))),
        server(processor),
        record(MakeInfo("Broker", "127.0.0.1", server.Port())) {
    record.interfaceName = "BrokerModuleInterface";
  }

  static std::shared_ptr<apache::thrift::TProcessor> Multiplexed(
      const std::shared_ptr<FakeBroker>& broker) {
    auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    processor->registerProcessor("BrokerModuleInterface",
                                 std::make_shared<BrokerModuleInterfaceProcessor>(broker));
    return processor;
  }

  std::shared_ptr<FakeBroker> broker;
  std::shared_ptr<HangingUpProcessor> processor;
  TestServer server;
  moduleserverlib::ModuleConnection record;
};

// A reporting peer served on a free port.
struct PeerFixture {
  PeerFixture()
      : peer(std::make_shared<ReportingPeer>()),
        processor(std::make_shared<HangingUpProcessor>(ReportingProcessor(peer))),
        server(processor) {}

  // Registers this peer at `broker` under `name`.
  void RegisterAt(FakeBroker& broker, const std::string& name,
                  NetworkMode::type mode = NetworkMode::NORMAL_) {
    broker.Register(MakeInfo(name, "127.0.0.1", server.Port(), mode));
  }

  std::shared_ptr<ReportingPeer> peer;
  std::shared_ptr<HangingUpProcessor> processor;
  TestServer server;
};

}  // namespace ovra::testing
