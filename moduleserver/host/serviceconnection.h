// CallService: one call (or a few) on a service of a module over a fresh
// connection of the framework's wire stack (with its client sockets: TLS when set), with the connect and call
// time-outs and the reply limits. The connection is closed afterwards.
// Throws the Thrift library's exceptions. Stateless; any thread.
#pragma once

#include <string>

#include "host/address.h"
#include "moduleserverlib/transport/clientsockets.h"
#include "moduleserverlib/transport/wirestack.h"

namespace ovra::host {

struct CallTimeouts {
  int connectMs = 2000;
  int callMs = 5000;  // send and receive
};

template <class Client, class Call>
void CallService(const Address& address, const std::string& service, Call&& call,
                 const CallTimeouts& timeouts = {}) {
  moduleserverlib::ClientWire wire;
  wire.host = address.host;
  wire.port = address.port;
  wire.service = service;
  wire.connectTimeoutMs = timeouts.connectMs;
  wire.sendTimeoutMs = timeouts.callMs;
  wire.receiveTimeoutMs = timeouts.callMs;
  wire.sockets = moduleserverlib::ClientSockets();
  const auto protocol = moduleserverlib::MakeClientProtocol(wire);
  const auto transport = protocol->getTransport();
  Client client(protocol);
  transport->open();
  call(client);
  transport->close();
}

}  // namespace ovra::host
