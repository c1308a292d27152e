#include "broker/module.h"

#include <charconv>
#include <stdexcept>

#include "broker/moduleregister.h"

namespace ovra::brokermodule {

namespace {

// The value of max_records: a whole number of at least 1.
size_t MaxRecords(const std::string& text) {
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) {
    throw std::invalid_argument("max_records wants a whole number of at least 1, not \"" +
                                text + "\"");
  }
  return value;
}

}  // namespace

void Module::Initialize(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                        std::shared_ptr<moduleserverlib::ModuleOptions> options,
                        const std::vector<std::string>& arguments) {
  ModuleBase::Initialize(communicator, options, arguments);
  maxRecords = options->HasOption("max_records") ? MaxRecords(options->GetOption("max_records"))
                                                 : kDefaultMaxRecords;
}

std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
Module::GetBrokerModuleInterfaceHandler() {
  return std::make_shared<BrokerModuleInterfaceHandler>(
      GetCommunicator(), std::make_shared<ModuleRegister>(maxRecords));
}

}  // namespace ovra::brokermodule
