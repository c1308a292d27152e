/*
 * Builds the layers of a Thrift connection for both ends: a socket at the bottom, a message buffer
 * over it and a binary protocol on top, which the client side wraps once more so that its calls
 * carry a service name. Sockets come from the maker in the wire description, or from the plain TCP
 * one when none is given, so the layers above do not depend on the kind of socket. Limits and
 * timeouts are copied out of the wire description while the layers are built. Nothing here opens a
 * connection or starts listening; that stays with whoever receives the result.
 */
#include "moduleserver/transport/wirestack.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <thrift/protocol/TMultiplexedProtocol.h>

#include "moduleserverlib/transport/growingprotocol.h"
#include "moduleserverlib/transport/messagebuffer.h"

namespace ovra::moduleserverlib {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportFactory;

namespace {

// Passed to the message buffers of both the client and the served side, so a change here affects
// both ends.
constexpr uint32_t kBufferBytes = 512;

class PlainSocketMaker : public SocketMaker {
 public:
  std::shared_ptr<TSocket> MakeClientSocket(const std::string& host, int port) const override {
    return std::make_shared<TSocket>(host, port);
  }
  std::shared_ptr<TServerSocket> MakeServerSocket(const std::string& host,
                                                  int port) const override {
    return std::make_shared<TServerSocket>(host, port);
  }
};

class LimitedBufferedTransportFactory : public TTransportFactory {
 public:
  explicit LimitedBufferedTransportFactory(std::shared_ptr<TConfiguration> configuration)
      : configuration(std::move(configuration)) {}

  std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> transport) override {
    return std::make_shared<MessageBufferedTransport>(transport, kBufferBytes, configuration);
  }

 private:
  const std::shared_ptr<TConfiguration> configuration;
};

// The returned reference is valid only while `given` holds its maker. The fallback outlives the
// temporary pointer dereferenced here, because PlainSockets keeps its own copy in a static.
const SocketMaker& Sockets(const std::shared_ptr<const SocketMaker>& given) {
  return given ? *given : *PlainSockets();
}

}  // namespace

std::shared_ptr<const SocketMaker> PlainSockets() {
  static const auto plain = std::make_shared<const PlainSocketMaker>();
  return plain;
}

std::shared_ptr<TProtocol> MakeClientProtocol(const ClientWire& wire) {
  auto socket = Sockets(wire.sockets).MakeClientSocket(wire.host, wire.port);
  // Negative values become 0, which a Thrift socket takes as no time limit of its own, so -1 and 0
  // mean the same in all three settings.
  socket->setConnTimeout(std::max(wire.connectTimeoutMs, 0));
  socket->setSendTimeout(std::max(wire.sendTimeoutMs, 0));
  socket->setRecvTimeout(std::max(wire.receiveTimeoutMs, 0));
  auto configuration = std::make_shared<TConfiguration>();
  configuration->setMaxMessageSize(wire.maxMessageBytes);
  auto buffered = std::make_shared<MessageBufferedTransport>(socket, kBufferBytes, configuration);
  auto binary = std::make_shared<GrowingBinaryProtocol>(buffered, wire.maxStringBytes,
                                                        wire.maxContainerElements);
  // The wrapper puts the service name before the method name of a call: service "s" and method "m"
  // travel as "s:m". The other end therefore needs a processor that splits the two again.
  return std::make_shared<TMultiplexedProtocol>(binary, wire.service);
}

std::shared_ptr<TConfiguration> MakeServedConfiguration(const ServerWire& wire) {
  auto configuration = std::make_shared<TConfiguration>();
  configuration->setMaxMessageSize(wire.maxMessageSize);
  // Set along with the message limit, since the frame limit would otherwise stay at the library's
  // default however large or small `maxMessageSize` is.
  configuration->setMaxFrameSize(wire.maxMessageSize);
  return configuration;
}

std::shared_ptr<TProtocolFactory> MakeServedProtocolFactory(const ServerWire& wire) {
  return std::make_shared<GrowingBinaryProtocolFactory>(wire.maxStringSize,
                                                        wire.maxContainerSize);
}

std::shared_ptr<TTransportFactory> MakeServedTransportFactory(const ServerWire& wire) {
  // Makes a configuration of its own: its limits equal those of a ServedWire made from the same
  // description, but the object is not shared with it.
  return std::make_shared<LimitedBufferedTransportFactory>(MakeServedConfiguration(wire));
}

ServedWire MakeServedWire(const ServerWire& wire) {
  ServedWire served;
  served.configuration = MakeServedConfiguration(wire);
  auto socket = Sockets(wire.sockets).MakeServerSocket(wire.host, wire.port);
  // The server socket hands these timeouts on to the connections it accepts; they do not limit the
  // wait for a new connection. A value of zero or less leaves the library's default in place.
  if (wire.idleTimeoutMs > 0) socket->setRecvTimeout(wire.idleTimeoutMs);
  // A missing send timeout falls back to the idle timeout. With send 0 and idle 30000 both limits
  // are 30000; with send 5000 and idle 0 only the send limit is set.
  const int sendTimeoutMs = wire.sendTimeoutMs > 0 ? wire.sendTimeoutMs : wire.idleTimeoutMs;
  if (sendTimeoutMs > 0) socket->setSendTimeout(sendTimeoutMs);
  served.socket = socket;
  // The factory gets the very object stored in `served.configuration`, so both refer to one set of
  // limits.
  served.transports = std::make_shared<LimitedBufferedTransportFactory>(served.configuration);
  served.protocols = MakeServedProtocolFactory(wire);
  return served;
}

std::shared_ptr<apache::thrift::server::TThreadedServer> MakeThreadedServer(
    std::shared_ptr<apache::thrift::TProcessor> processor, const ServedWire& served) {
  return std::make_shared<apache::thrift::server::TThreadedServer>(
      std::move(processor), served.socket, served.transports, served.protocols);
}

// Asks the system which port the socket really has, which matters when port 0 was requested and
// the system picked one. The result is 0 if the socket is not open yet, the query fails or the
// address is neither IPv4 nor IPv6.
int BoundPort(TServerTransport& socket) {
  const THRIFT_SOCKET fd = socket.getSocketFD();
  if (fd < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) {
    // The port is stored in network byte order. Without the conversion a little-endian machine
    // would read 9090 (0x2382) as 33315 (0x8223).
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

}  // namespace ovra::moduleserverlib
