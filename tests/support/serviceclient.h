// ServiceClient<Client>: a generated client connected to one service of a
// module on 127.0.0.1, over the stack peers use (TSocket with the given
// time-out, 10 s unless told, buffered transport, binary protocol,
// multiplexed protocol). The
// constructor opens the connection and throws the Thrift library's exception
// when it cannot. Used by one thread.
#pragma once

#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

namespace ovra::testing {

template <class Client>
class ServiceClient {
 public:
  ServiceClient(int port, const std::string& service, int timeoutMs = 10000) {
    using namespace apache::thrift;
    auto socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
    socket->setConnTimeout(timeoutMs);
    socket->setSendTimeout(timeoutMs);
    socket->setRecvTimeout(timeoutMs);
    transport = std::make_shared<transport::TBufferedTransport>(socket);
    client = std::make_unique<Client>(std::make_shared<protocol::TMultiplexedProtocol>(
        std::make_shared<protocol::TBinaryProtocol>(transport), service));
    transport->open();
  }

  Client* operator->() { return client.get(); }

 private:
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::unique_ptr<Client> client;
};

}  // namespace ovra::testing
