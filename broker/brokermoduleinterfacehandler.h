// BrokerModuleInterfaceHandler: the broker service. It trims and checks what
// callers send, keeps the records in the Registry it is handed and logs what
// it does; bad requests are logged as "(call ignored)" warnings, never
// answered with an error. Names beyond kMaxModuleNameBytes and hosts beyond
// kMaxHostBytes (after trimming) are bad requests too. A new name beyond the
// registry's MaxRecords() is ignored, warned about the first time, and
// counted. A RegistryError is logged at ERROR_ and counted, and the caller
// gets the ordinary reply (GetInfo the default record). Under mutual TLS
// (the communicator names the caller's certificate) Register and Unregister
// of a name are carried out only for a certificate that names it (CN or DNS
// name) or an administrator's; others are ignored, warned about and counted.
// GetInfo is open to every caller; a handler without a communicator (made
// before its module was initialised) serves as without TLS. A Register that
// takes a name from another address is logged at WARNING_ ("Replaced
// [NAME:HOST:PORT] by [NAME:HOST:PORT]"). What the registry expires is logged:
// "Expired [NAME:HOST:PORT]" at INFORMATION_, a pause of expiry at WARNING_
// and its end at INFORMATION_. Thread safe: calls work on their own copies
// and the registry guards the records. The handler listens to its registry's
// expiry from construction until destruction and may share ownership of the
// registry with others. The warnings of ignored calls are throttled per
// reason (LogThrottle), as a peer can repeat them at will; so are the
// "Replaced" warnings and the failures of the registry, per call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "broker/registry.h"
#include "moduleserver/diagnostics/logthrottle.h"
#include "moduleserver/handlers/brokermoduleinterfacehandlerbase.h"

namespace ovra::brokermodule {

class BrokerModuleInterfaceHandler : public moduleserverlib::BrokerModuleInterfaceHandlerBase,
                                     private ExpiryListener {
 public:
  // `registry` must not be empty (else std::invalid_argument). `clock`
  // times the throttles of the warnings.
  BrokerModuleInterfaceHandler(
      std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
      std::shared_ptr<Registry> registry,
      const moduleserverlib::Clock& clock = moduleserverlib::Clock::Steady());
  ~BrokerModuleInterfaceHandler() override;  // stops listening to the registry
  BrokerModuleInterfaceHandler(const BrokerModuleInterfaceHandler&) = delete;
  BrokerModuleInterfaceHandler& operator=(const BrokerModuleInterfaceHandler&) = delete;

  void HandleRegister(const ModuleConnectionInfo& info) override;
  void HandleUnregister(const std::string& module_name) override;
  void HandleGetInfo(ModuleConnectionInfo& result, const std::string& module_name) override;

  // Registrations of new names ignored because the register was full.
  uint64_t RefusedRegistrations() const { return refused.load(std::memory_order_relaxed); }

  // Register and Unregister calls ignored because the caller's certificate
  // does not name the module.
  uint64_t RefusedChanges() const { return refusedChanges.load(std::memory_order_relaxed); }

  // Calls whose registry operation failed with a RegistryError.
  uint64_t RegistryFailures() const { return failures.load(std::memory_order_relaxed); }

  // The registry this handler keeps its records in, for read-only views.
  const std::shared_ptr<Registry>& GetRegistry() const { return registry; }

 private:
  // Trims name and host in place and logs a warning for each of a blank or
  // too long name, a blank or too long host and a port of zero or less; true
  // when none applies.
  bool CheckRegistration(ModuleConnectionInfo& info);

  // True when the caller may `operation` (Register, Unregister) the record of
  // `name`; else logs a warning naming the certificate and counts it.
  bool MayChange(const char* operation, const std::string& name);

  // Counts a new name refused by a full registry; logs the first one.
  void RegistryFull(const std::string& name);

  // Logs at ERROR_ that the registry failed `operation` for `name` (as
  // `reason` lets it), and counts it.
  void RegistryFailed(moduleserverlib::LogThrottle& reason, const char* operation,
                      const std::string& name, const RegistryError& error);

  // Logs the line `text()` (of an ignored call, a name taken from another
  // address, a failure of the registry) when `reason` gives it one.
  template <class Text>
  void Warn(moduleserverlib::LogThrottle& reason, Text&& text,
            Severity::type severity = Severity::WARNING_);

  // ExpiryListener, on the registry's thread.
  void Expired(const ModuleConnectionInfo& record) override;
  void ExpiryPaused(size_t due, size_t held) override;
  void ExpiryResumed(size_t due, size_t held) override;

  const std::shared_ptr<Registry> registry;
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> refusedChanges{0};

  // One throttle per reason of an ignored call, one for names taken from
  // another address, and one per call whose registry operation failed (a
  // peer may repeat those calls at will while the backend is down).
  moduleserverlib::LogThrottle emptyName;
  moduleserverlib::LogThrottle longName;
  moduleserverlib::LogThrottle emptyHost;
  moduleserverlib::LogThrottle longHost;
  moduleserverlib::LogThrottle badPort;
  moduleserverlib::LogThrottle emptyUnregisterName;
  moduleserverlib::LogThrottle emptyLookupName;
  moduleserverlib::LogThrottle refusedRegister;
  moduleserverlib::LogThrottle refusedUnregister;
  moduleserverlib::LogThrottle replaced;
  moduleserverlib::LogThrottle failedRegister;
  moduleserverlib::LogThrottle failedUnregister;
  moduleserverlib::LogThrottle failedLookup;
};

}  // namespace ovra::brokermodule
