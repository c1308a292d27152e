// ThriftCall and the connections under it: the conversion of failures, and
// calls against real peers on 127.0.0.1 (a Thrift test server, a port nobody
// listens on, a silent peer, a hostile peer).

#include "moduleserver/outbound/thriftcall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TProtocolException.h>

#include "BrokerModuleInterface.h"
#include "ErrorInterface.h"
#include "StatisticInterface.h"
#include "moduleserver/moduleoptions.h"
#include "moduleserverlib/outbound/timeouts.h"
#include "support/copiedrun.h"
#include "support/freeport.h"
#include "support/rawserver.h"
#include "support/testserver.h"

using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

// A client stand-in whose construction or protocol access throws on demand.
// At global scope, as the generated clients are, so that its name reads plainly.
class FakeClient {
 public:
  // The hooks are static because OpenTransport builds the client itself, so a test has no instance
  // to set them on. An empty hook means that nothing is thrown.
  static inline std::function<void()> onConstruct;
  static inline std::function<void()> onProtocol;

  explicit FakeClient(ovra::moduleserverlib::ProtocolPtr protocol) : protocol(std::move(protocol)) {
    // Calling an empty std::function throws std::bad_function_call, which would look like a
    // failure the test had asked for; hence the check here and in getOutputProtocol.
    if (onConstruct) onConstruct();
  }
  ovra::moduleserverlib::ProtocolPtr getOutputProtocol() {
    if (onProtocol) onProtocol();
    return protocol;
  }

 private:
  ovra::moduleserverlib::ProtocolPtr protocol;
};

namespace ovra::moduleserverlib {
namespace {

using testing::RawServer;
using testing::TestServer;

// The port goes in as given, since tests need 0 and negative ones too. interfaceName stays unset,
// which the constructor test relies on.
ModuleConnection Target(const std::string& name, const std::string& host, int port) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = host;
  info.port = port;
  return ModuleConnection(info);
}

// Exposes the protected conversion so a test can run a call through it.
template <class Client>
class TestCall : public ThriftCall<Client> {
 public:
  TestCall(const ModuleConnection& target, const std::string& service)
      : ThriftCall<Client>(ModuleConnection(), target, service) {}

  template <class Work>
  void Call(Work&& work) {
    // The base class depends on the template parameter, so its members are found only through
    // this->. The lambda dereferences the client, so OpenTransport must have succeeded before Call
    // is used.
    this->Convert("Call", [&] { work(*this->client); });
  }
};

std::string ErrorMessage(const Exception& e) {
  const ErrorList& errors = e.GetErrors();
  // Both sizes are checked before anything is indexed, and the error count comes first so that
  // errors[0] is not read from an empty list. The marker text matches no expectation, so a list of
  // another shape fails the comparison in the calling test.
  if (errors.size() != 1 || errors[0].values.size() != 1) return "(not one value)";
  EXPECT_EQ(errors[0].level, Severity::ERROR_);
  EXPECT_EQ(errors[0].error_message, ServerErrorCodes::COMMUNICATION_ERROR);
  EXPECT_EQ(errors[0].values[0].name, "ErrorMessage");
  return errors[0].values[0].value;
}

// The empty value list is part of the rule: a time-out carries no text, while the communication
// error carries exactly one value, its ErrorMessage.
bool IsTimeoutList(const ErrorList& errors) {
  return errors.size() == 1 && errors[0].level == Severity::ERROR_ &&
         errors[0].error_message == ServerErrorCodes::TIMEOUT && errors[0].values.empty();
}

// What an operation threw, as a comparable text.
template <class Operation>
std::string Outcome(Operation&& operation) {
  // The text tells apart the two ways a failure can leave ThriftCall: an Exception with a message,
  // or a bare ErrorList for a time-out. A std::exception that escaped the conversion ends up as
  // "something else" and so fails the comparison.
  try {
    operation();
    return "returned";
  } catch (const Exception& e) {
    return "Exception: " + ErrorMessage(e);
  } catch (const ErrorList& errors) {
    return IsTimeoutList(errors) ? "TIMEOUT list" : "other list";
  } catch (...) {
    return "something else";
  }
}

// "...; line:N" with the number replaced by "L", so expectations need no line numbers.
std::string WithoutLine(std::string text) {
  // The marker is 7 characters long, so at + 7 is where the digits start. "boom; line:42" becomes
  // "boom; line:L", while "boom; line:4x" becomes "boom; line:?4x" and an empty number "boom;
  // line:?", so a malformed ending cannot match an expectation.
  const size_t at = text.rfind("; line:");
  if (at == std::string::npos) return text;
  const std::string digits = text.substr(at + 7);
  const bool isNumber = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  return text.substr(0, at) + "; line:" + (isNumber ? "L" : "?" + digits);
}

class FakeClientTest : public ::testing::Test {
 protected:
  // The hooks are shared by the whole process, so one left set would throw in whichever later test
  // builds a FakeClient. TearDown runs even after a failed assertion in the test body.
  void TearDown() override {
    FakeClient::onConstruct = nullptr;
    FakeClient::onProtocol = nullptr;
  }
};

TEST_F(FakeClientTest, OpenTransportConvertsEachKindOfFailure) {
  struct Case {
    const char* kind;
    std::function<void()> thrower;
    std::string expected;
  };
  // The message starts with the target's name, the interface, the host and the port, separated by
  // blanks; the text of the failure follows the colon.
  const std::string prefix = "Exception: Target ErrorInterface 127.0.0.1 4711: ";
  const std::string suffix =
      "; function:ovra::moduleserverlib::ThriftCall<class FakeClient>::OpenTransport; line:L";
  // Only Thrift's own TIMED_OUT becomes the bare list. A framework exception that carries TIMEOUT
  // is still a communication error, with its error list written out as the message. An ErrorList
  // thrown from inside is not passed through either: it gets the same unknown-error text as a
  // thrown int.
  const std::vector<Case> cases = {
      {"time-out", [] { throw TTransportException(TTransportException::TIMED_OUT, "slow"); },
       "TIMEOUT list"},
      {"other transport failure",
       [] { throw TTransportException(TTransportException::NOT_OPEN, "refused"); },
       prefix + "refused" + suffix},
      {"protocol failure",
       [] { throw TProtocolException(TProtocolException::SIZE_LIMIT, "too big"); },
       prefix + "too big" + suffix},
      {"standard exception", [] { throw std::runtime_error("boom"); }, prefix + "boom" + suffix},
      {"framework exception",
       [] { throw Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT); },
       prefix + "\n    [error ERROR_(3),TIMEOUT(34)]" + suffix},
      {"bare error list", [] { throw TimeoutErrors(); },
       prefix + "Unknown communication error" + suffix},
      {"anything else", [] { throw 7; }, prefix + "Unknown communication error" + suffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The hook is set before OpenTransport because the client is built there. The expected texts
    // come from the hook even when nobody listens on port 4711, so OpenTransport has to build the
    // client before it tries to connect.
    FakeClient::onConstruct = c.thrower;
    ThriftCall<FakeClient> call(ModuleConnection(), Target("Target", "127.0.0.1", 4711),
                                "ErrorInterface");
    EXPECT_EQ(WithoutLine(Outcome([&] { call.OpenTransport(); })), c.expected);
  }
}

TEST_F(FakeClientTest, TargetWithoutNameStartsWithTheInterface) {
  FakeClient::onConstruct = [] { throw std::runtime_error("boom"); };
  // With no name the text begins directly with the interface, without a leading blank, and the
  // negative port is printed with its sign.
  ThriftCall<FakeClient> call(ModuleConnection(), Target("", "10.0.0.7", -9100), "ErrorInterface");
  EXPECT_EQ(WithoutLine(Outcome([&] { call.OpenTransport(); })),
            "Exception: ErrorInterface 10.0.0.7 -9100: boom; function:"
            "ovra::moduleserverlib::ThriftCall<class FakeClient>::OpenTransport; line:L");
}

TEST_F(FakeClientTest, CloseTransportConvertsToo) {
  // OpenTransport has to succeed here, so it needs a real listener; the peer never has to answer.
  // The hook is set only afterwards.
  RawServer peer(RawServer::Silent);
  ThriftCall<FakeClient> call(ModuleConnection(), Target("Target", "127.0.0.1", peer.Port()),
                              "ErrorInterface");
  call.OpenTransport();
  FakeClient::onProtocol = [] { throw TTransportException(TTransportException::TIMED_OUT, "x"); };
  EXPECT_EQ(Outcome([&] { call.CloseTransport(); }), "TIMEOUT list");
  // The second CloseTransport on the same object must reach the protocol again, so a close that
  // failed has to leave the client in place.
  FakeClient::onProtocol = [] { throw std::runtime_error("gone"); };
  EXPECT_EQ(WithoutLine(Outcome([&] { call.CloseTransport(); })),
            "Exception: Target ErrorInterface 127.0.0.1 " + std::to_string(peer.Port()) +
                ": gone; function:ovra::moduleserverlib::ThriftCall<class FakeClient>::"
                "CloseTransport; line:L");
}

TEST_F(FakeClientTest, ConstructorGivesTheTargetTheInterfaceNameOnlyWhenItHasNone) {
  // The target's interfaceName and the service the call was made for may differ: an existing
  // "ProgressInterface" stays in the record, while GetInterfaceName still returns
  // "ErrorInterface".
  ModuleConnection named = Target("T", "h", 1);
  named.interfaceName = "ProgressInterface";
  const ThriftCall<FakeClient> keeps(ModuleConnection(), named, "ErrorInterface");
  const ThriftCall<FakeClient> fills(ModuleConnection(), Target("T", "h", 1), "ErrorInterface");
  EXPECT_EQ(keeps.GetTarget().interfaceName, "ProgressInterface");
  EXPECT_EQ(fills.GetTarget().interfaceName, "ErrorInterface");
  EXPECT_EQ(keeps.GetInterfaceName(), "ErrorInterface");
  // The call's copy of the record points to the same pool as the original. This sharing is what
  // lets separate ThriftCall objects reuse each other's connections.
  EXPECT_EQ(keeps.GetTarget().pool, named.pool);
}

// An ErrorInterface that counts the calls it receives.
class CountingErrorHandler : public ErrorInterfaceIf {
 public:
  void Error(const RequestId&, const ChainId&, const std::vector<ErrorDefinition>&) override {
    ++calls;
  }
  // Atomic because calls may arrive on several server threads while the test thread reads the
  // count.
  std::atomic<int> calls{0};
};

class ErrorServerTest : public ::testing::Test {
 protected:
  static std::shared_ptr<apache::thrift::TProcessor> Processor(
      const std::shared_ptr<CountingErrorHandler>& handler) {
    auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
    // A multiplexed processor picks the handler by the service name sent with each call, so this
    // name must equal the one passed to ThriftCall.
    processor->registerProcessor("ErrorInterface",
                                 std::make_shared<ErrorInterfaceProcessor>(handler));
    return processor;
  }

  // The pool settings are process-wide; this puts the defaults back after a test that changed the
  // pool size.
  void TearDown() override { ConnectionPool::Configure(std::make_shared<ModuleOptions>()); }

  // One complete call through a fresh ThriftCall on `target`.
  static void OneCall(const ModuleConnection& target) {
    ThriftCall<ErrorInterfaceClient> call(ModuleConnection(), target, "ErrorInterface");
    // The order is fixed: GetClient is null until the transport is open, and CloseTransport is
    // what hands the connection back to the target's pool for the next call.
    call.OpenTransport();
    call.GetClient()->Error(RequestId(), ChainId(), {});
    call.CloseTransport();
  }

  // The declaration order matters: server is initialised from handler, and target from the
  // server's port. GoogleTest builds a new fixture for each test, so the counts and the pool start
  // out empty.
  std::shared_ptr<CountingErrorHandler> handler = std::make_shared<CountingErrorHandler>();
  TestServer server{Processor(handler)};
  ModuleConnection target = Target("Errors", "127.0.0.1", server.Port());
};

TEST_F(ErrorServerTest, PooledConnectionIsReusedForLaterCalls) {
  // The first call connects and returns its connection; the other four take that one from the
  // pool. Hence five calls, one accepted connection and one idle.
  for (int i = 0; i < 5; ++i) OneCall(target);
  EXPECT_EQ(handler->calls, 5);
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(target.pool->IdleCount(), 1u);
}

TEST_F(ErrorServerTest, SixthConnectionReturnedIsClosed) {
  std::vector<std::unique_ptr<ThriftCall<ErrorInterfaceClient>>> calls;
  // No call is closed inside this loop, so the pool has nothing to lend and each of the six opens
  // its own connection.
  for (int i = 0; i < 6; ++i) {
    calls.push_back(
        std::make_unique<ThriftCall<ErrorInterfaceClient>>(ModuleConnection(), target, "ErrorInterface"));
    calls.back()->OpenTransport();
    calls.back()->GetClient()->Error(RequestId(), ChainId(), {});
  }
  ASSERT_TRUE(server.WaitForOpen(6));
  for (auto& call : calls) call->CloseTransport();
  EXPECT_EQ(target.pool->IdleCount(), 5u);
  // The server notices the closed connection only some time after the client closed it, so the
  // count is waited for rather than read once.
  EXPECT_TRUE(server.WaitForOpen(5));
}

TEST_F(ErrorServerTest, PoolSizeZeroClosesEveryConnectionAfterItsCall) {
  auto options = std::make_shared<ModuleOptions>();
  options->SetOption("connection_pool_size", "0");
  // The target and its pool already exist at this point, so the new size has to apply to existing
  // pools as well.
  ConnectionPool::Configure(options);
  for (int i = 0; i < 3; ++i) OneCall(target);
  EXPECT_EQ(server.Accepted(), 3);
  EXPECT_TRUE(server.WaitForOpen(0));
}

// Many threads call through copies of one record: every call arrives, the
// connections are reused, and at the end exactly the idle ones stay open.
TEST_F(ErrorServerTest, ManyThreadsShareThePoolOfOneRecord) {
  constexpr int kThreads = 16;
  constexpr int kCalls = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the record, but the copies share one pool. Everything else is
    // captured by reference, which is valid because the threads are joined before these locals go
    // away.
    threads.emplace_back([&, copy = target] {
      for (int i = 0; i < kCalls; ++i) {
        try {
          OneCall(copy);
        } catch (...) {
          // An exception that left the thread function would end the whole program through
          // std::terminate, so it is counted instead.
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(handler->calls, kThreads * kCalls);
  // How many connections are opened depends on scheduling, so the test only asks for fewer than
  // the 400 calls. Up to 16 can be in use at once, but at most five stay in the pool.
  EXPECT_LT(server.Accepted(), kThreads * kCalls);
  const size_t idle = target.pool->IdleCount();
  EXPECT_GE(idle, 1u);
  EXPECT_LE(idle, 5u);
  EXPECT_TRUE(server.WaitForOpen(static_cast<int>(idle)));
}

// An empty host, port 0 and a negative port each count as no address. The result is false even
// when failures are not swallowed, because without an attempt there is no failure to throw.
TEST_F(ErrorServerTest, TryOpenTransportWithoutAddressMakesNoAttempt) {
  for (const ModuleConnection& noAddress :
       {Target("Errors", "", server.Port()), Target("Errors", "127.0.0.1", 0),
        Target("Errors", "127.0.0.1", -server.Port())}) {
    SCOPED_TRACE(ToString(noAddress));
    for (bool swallow : {true, false}) {
      ThriftCall<ErrorInterfaceClient> call(ModuleConnection(), noAddress, "ErrorInterface");
      EXPECT_FALSE(call.TryOpenTransport(swallow));
      EXPECT_EQ(call.GetClient(), nullptr);
    }
  }
  EXPECT_EQ(server.Accepted(), 0);
}

// TryOpenTransport always runs ThriftCall's own OpenTransport.
TEST_F(ErrorServerTest, TryOpenTransportIgnoresAnOverride) {
  // With a virtual call the override would run instead, no client would be built, and GetClient
  // would return null.
  class Overriding : public ThriftCall<ErrorInterfaceClient> {
   public:
    using ThriftCall::ThriftCall;
    void OpenTransport() override { overrideRan = true; }
    bool overrideRan = false;
  };
  Overriding call(ModuleConnection(), target, "ErrorInterface");
  EXPECT_TRUE(call.TryOpenTransport(false));
  EXPECT_FALSE(call.overrideRan);
  ASSERT_NE(call.GetClient(), nullptr);
  call.GetClient()->Error(RequestId(), ChainId(), {});
  EXPECT_EQ(handler->calls, 1);
}

TEST_F(ErrorServerTest, CloseTransportBeforeOpenTransportDoesNothing) {
  ThriftCall<ErrorInterfaceClient> call(ModuleConnection(), target, "ErrorInterface");
  EXPECT_NO_THROW(call.CloseTransport());
  EXPECT_EQ(target.pool->IdleCount(), 0u);
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(ClosedPort, OpenTransportFailsWithTheCommunicationError) {
  const int port = testing::FreePort();  // nobody listens there
  const ModuleConnection target = Target("Errors", "127.0.0.1", port);
  ThriftCall<ErrorInterfaceClient> call(ModuleConnection(), target, "ErrorInterface");
  const std::string outcome = Outcome([&] { call.OpenTransport(); });
  const std::string start = "Exception: Errors ErrorInterface 127.0.0.1 " + std::to_string(port) + ": ";
  const std::string end =
      "; function:ovra::moduleserverlib::ThriftCall<class ErrorInterfaceClient>::OpenTransport; "
      "line:L";
  // The middle of the message comes from the transport and can vary by system, so only the parts
  // ThriftCall adds are compared.
  EXPECT_TRUE(outcome.starts_with(start)) << outcome;
  EXPECT_TRUE(WithoutLine(outcome).ends_with(end)) << outcome;
  EXPECT_GT(outcome.size(), start.size() + end.size());  // the transport's own words in between

  // The argument decides what happens to a failed attempt: true turns it into a false result,
  // false lets the same Exception out.
  EXPECT_FALSE(call.TryOpenTransport(true));
  EXPECT_TRUE(Outcome([&] { call.TryOpenTransport(false); }).starts_with(start));
}

// A hostile peer answers with a length far beyond anything real; the client
// refuses it instead of allocating it.
std::string Int32(uint32_t value) {
  // Most significant byte first, as Thrift's binary protocol sends integers; each cast keeps the
  // low byte of the shifted value. 0x40000000 gives the bytes 40 00 00 00. The braces build the
  // string from single characters, so zero bytes are kept.
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}
std::string Int16(uint16_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value)}; }

std::string ReplyHeader(const std::string& method) {
  // For "GetInfo" the length bytes are 00 00 00 07 and the whole header has 4 + 4 + 7 + 4 + 1 + 2
  // = 22 bytes. Zero bytes must come from Int32 or Int16, because a string literal appended with +
  // ends at its first zero.
  return Int32(0x80010002u) + Int32(static_cast<uint32_t>(method.size())) + method + Int32(0) +
         "\x0c" + Int16(0);  // reply, then field 0 (the result): a struct
}

// Runs `request` against a peer that answers any request with `reply`;
// returns what the client threw.
template <class Client>
std::string Refusal(const std::string& service, const std::string& reply,
                    const std::function<void(Client&)>& request) {
  RawServer peer([reply](int fd) {
    if (RawServer::ReadSome(fd)) RawServer::WriteAll(fd, reply);
    // The connection is held open after the reply, so that the client fails over the announced
    // size and not over a closed connection.
    RawServer::Silent(fd);
  });
  TestCall<Client> call(Target("Hostile", "127.0.0.1", peer.Port()), service);
  call.OpenTransport();
  try {
    // The request runs on the client directly rather than through Convert, which would turn the
    // protocol exception into text and lose its type.
    request(*call.GetClient());
    return "accepted";
  } catch (const TProtocolException& e) {
    return e.getType() == TProtocolException::SIZE_LIMIT ? "size limit" : e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(HostilePeer, StringLengthBeyondTheLimitIsRefused) {
  // ModuleConnectionInfo, field 1 (name): a string of nearly 2 GiB.
  const std::string reply = ReplyHeader("GetInfo") + "\x0b" + Int16(1) + Int32(0x7ffffff0u);
  // 0x7ffffff0 is 2147483632, still positive as a signed 32-bit number, so the limit has to refuse
  // it and not a check for negative sizes.
  EXPECT_EQ(Refusal<BrokerModuleInterfaceClient>("BrokerModuleInterface", reply,
                                                 [](auto& client) {
                                                   ModuleConnectionInfo info;
                                                   client.GetInfo(info, "Broker");
                                                 }),
            "size limit");
}

TEST(HostilePeer, ContainerSizeBeyondTheLimitIsRefused) {
  // ModuleStatistics, field 3 (received_details): a list of 2^30 structs.
  const std::string reply =
      ReplyHeader("GetStatistics") + "\x0f" + Int16(3) + "\x0c" + Int32(0x40000000u);
  // The reply ends right after the element count, so the client has to refuse on the count alone,
  // before it reads or makes room for an element.
  EXPECT_EQ(Refusal<StatisticInterfaceClient>("StatisticInterface", reply,
                                              [](auto& client) {
                                                ModuleStatistics statistics;
                                                client.GetStatistics(statistics);
                                              }),
            "size limit");
}

// In a copy of this program with socket_recv=200 beside it: a peer that takes
// the request and never answers ends the call through the receive time-out,
// as the bare TIMEOUT list.
const bool registeredSilentPeer = testing::RegisterCopiedTest("SilentPeerTimesOut", [] {
  // This shows that the copy really read its own timeout.conf; with another value the call below
  // might wait much longer.
  ASSERT_EQ(GetSocketRecvTimeout(), 200u);
  RawServer peer(RawServer::Silent);
  TestCall<ErrorInterfaceClient> call(Target("Silent", "127.0.0.1", peer.Port()), "ErrorInterface");
  call.OpenTransport();
  EXPECT_EQ(Outcome([&] {
              // Call goes through Convert. The client's own exception for a time-out is a
              // TTransportException, which Outcome would report as "something else".
              call.Call([](ErrorInterfaceClient& client) {
                client.Error(RequestId(), ChainId(), {});
              });
            }),
            "TIMEOUT list");
});

TEST(SilentPeer, CallEndsThroughTheReceiveTimeoutFromTimeoutConf) {
  // The name must match the one registered above.
  EXPECT_TRUE(testing::RunCopied("SilentPeerTimesOut", "socket_recv=200\n"));
}

}  // namespace
}  // namespace ovra::moduleserverlib
