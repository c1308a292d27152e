// The limit of the wire stack: a server built on the framework's served
// wire stack like the host's (threaded server, multiplexed processor,
// buffered transport, binary protocol, default limits) whose
// BrokerModuleInterface.GetInfo answers one fixed record without lock or log. It also serves ProgressInterface with a fixed answer,
// as the target of the outbound benchmark.
//
//   bench_referenceserver --listen 127.0.0.1:PORT
// Runs until killed.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <thrift/processor/TMultiplexedProcessor.h>

#include "BrokerModuleInterface.h"
#include "ProgressInterface.h"
#include "moduleserver/transport/wirestack.h"

namespace {

using namespace apache::thrift;

class FixedBroker : public BrokerModuleInterfaceIf {
 public:
  FixedBroker() {
    record.name = "module-000000";
    record.host = "10.0.0.1";
    record.port = 9000;
  }
  void Register(const ModuleConnectionInfo&) override {}
  void Unregister(const std::string&) override {}
  void GetInfo(ModuleConnectionInfo& result, const std::string&) override { result = record; }

 private:
  ModuleConnectionInfo record;
};

class FixedProgress : public ProgressInterfaceIf {
 public:
  FixedProgress() { answer.id = "00000000-0000-4000-8000-000000000000"; }
  void SetProjectOperationProgress(RequestId& r, const Caller&, const ChainId&, const ProjectId&,
                                   ProjectProgressOperation::type) override { r = answer; }
  void SetProjectState(RequestId& r, const Caller&, const ChainId&, const ProjectId&,
                       ProjectState::type) override { r = answer; }
  void SetProjectMemInfo(RequestId& r, const Caller&, const ChainId&, const ProjectId&,
                         const MemoryInfo&) override { r = answer; }
  void SetDeviceOperationProgress(RequestId& r, const Caller&, const ChainId&, const ServerId&,
                                  ServerProgressOperation::type) override { r = answer; }
  void SetDeviceState(RequestId& r, const Caller&, const ChainId&, const ServerId&,
                      ServerState::type) override { r = answer; }
  void SetDeviceProgressData(RequestId& r, const Caller&, const ChainId&, const ServerId&,
                             const ProgressData&) override { r = answer; }

 private:
  RequestId answer;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9090";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--listen") listen = argv[i + 1];
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "usage: bench_referenceserver --listen HOST:PORT\n";
    return 2;
  }
  auto processor = std::make_shared<TMultiplexedProcessor>();
  processor->registerProcessor(
      "BrokerModuleInterface",
      std::make_shared<BrokerModuleInterfaceProcessor>(std::make_shared<FixedBroker>()));
  processor->registerProcessor(
      "ProgressInterface",
      std::make_shared<ProgressInterfaceProcessor>(std::make_shared<FixedProgress>()));
  ovra::moduleserverlib::ServerWire wire;
  wire.host = listen.substr(0, colon);
  wire.port = std::atoi(listen.c_str() + colon + 1);
  ovra::moduleserverlib::MakeThreadedServer(processor, ovra::moduleserverlib::MakeServedWire(wire))
      ->serve();
  return 0;
}
