#include "broker/module.h"

#include "broker/brokeradmininterfacehandler.h"
#include "broker/options.h"

namespace ovra::brokermodule {

void Module::Initialize(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                        std::shared_ptr<moduleserverlib::ModuleOptions> options,
                        const std::vector<std::string>& arguments) {
  ModuleBase::Initialize(communicator, options, arguments);
  RegistryShape shape;
  shape.maxRecords = options->HasOption("max_records")
                         ? MaxRecordsOption(options->GetOption("max_records"))
                         : kDefaultMaxRecords;
  if (options->HasOption("registration_ttl_ms")) {
    shape.ttl = RegistrationTtlOption(options->GetOption("registration_ttl_ms"));
  }
  if (options->HasOption("watch_history")) {
    shape.feed.history = WatchHistoryOption(options->GetOption("watch_history"));
  }
  if (options->HasOption("max_watchers")) {
    shape.feed.maxWatchers = MaxWatchersOption(options->GetOption("max_watchers"));
  }
  backend = MakeRegistryBackend(*options, shape);
}

moduleserverlib::OptionTable Module::GetOptionDescriptions() const { return BrokerOptions(); }

std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
Module::GetBrokerModuleInterfaceHandler() {
  if (!backend) {
    RegistryShape shape;
    shape.maxRecords = kDefaultMaxRecords;
    backend = MakeRegistryBackend(moduleserverlib::ModuleOptions(), shape);
  }
  auto handler = std::make_shared<BrokerModuleInterfaceHandler>(
      GetCommunicator(), backend->Make(GetCommunicator().get()));
  lastBroker = handler;
  return handler;
}

std::shared_ptr<moduleserverlib::BrokerAdminInterfaceHandlerBase>
Module::GetBrokerAdminInterfaceHandler() {
  std::shared_ptr<const BrokerModuleInterfaceHandler> broker = lastBroker.lock();
  if (!broker) return nullptr;
  return std::make_shared<BrokerAdminInterfaceHandler>(GetCommunicator(), std::move(broker));
}

}  // namespace ovra::brokermodule
