// BrokerModuleInterfaceHandler: the broker service. It trims and checks what
// callers send, keeps the records in its own ModuleRegister and logs what it
// does; bad requests are logged as "(call ignored)" warnings, never answered
// with an error. Names beyond kMaxModuleNameBytes and hosts beyond
// kMaxHostBytes (after trimming) are bad requests too. The register holds at
// most `maxRecords` names: a new name beyond them is ignored, warned about the
// first time, and counted. Thread safe: calls work on their own copies and
// the register guards the records. Each handler owns its register; handlers
// never share records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "broker/moduleregister.h"
#include "moduleserverlib/handlers/brokermoduleinterfacehandlerbase.h"

namespace ovra::brokermodule {

class BrokerModuleInterfaceHandler : public moduleserverlib::BrokerModuleInterfaceHandlerBase {
 public:
  // The number of names a handler holds unless told otherwise.
  static constexpr size_t kDefaultMaxRecords = 1'000'000;

  explicit BrokerModuleInterfaceHandler(
      std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
      size_t maxRecords = kDefaultMaxRecords);

  void HandleRegister(const ModuleConnectionInfo& info) override;
  void HandleUnregister(const std::string& module_name) override;
  void HandleGetInfo(ModuleConnectionInfo& result, const std::string& module_name) override;

  // Registrations of new names ignored because the register was full.
  uint64_t RefusedRegistrations() const { return refused.load(std::memory_order_relaxed); }

 private:
  // Trims name and host in place and logs a warning for each of a blank or
  // too long name, a blank or too long host and a port of zero or less; true
  // when none applies.
  bool CheckRegistration(ModuleConnectionInfo& info);

  const size_t maxRecords;
  const std::shared_ptr<ModuleRegister> moduleRegister;
  std::atomic<uint64_t> refused{0};
};

}  // namespace ovra::brokermodule
