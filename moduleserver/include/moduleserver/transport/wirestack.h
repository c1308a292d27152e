// The Thrift wire stack every peer of this system speaks, built in one place.
// Client side: a socket with connect, send and receive time-outs, a buffered
// transport with a limit on each reply's size, the binary protocol (strict
// write, either header form read) with limits on what a reply may make this
// side allocate, and the multiplexed protocol naming the service. Server side:
// the server socket (with the idle and send time-outs on accepted
// connections), the
// buffered transport factory carrying the message size limit, the binary
// protocol factory with the string and container limits, and a threaded
// server over a processor. Both sides apply the message size limit to each
// message (MessageBufferedTransport) and let a string's memory grow with its
// bytes received (GrowingBinaryProtocol). The sockets come
// from a SocketMaker, so that another kind of socket (TLS) can be put under
// the same stack. The functions are stateless and thread safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransport.h>

namespace ovra::moduleserverlib {

// Limits on what a peer's reply may make this side allocate: a longer string
// or a larger container ends the call with a protocol error.
constexpr int32_t kMaxReplyStringBytes = 16 * 1024 * 1024;
constexpr int32_t kMaxReplyContainerElements = 1000 * 1000;
// The bytes one reply may hold (libthrift's default message size limit).
constexpr int32_t kMaxReplyMessageBytes = 100 * 1024 * 1024;

// Makes the sockets under the stack; the stack sets their time-outs. The
// plain maker gives TCP sockets. Implementations are thread safe.
class SocketMaker {
 public:
  virtual ~SocketMaker() = default;
  // An unopened socket towards host:port.
  virtual std::shared_ptr<apache::thrift::transport::TSocket> MakeClientSocket(
      const std::string& host, int port) const = 0;
  // A server socket for host:port, not yet listening (port 0: any free one).
  virtual std::shared_ptr<apache::thrift::transport::TServerSocket> MakeServerSocket(
      const std::string& host, int port) const = 0;
};

// The TCP socket maker, shared.
std::shared_ptr<const SocketMaker> PlainSockets();

struct ClientWire {
  std::string host;
  int port = 0;
  std::string service;          // the multiplexed service name
  int connectTimeoutMs = 2000;  // negative values are taken as 0: no limit
  int sendTimeoutMs = 5000;
  int receiveTimeoutMs = 5000;
  int32_t maxStringBytes = kMaxReplyStringBytes;
  int32_t maxContainerElements = kMaxReplyContainerElements;
  int32_t maxMessageBytes = kMaxReplyMessageBytes;
  std::shared_ptr<const SocketMaker> sockets;  // null: PlainSockets()
};

// The multiplexed protocol for `wire`, unopened: open it with
// protocol->getTransport()->open().
std::shared_ptr<apache::thrift::protocol::TProtocol> MakeClientProtocol(const ClientWire& wire);

// The served limits a host applies unless told otherwise.
inline constexpr int32_t kDefaultMaxMessageSize = 16 * 1024 * 1024;
inline constexpr int32_t kDefaultMaxStringSize = 16 * 1024 * 1024;
inline constexpr int32_t kDefaultMaxContainerSize = 100000;

struct ServerWire {
  std::string host;
  int port = 0;                                          // 0: any free port
  int32_t maxMessageSize = kDefaultMaxMessageSize;      // bytes one message may claim in total
  int32_t maxStringSize = kDefaultMaxStringSize;        // bytes of one string or binary field
  int32_t maxContainerSize = kDefaultMaxContainerSize;  // elements of one list, set or map
  int idleTimeoutMs = 0;  // a silent connection is closed after this; 0: never
  int sendTimeoutMs = 0;  // a send blocked this long ends its connection; 0: the idle time-out
  std::shared_ptr<const SocketMaker> sockets;  // null: PlainSockets()
};

// The pieces of a served stack; the socket may be wrapped before a server
// is made of them.
struct ServedWire {
  std::shared_ptr<apache::thrift::TConfiguration> configuration;  // the message size limit
  std::shared_ptr<apache::thrift::transport::TServerTransport> socket;
  std::shared_ptr<apache::thrift::transport::TTransportFactory> transports;
  std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols;
};

std::shared_ptr<apache::thrift::TConfiguration> MakeServedConfiguration(const ServerWire& wire);
// Binary protocol: strict write, either header form read, with the limits.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> MakeServedProtocolFactory(
    const ServerWire& wire);
// Buffered transport carrying MakeServedConfiguration(wire), so that sizes
// read by the protocol are checked against the message size limit.
std::shared_ptr<apache::thrift::transport::TTransportFactory> MakeServedTransportFactory(
    const ServerWire& wire);

// All of the above and the server socket, not yet listening.
ServedWire MakeServedWire(const ServerWire& wire);

// A thread-per-connection server of `processor` over `served`.
std::shared_ptr<apache::thrift::server::TThreadedServer> MakeThreadedServer(
    std::shared_ptr<apache::thrift::TProcessor> processor, const ServedWire& served);

// The local port a listening server transport is bound to; 0 when it has no
// socket or the system cannot tell.
int BoundPort(apache::thrift::transport::TServerTransport& socket);

}  // namespace ovra::moduleserverlib
