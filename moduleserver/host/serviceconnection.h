// CallService: one call (or a few) on a service of a module over a fresh
// connection: TSocket with connect, send and receive time-outs, buffered
// transport, binary protocol, multiplexed protocol with the service name.
// The connection is closed afterwards. Throws the Thrift library's
// exceptions. Stateless; any thread.
#pragma once

#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "host/address.h"

namespace ovra::host {

struct CallTimeouts {
  int connectMs = 2000;
  int callMs = 5000;  // send and receive
};

template <class Client, class Call>
void CallService(const Address& address, const std::string& service, Call&& call,
                 const CallTimeouts& timeouts = {}) {
  using namespace apache::thrift;
  auto socket = std::make_shared<transport::TSocket>(address.host, address.port);
  socket->setConnTimeout(timeouts.connectMs);
  socket->setSendTimeout(timeouts.callMs);
  socket->setRecvTimeout(timeouts.callMs);
  auto transport = std::make_shared<transport::TBufferedTransport>(socket);
  auto protocol = std::make_shared<protocol::TMultiplexedProtocol>(
      std::make_shared<protocol::TBinaryProtocol>(transport), service);
  Client client(protocol);
  transport->open();
  call(client);
  transport->close();
}

}  // namespace ovra::host
