#include "broker/module.h"

#include <charconv>
#include <cstdint>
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

// The value of registration_ttl_ms: a whole number of milliseconds up to a
// day; 0 keeps records until they are removed.
std::chrono::milliseconds RegistrationTtl(const std::string& text) {
  constexpr uint32_t kMaxTtlMs = 86'400'000;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > kMaxTtlMs) {
    throw std::invalid_argument("registration_ttl_ms wants a whole number from 0 to " +
                                std::to_string(kMaxTtlMs) + ", not \"" + text + "\"");
  }
  return std::chrono::milliseconds(value);
}

}  // namespace

void Module::Initialize(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                        std::shared_ptr<moduleserverlib::ModuleOptions> options,
                        const std::vector<std::string>& arguments) {
  ModuleBase::Initialize(communicator, options, arguments);
  maxRecords = options->HasOption("max_records") ? MaxRecords(options->GetOption("max_records"))
                                                 : kDefaultMaxRecords;
  registrationTtl = options->HasOption("registration_ttl_ms")
                        ? RegistrationTtl(options->GetOption("registration_ttl_ms"))
                        : std::chrono::milliseconds::zero();
}

std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
Module::GetBrokerModuleInterfaceHandler() {
  return std::make_shared<BrokerModuleInterfaceHandler>(
      GetCommunicator(), std::make_shared<ModuleRegister>(maxRecords, registrationTtl));
}

}  // namespace ovra::brokermodule
