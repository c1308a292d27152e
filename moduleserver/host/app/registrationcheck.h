// What the RegistrationKeeper does with the record the broker holds for its
// module's name: keep it (or renew it, for a keeper told to), register again
// when it is missing, or leave it to the other host that holds the name.
// Pure functions; any thread.
#pragma once

#include <string>

#include "moduleserver_types.h"

namespace ovra::host {

enum class RegistrationStep {
  kKeep,      // the broker holds our record
  kRenew,     // the broker holds our record, and the keeper renews it at every check
  kRegister,  // the broker holds no record of the name (it answers a default one)
  kLeave,     // another record holds the name; overwriting it would make the two flap
};

// `found` is the broker's answer to GetInfo(own.name); `own` is trimmed as
// the broker trims what it stores; `renew` makes kRenew of kKeep.
RegistrationStep DecideRegistrationStep(const ModuleConnectionInfo& found,
                                        const ModuleConnectionInfo& own, bool renew = false);

// Name, host, port and mode are equal.
bool SameRecord(const ModuleConnectionInfo& a, const ModuleConnectionInfo& b);

// "NAME at HOST:PORT", the name and host escaped for a log line.
std::string DescribeRecord(const ModuleConnectionInfo& info);

}  // namespace ovra::host
