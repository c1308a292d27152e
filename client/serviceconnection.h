// CallService: one call (or a few) on a service of a module over a fresh
// connection of the framework's wire stack (with its client sockets: TLS when set), with the connect and call
// time-outs and the reply limits. The connection is closed afterwards.
// Throws the Thrift library's exceptions. ConnectionOpens only tries such a
// connection. Stateless; any thread.
#pragma once

#include <exception>
#include <string>

#include "client/address.h"
#include "moduleserverlib/transport/clientsockets.h"
#include "moduleserver/transport/wirestack.h"

namespace ovra::client {

struct CallTimeouts {
  int connectMs = 2000;
  int callMs = 5000;  // send and receive
};

inline moduleserverlib::ClientWire ServiceWire(const Address& address, const std::string& service,
                                               const CallTimeouts& timeouts) {
  moduleserverlib::ClientWire wire;
  wire.host = address.host;
  wire.port = address.port;
  wire.service = service;
  wire.connectTimeoutMs = timeouts.connectMs;
  wire.sendTimeoutMs = timeouts.callMs;
  wire.receiveTimeoutMs = timeouts.callMs;
  wire.sockets = moduleserverlib::ClientSockets();
  return wire;
}

template <class Client, class Call>
void CallService(const Address& address, const std::string& service, Call&& call,
                 const CallTimeouts& timeouts = {}) {
  const auto protocol = moduleserverlib::MakeClientProtocol(ServiceWire(address, service, timeouts));
  const auto transport = protocol->getTransport();
  Client client(protocol);
  transport->open();
  call(client);
  transport->close();
}

// Whether a connection to `address` opens within the connect time-out;
// nothing is sent on it.
inline bool ConnectionOpens(const Address& address, const CallTimeouts& timeouts = {}) {
  try {
    const auto protocol = moduleserverlib::MakeClientProtocol(ServiceWire(address, "", timeouts));
    protocol->getTransport()->open();
    protocol->getTransport()->close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ovra::client
