// The one wire stack: the socket maker under both sides, and the limits on
// what a reply (client side) or a request (server side) may make a peer
// allocate.
#include "moduleserver/transport/wirestack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "BrokerModuleInterface.h"
#include "outbound/fakepeers.h"
#include "support/testserver.h"
#include "support/wirehelpers.h"

namespace ovra::moduleserverlib {
namespace {

using apache::thrift::protocol::TProtocolException;

// Plain sockets, counted.
class CountingSockets : public SocketMaker {
 public:
  // Both overrides count first and then hand the work to PlainSockets(), so the sockets behave
  // like ordinary ones and a test can tell how often the wire code asked for one.
  std::shared_ptr<apache::thrift::transport::TSocket> MakeClientSocket(const std::string& host,
                                                                       int port) const override {
    ++clients;
    return PlainSockets()->MakeClientSocket(host, port);
  }
  std::shared_ptr<apache::thrift::transport::TServerSocket> MakeServerSocket(
      const std::string& host, int port) const override {
    ++servers;
    return PlainSockets()->MakeServerSocket(host, port);
  }
  // Mutable because the overridden makers are const, and atomic so that counting stays correct if
  // a maker is called from several threads.
  mutable std::atomic<int> clients{0};
  mutable std::atomic<int> servers{0};
};

ModuleConnectionInfo Lookup(const ClientWire& wire, const std::string& name) {
  const auto protocol = MakeClientProtocol(wire);
  // The transport is opened here, before the client is built on the protocol, because GetInfo
  // writes its request at once.
  protocol->getTransport()->open();
  BrokerModuleInterfaceClient client(protocol);
  ModuleConnectionInfo found;
  client.GetInfo(found, name);
  return found;
}

TEST(WireStack, ClientSocketsComeFromTheMakerAndRepliesAreBounded) {
  testing::BrokerFixture peer;
  // The registered name is short and only the host is 2048 bytes long, so a string limit between
  // the two is passed by the reply and not by the request.
  peer.broker->Register(testing::MakeInfo("long", std::string(2048, 'h'), 1));
  auto sockets = std::make_shared<CountingSockets>();
  ClientWire wire;
  wire.host = "127.0.0.1";
  wire.port = peer.server.Port();
  wire.service = "BrokerModuleInterface";
  wire.sockets = sockets;
  EXPECT_EQ(Lookup(wire, "long").host.size(), 2048u);
  EXPECT_EQ(sockets->clients, 1);

  // The first lookup read 2048 bytes under the default limit. With 1024 the same reply has to be
  // refused.
  wire.maxStringBytes = 1024;  // the reply's host is longer
  EXPECT_THROW(Lookup(wire, "long"), TProtocolException);
  // A second socket was made, so each lookup asks the maker anew and the refused one got at least
  // that far.
  EXPECT_EQ(sockets->clients, 2);
}

TEST(WireStack, ServedSocketComesFromTheMaker) {
  auto sockets = std::make_shared<CountingSockets>();
  ServerWire wire;
  wire.host = "127.0.0.1";
  wire.sockets = sockets;
  const ServedWire served = MakeServedWire(wire);
  // Checked before listen(): the maker is called while the wire is put together.
  EXPECT_EQ(sockets->servers, 1);
  served.socket->listen();
  EXPECT_GT(BoundPort(*served.socket), 0);
  served.socket->close();
}

// A request as the served stack reads it from `bytes`.
void ReadRequest(const ServerWire& wire, const std::string& bytes) {
  auto memory = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  memory->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                static_cast<uint32_t>(bytes.size()));
  // Transport and protocol are stacked from the same wire, because either factory may carry one of
  // the limits under test.
  const auto transport = MakeServedTransportFactory(wire)->getTransport(memory);
  const auto protocol = MakeServedProtocolFactory(wire)->getProtocol(transport);
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t sequence = 0;
  // The header has to be consumed first, since the argument record follows it in the bytes.
  protocol->readMessageBegin(name, type, sequence);
  BrokerModuleInterface_Register_args args;
  args.read(protocol.get());
}

TEST(WireStack, ServedLimitsRefuseLargerRequests) {
  // The 100-byte host is the longest text passed in. A string limit of 100 therefore just admits
  // it and 99 refuses it, while a message limit of 64 is already less than the host alone.
  ModuleConnectionInfo info = testing::MakeInfo("n", std::string(100, 'h'), 1);
  testing::MemoryWire request;
  request.protocol->writeMessageBegin("Register", apache::thrift::protocol::T_CALL, 0);
  BrokerModuleInterface_Register_pargs args;
  // The argument record holds a pointer, so info must live until write() is done.
  args.info = &info;
  args.write(request.protocol.get());
  request.protocol->writeMessageEnd();

  struct Case {
    const char* name;
    int32_t maxString;
    int32_t maxMessage;
    bool refused;
  };
  for (const Case& c : {Case{"within the limits", 100, 4096, false},
                        Case{"a string over its limit", 99, 4096, true},
                        Case{"a message over its limit", 100, 64, true}}) {
    SCOPED_TRACE(c.name);
    ServerWire wire;
    wire.maxStringSize = c.maxString;
    wire.maxMessageSize = c.maxMessage;
    if (c.refused) {
      // Any exception counts as a refusal, which leaves open the layer and the type with which
      // each limit is reported.
      EXPECT_ANY_THROW(ReadRequest(wire, request.Bytes()));
    } else {
      EXPECT_NO_THROW(ReadRequest(wire, request.Bytes()));
    }
  }
}

}  // namespace
}  // namespace ovra::moduleserverlib
