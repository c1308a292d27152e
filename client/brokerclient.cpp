/*
 * Wraps each broker call in a plain function: WithBroker hands a lambda to CallService, which runs
 * it with a connected client.
 */
#include "client/brokerclient.h"

#include "BrokerModuleInterface.h"
#include "client/serviceconnection.h"

namespace ovra::client {

namespace {

// Keeps the client type and the service name together, so the three calls below cannot disagree on
// them.
template <class Call>
void WithBroker(const Address& broker, Call&& call) {
  CallService<BrokerModuleInterfaceClient>(broker, "BrokerModuleInterface",
                                           std::forward<Call>(call));
}

}  // namespace

void BrokerRegister(const Address& broker, const ModuleConnectionInfo& info) {
  WithBroker(broker, [&](BrokerModuleInterfaceClient& client) { client.Register(info); });
}

void BrokerUnregister(const Address& broker, const std::string& name) {
  WithBroker(broker, [&](BrokerModuleInterfaceClient& client) { client.Unregister(name); });
}

ModuleConnectionInfo BrokerGetInfo(const Address& broker, const std::string& name) {
  ModuleConnectionInfo info;
  // Thrift returns a struct through its first parameter, hence the record made beforehand and
  // filled by reference.
  WithBroker(broker, [&](BrokerModuleInterfaceClient& client) { client.GetInfo(info, name); });
  return info;
}

}  // namespace ovra::client
