#include "host/app/registrationcheck.h"

#include "moduleserver/diagnostics/logescape.h"

namespace ovra::host {

RegistrationStep DecideRegistrationStep(const ModuleConnectionInfo& found,
                                        const ModuleConnectionInfo& own, bool renew) {
  // The broker answers a default record, empty name included, for a name it
  // does not hold; it never stores a blank name.
  if (found.name.empty()) return RegistrationStep::kRegister;
  if (!SameRecord(found, own)) return RegistrationStep::kLeave;
  return renew ? RegistrationStep::kRenew : RegistrationStep::kKeep;
}

bool SameRecord(const ModuleConnectionInfo& a, const ModuleConnectionInfo& b) {
  return a.name == b.name && a.host == b.host && a.port == b.port && a.mode == b.mode;
}

std::string DescribeRecord(const ModuleConnectionInfo& info) {
  using moduleserverlib::EscapeForLog;
  return EscapeForLog(info.name) + " at " + EscapeForLog(info.host) + ":" +
         std::to_string(info.port);
}

}  // namespace ovra::host
