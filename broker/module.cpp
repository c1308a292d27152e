#include "broker/module.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "broker/brokeradmininterfacehandler.h"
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

// The value of the option `name`: a whole number of milliseconds from 0 to
// `most`.
std::chrono::milliseconds Milliseconds(const char* name, const std::string& text, uint32_t most) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > most) {
    throw std::invalid_argument(std::string(name) + " wants a whole number from 0 to " +
                                std::to_string(most) + ", not \"" + text + "\"");
  }
  return std::chrono::milliseconds(value);
}

// registration_ttl_ms: up to a day; 0 keeps records until they are removed.
constexpr uint32_t kMaxTtlMs = 86'400'000;
// etcd_write_wait_ms, etcd_start_wait_ms, etcd_compact_interval_ms and
// etcd_stop_wait_ms: up to ten minutes.
constexpr uint32_t kMaxEtcdWaitMs = 600'000;

// True when `text` is a port number from 1 to 65535.
bool IsPort(const std::string& text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

// The value of etcd_endpoints: HOST:PORT[,HOST:PORT...].
std::vector<std::string> EtcdEndpoints(const std::string& text) {
  std::vector<std::string> endpoints;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    const std::string endpoint = text.substr(start, comma - start);
    const size_t colon = endpoint.rfind(':');
    if (colon == 0 || colon == std::string::npos || !IsPort(endpoint.substr(colon + 1))) {
      throw std::invalid_argument("etcd_endpoints wants HOST:PORT[,HOST:PORT...], not \"" + text +
                                  "\"");
    }
    endpoints.push_back(endpoint);
    if (comma == std::string::npos) return endpoints;
    start = comma + 1;
  }
}

}  // namespace

void Module::Initialize(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                        std::shared_ptr<moduleserverlib::ModuleOptions> options,
                        const std::vector<std::string>& arguments) {
  ModuleBase::Initialize(communicator, options, arguments);
  maxRecords = options->HasOption("max_records") ? MaxRecords(options->GetOption("max_records"))
                                                 : kDefaultMaxRecords;
  registrationTtl = options->HasOption("registration_ttl_ms")
                        ? Milliseconds("registration_ttl_ms",
                                       options->GetOption("registration_ttl_ms"), kMaxTtlMs)
                        : std::chrono::milliseconds::zero();
  const std::string backend =
      options->HasOption("registry") ? options->GetOption("registry") : "memory";
  if (backend != "memory" && backend != "etcd") {
    throw std::invalid_argument("registry wants memory or etcd, not \"" + backend + "\"");
  }
  if (backend == "memory") return;
  EtcdSettings settings;
  settings.maxRecords = maxRecords;
  settings.ttl = registrationTtl;
  if (options->HasOption("etcd_endpoints")) {
    settings.endpoints = EtcdEndpoints(options->GetOption("etcd_endpoints"));
  }
  if (options->HasOption("etcd_prefix")) settings.prefix = options->GetOption("etcd_prefix");
  for (const auto& [name, wait] : {std::pair{"etcd_write_wait_ms", &settings.writeWait},
                                   std::pair{"etcd_start_wait_ms", &settings.startWait},
                                   std::pair{"etcd_compact_interval_ms", &settings.compactInterval},
                                   std::pair{"etcd_stop_wait_ms", &settings.stopWait}}) {
    if (options->HasOption(name)) *wait = Milliseconds(name, options->GetOption(name), kMaxEtcdWaitMs);
  }
  if (settings.prefix.empty()) throw std::invalid_argument("etcd_prefix wants a non-empty prefix");
  etcdSettings = std::move(settings);
}

std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
Module::GetBrokerModuleInterfaceHandler() {
  std::shared_ptr<BrokerModuleInterfaceHandler> handler;
  if (!etcdSettings) {
    handler = std::make_shared<BrokerModuleInterfaceHandler>(
        GetCommunicator(), std::make_shared<ModuleRegister>(maxRecords, registrationTtl));
  } else {
    if (!etcdRegistry) {
      EtcdSettings settings = *etcdSettings;
      settings.own = GetCommunicator()->GetOwnConnection().info;
      etcdRegistry = std::make_shared<EtcdRegistry>(settings, GetCommunicator()->GetLogger());
    }
    handler = std::make_shared<BrokerModuleInterfaceHandler>(GetCommunicator(), etcdRegistry);
  }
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
