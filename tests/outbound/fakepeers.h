// Fake modules for the outbound call tests: a broker that answers GetInfo
// from a map and counts the questions, a processor that can hang up after
// replying, and fixtures serving them and a support/reportpeer.h peer. Each
// is served by a TestServer on 127.0.0.1.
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
#include "moduleserver/outbound/brokercache.h"
#include "moduleserver/outbound/moduleconnection.h"
#include "support/reportpeer.h"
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
      : peer(std::make_shared<ReportPeer>()),
        processor(std::make_shared<HangingUpProcessor>(ReportingProcessor(peer))),
        server(processor) {}

  // Registers this peer at `broker` under `name`.
  void RegisterAt(FakeBroker& broker, const std::string& name,
                  NetworkMode::type mode = NetworkMode::NORMAL_) {
    broker.Register(MakeInfo(name, "127.0.0.1", server.Port(), mode));
  }

  std::shared_ptr<ReportPeer> peer;
  std::shared_ptr<HangingUpProcessor> processor;
  TestServer server;
};

}  // namespace ovra::testing
