// Module: the broker module object. Besides the default handlers it serves
// BrokerModuleInterface. It makes the Registry of each broker handler, an
// in-memory ModuleRegister, and hands it over: every handler gets a new,
// empty one. The module option max_records (a whole number of at least 1;
// default 1,000,000) bounds the names a registry holds; registration_ttl_ms
// (milliseconds, 0 to 86,400,000; default 0: never) expires a record not
// registered again within that time. Driven by the host on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "broker/brokermoduleinterfacehandler.h"

#include "moduleserverlib/modulebase.h"

namespace ovra::brokermodule {

class Module : public moduleserverlib::ModuleBase {
 public:
  // The number of names the registry holds unless max_records says otherwise.
  static constexpr size_t kDefaultMaxRecords = 1'000'000;

  // As ModuleBase, then reads max_records and registration_ttl_ms (the
  // defaults until then); a bad value throws std::invalid_argument.
  void Initialize(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                  std::shared_ptr<moduleserverlib::ModuleOptions> options,
                  const std::vector<std::string>& arguments) override;

  // A new handler on every call, bound to the current communicator, with a
  // new, empty registry; the module keeps no reference to either.
  std::shared_ptr<moduleserverlib::BrokerModuleInterfaceHandlerBase>
  GetBrokerModuleInterfaceHandler() override;

 private:
  size_t maxRecords = kDefaultMaxRecords;
  std::chrono::milliseconds registrationTtl = std::chrono::milliseconds::zero();
};

}  // namespace ovra::brokermodule
