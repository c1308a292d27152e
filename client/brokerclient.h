// Calls on the broker's BrokerModuleInterface over a fresh connection each
// (TSocket with time-outs, buffered transport, binary protocol, multiplexed
// protocol). Throws the Thrift library's exceptions. Stateless; any thread.
#pragma once

#include <string>

#include "client/address.h"
#include "moduleserver_types.h"

namespace ovra::client {

void BrokerRegister(const Address& broker, const ModuleConnectionInfo& info);
void BrokerUnregister(const Address& broker, const std::string& name);
ModuleConnectionInfo BrokerGetInfo(const Address& broker, const std::string& name);

}  // namespace ovra::client
