// ServiceClient<Client>: a generated client connected to one service of a
// module on 127.0.0.1, over the framework's wire stack with the given
// connect, send and receive time-out (10 s unless told) and the reply limits,
// on the given sockets (plain TCP unless told), or over any wire. The
// constructor opens the connection and throws the Thrift library's exception
// when it cannot. Used by one thread.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <thrift/transport/TTransport.h>

#include "BrokerModuleInterface.h"
#include "moduleserver/transport/wirestack.h"

namespace ovra::testing {

// The framework's wire to `service` on 127.0.0.1:`port` with all three
// time-outs `timeoutMs`.
inline moduleserverlib::ClientWire LoopbackWire(
    int port, const std::string& service, int timeoutMs = 10000,
    std::shared_ptr<const moduleserverlib::SocketMaker> sockets = nullptr) {
  moduleserverlib::ClientWire wire;
  wire.host = "127.0.0.1";
  wire.port = port;
  wire.service = service;
  wire.connectTimeoutMs = wire.sendTimeoutMs = wire.receiveTimeoutMs = timeoutMs;
  wire.sockets = std::move(sockets);
  return wire;
}

template <class Client>
class ServiceClient {
 public:
  ServiceClient(int port, const std::string& service, int timeoutMs = 10000,
                std::shared_ptr<const moduleserverlib::SocketMaker> sockets = nullptr)
      : ServiceClient(LoopbackWire(port, service, timeoutMs, std::move(sockets))) {}

  explicit ServiceClient(const moduleserverlib::ClientWire& wire) {
    const auto protocol = moduleserverlib::MakeClientProtocol(wire);
    transport = protocol->getTransport();
    client = std::make_unique<Client>(protocol);
    transport->open();
  }

  Client* operator->() { return client.get(); }
  apache::thrift::transport::TTransport& Transport() { return *transport; }

 private:
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::unique_ptr<Client> client;
};

// GetInfo of `name` at the broker on 127.0.0.1:`brokerPort`; the default
// record when the broker does not answer.
inline ModuleConnectionInfo LookUpAt(int brokerPort, const std::string& name) {
  ModuleConnectionInfo found;
  try {
    ServiceClient<BrokerModuleInterfaceClient> broker(brokerPort, "BrokerModuleInterface");
    broker->GetInfo(found, name);
  } catch (const std::exception&) {
    return ModuleConnectionInfo();
  }
  return found;
}

}  // namespace ovra::testing
