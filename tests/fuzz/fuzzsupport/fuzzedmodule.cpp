#include "fuzzsupport/fuzzedmodule.h"

#include "host/app/communicatorbuilder.h"
#include "host/server/servedstack.h"
#include "moduleserverlib/outbound/clientfactory.h"
#include "moduleserver/outbound/watchdogresultinterfaceclientbase.h"

namespace ovra::fuzzing {

namespace {

// Makes no client: a watchdog answer fails before any transport exists.
class NoClientFactory : public moduleserverlib::ClientFactory {
 public:
  std::shared_ptr<moduleserverlib::WatchdogResultInterfaceClientBase> CreateWatchdogResultClient(
      const Caller&) override {
    return nullptr;
  }
};

ModuleConnectionInfo Unreachable(const std::string& name) {
  ModuleConnectionInfo info;
  info.name = name;
  return info;
}

// The module log keeps the first Logger it is given for the process's life,
// so every FuzzedModule shares one pair of logs.
const host::HostLogs& Logs() {
  static const host::HostLogs logs = host::MakeHostLogs(7);
  return logs;
}

}  // namespace

FuzzedModule::FuzzedModule()
    : communicator(host::BuildCommunicator(Unreachable("BrokerModule"),
                                           {Unreachable("BrokerModule")}, Logs())),
      module(std::make_unique<brokermodule::Module>()) {
  communicator->SetClientFactory(std::make_shared<NoClientFactory>());
  module->Initialize(communicator, std::make_shared<moduleserverlib::ModuleOptions>(), {});
  processor = host::BuildServedHandlers(*module).processor;
}

FuzzedModule::~FuzzedModule() {
  processor.reset();
  module.reset();
  Drain();
}

void FuzzedModule::Drain() {
  Logs().writer->Take();
}

}  // namespace ovra::fuzzing
