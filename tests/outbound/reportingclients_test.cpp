// The four reporting clients against a fake broker and a reporting peer on
// loopback: what reaches the peer, the call log record and the count of each
// operation, the second attempt, the caller rewrite for host-only targets,
// and the errors of a failed report (with a peer's text escaped and capped).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocol.h>

#include "moduleserver/outbound/errorinterfaceclientbase.h"
#include "moduleserver/outbound/progressinterfaceclientbase.h"
#include "moduleserver/outbound/runtimeerrorinterfaceclientbase.h"
#include "moduleserver/outbound/watchdogresultinterfaceclientbase.h"
#include "moduleserver/wire/records.h"
#include "outbound/fakepeers.h"
#include "support/freeport.h"
#include "support/logcapture.h"
#include "support/rawserver.h"
#include "support/testcommunicator.h"

namespace ovra::moduleserverlib {
namespace {

using testing::BrokerFixture;
using testing::MakeInfo;
using testing::PeerFixture;

// Indents the continuation lines of the expected call log records below. The comparison is exact,
// so the width matters.
const std::string kIndent(28, ' ');

ChainId Chain(const std::string& id) {
  ChainId chain;
  chain.id = id;
  return chain;
}

ProjectId Project(const std::string& id) {
  ProjectId project;
  project.id = id;
  return project;
}

// Leaves the client id unset, which is why the expected records below contain an empty "[client ]"
// line.
ServerId Server(const std::string& id, const std::string& project) {
  ServerId server;
  server.id = id;
  server.project_id = Project(project);
  return server;
}

// One error with one value, which the call log shows as "[error
// WARNING_(4),TIMEOUT(34),Where=here]".
ErrorList Errors() {
  ErrorDefinition error;
  error.level = Severity::WARNING_;
  error.error_message = ServerErrorCodes::TIMEOUT;
  ErrorValue value;
  value.name = "Where";
  value.value = "here";
  error.values.push_back(value);
  return {error};
}

// Returns a marker text when the shape is wrong instead of indexing into an empty list. The other
// checks are EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a
// value.
std::string ErrorMessageOf(const Exception& error) {
  const ErrorList& errors = error.GetErrors();
  if (errors.size() != 1 || errors[0].values.size() != 1) return "<not one value>";
  EXPECT_EQ(errors[0].level, Severity::ERROR_);
  EXPECT_EQ(errors[0].error_message, ServerErrorCodes::COMMUNICATION_ERROR);
  EXPECT_EQ(errors[0].values[0].name, "ErrorMessage");
  return errors[0].values[0].value;
}

// What a test does with the clients; each member makes one client per call.
class Clients {
 public:
  Clients(const ModuleConnection& broker, const ModuleConnection& target,
          std::shared_ptr<Logger> callLog, std::shared_ptr<CallStatistics> statistics,
          std::shared_ptr<BrokerCache> cache)
      : broker(broker), target(target), callLog(callLog), statistics(statistics), cache(cache) {}

  // The clients are short-lived, so whatever has to last from one call to the next, such as the
  // cache and the counts, is handed to each of them from here.
  ProgressInterfaceClientBase Progress() const {
    return ProgressInterfaceClientBase(broker, target, callLog, statistics, cache);
  }
  RuntimeErrorInterfaceClientBase RuntimeError() const {
    return RuntimeErrorInterfaceClientBase(broker, target, callLog, statistics, cache);
  }
  ErrorInterfaceClientBase Error() const {
    return ErrorInterfaceClientBase(broker, target, callLog, statistics, cache);
  }
  WatchdogResultInterfaceClientBase WatchdogResult() const {
    return WatchdogResultInterfaceClientBase(broker, target, callLog, statistics, cache);
  }

 private:
  ModuleConnection broker;
  ModuleConnection target;
  std::shared_ptr<Logger> callLog;
  std::shared_ptr<CallStatistics> statistics;
  std::shared_ptr<BrokerCache> cache;
};

class ReportingClientsTest : public ::testing::Test {
 protected:
  // Empties the module log of what came before, then makes the peer known at the broker under the
  // name the tests look up.
  void SetUp() override {
    testing::CaptureModuleLog().Take();
    peer.RegisterAt(*broker.broker, "Peer");
  }

  // Reads the statistics and cache members at the time of the call. A test that replaces one of
  // them affects the clients made afterwards, not a Clients object it already holds.
  Clients To(const ModuleConnection& target) const {
    return Clients(broker.record, target, callLog.GetLogger(), statistics, cache);
  }
  // Gives a name but no host or port, so the client has to ask the broker, or the cache, for the
  // address.
  Clients ToPeer() const { return To(ModuleConnection(MakeInfo("Peer", "", 0))); }

  // The one report that several tests send with the same arguments. It returns the id the peer
  // answered with and lets a failure's exception pass through to the test.
  std::string SetDeviceError(const Clients& clients) {
    RequestId result;
    clients.RuntimeError().SetDeviceError(result, MakeCaller("10.0.0.5", 9090), Chain("c1"),
                                          Server("s1", "p1"), Errors());
    return result.id;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its cache before the two
  // servers are torn down.
  BrokerFixture broker;
  PeerFixture peer;
  testing::CapturedLog callLog;
  std::shared_ptr<CallStatistics> statistics = std::make_shared<CallStatistics>();
  std::shared_ptr<BrokerCache> cache = std::make_shared<BrokerCache>();
};

// Runs the seven operations through one cache against the same peer. Every case checks the
// returned id, the method seen by the peer, the exact call log record and the count; the end of
// the test then checks how far connections and lookups were reused.
TEST_F(ReportingClientsTest, EachOperationReachesThePeerOnceAndIsLoggedAndCounted) {
  const Caller caller = MakeCaller("10.0.0.5", 9090);
  const std::string errorLine = kIndent + "[error WARNING_(4),TIMEOUT(34),Where=here]";
  struct Case {
    std::string method;
    std::function<std::string(const Clients&)> call;  // returns the result's id
    std::string record;                               // empty: not logged
  };
  const std::vector<Case> cases{
      {"SetProjectOperationProgress",
       [&](const Clients& clients) {
         RequestId result;
         clients.Progress().SetProjectOperationProgress(result, caller, Chain("c1"), Project("p1"),
                                                        ProjectProgressOperation::CLOSING_);
         return result.id;
       },
       "<<< ProgressInterface::SetProjectOperationProgress\n" + kIndent +
           "[request reply-SetProjectOperationProgress]\n" + kIndent + "[caller 10.0.0.5,9090]\n" +
           kIndent + "[chain c1]\n" + kIndent + "[project p1]\n" + kIndent +
           "[ProjectProgressOperation CLOSING_(3)]"},
      {"SetDeviceOperationProgress",
       [&](const Clients& clients) {
         RequestId result;
         clients.Progress().SetDeviceOperationProgress(result, caller, Chain("c1"),
                                                       Server("s1", "p1"),
                                                       ServerProgressOperation::STARTING_);
         return result.id;
       },
       "<<< ProgressInterface::SetDeviceOperationProgress\n" + kIndent +
           "[request reply-SetDeviceOperationProgress]\n" + kIndent + "[caller 10.0.0.5,9090]\n" +
           kIndent + "[chain c1]\n" + kIndent + "[server s1]\n" + kIndent + "[project p1]\n" +
           kIndent + "[client ]\n" + kIndent + "[ServerProgressOperation STARTING_(3)]"},
      {"SetDashboardError",
       [&](const Clients& clients) {
         RequestId result;
         clients.RuntimeError().SetDashboardError(result, caller, Chain("c1"), "board", Errors());
         return result.id;
       },
       "<<< RuntimeErrorInterface::SetDashboardError\n" + kIndent +
           "[request reply-SetDashboardError]\n" + kIndent + "[caller 10.0.0.5,9090]\n" + kIndent +
           "[chain c1]\n" + kIndent + "[id board]\n" + errorLine},
      {"SetProjectError",
       [&](const Clients& clients) {
         RequestId result;
         clients.RuntimeError().SetProjectError(result, caller, Chain("c1"), Project("p1"),
                                                Errors());
         return result.id;
       },
       "<<< RuntimeErrorInterface::SetProjectError\n" + kIndent +
           "[request reply-SetProjectError]\n" + kIndent + "[caller 10.0.0.5,9090]\n" + kIndent +
           "[chain c1]\n" + kIndent + "[project p1]\n" + errorLine},
      {"SetDeviceError", [&](const Clients& clients) { return SetDeviceError(clients); },
       "<<< RuntimeErrorInterface::SetDeviceError\n" + kIndent +
           "[request reply-SetDeviceError]\n" + kIndent + "[caller 10.0.0.5,9090]\n" + kIndent +
           "[chain c1]\n" + kIndent + "[server s1]\n" + kIndent + "[project p1]\n" + kIndent +
           "[client ]\n" + errorLine},
      {"Error",
       [&](const Clients& clients) {
         clients.Error().Error(MakeRequestId("q1"), Chain("c1"), Errors());
         // Error and Ping have no result record, so a fixed text fills in for the id and lets the
         // common check below apply to them too.
         return std::string("reply-Error");
       },
       "<<< ErrorInterface::Error\n" + kIndent + "[request q1]\n" + kIndent + "[chain c1]\n" +
           errorLine},
      {"Ping",
       [&](const Clients& clients) {
         clients.WatchdogResult().Ping(MakeRequestId("q2"));
         return std::string("reply-Ping");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // New statistics for every case keep the expected count at 1. The cache stays the same on
    // purpose, as the connection and lookup totals at the end depend on it.
    statistics = std::make_shared<CallStatistics>();
    // The peer keeps its reports over the whole test, so a case can only check that exactly one
    // was added.
    const size_t before = peer.peer->Reports().size();
    EXPECT_EQ(c.call(ToPeer()), "reply-" + c.method);

    const std::vector<testing::Report> calls = peer.peer->Reports();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, c.method);
    // Ping has an empty expected record and must log nothing, yet it is still counted as a sent
    // call below.
    EXPECT_EQ(callLog.Take(),
              c.record.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.record});
    EXPECT_EQ(statistics->GetSentCalls(), 1);
    EXPECT_EQ(statistics->GetSentByName(), (std::map<std::string, int32_t>{{c.method, 1}}));
  }
  // The positions follow the order of the cases: Error is the sixth entry and Ping the seventh.
  // These two have no id from the peer, so the one that was sent is checked instead.
  EXPECT_EQ(peer.peer->Reports()[5].requestId, "q1");
  EXPECT_EQ(peer.peer->Reports()[6].requestId, "q2");
  // One connection and one lookup per service, each reused by its later calls.
  EXPECT_EQ(peer.server.Accepted(), 4);
  // Seven calls use four services: two go to progress, three to runtime errors, and one each to
  // error and watchdog result. That is why four lookups are enough.
  EXPECT_EQ(broker.broker->GetInfoCalls(), 4);
}

TEST_F(ReportingClientsTest, APooledConnectionThePeerClosedCostsOneRetryNotADoubleCall) {
  // The reply still arrives, so the first call succeeds and its connection goes back to the pool,
  // although the server is about to close it.
  peer.processor->hangUp = true;  // the peer drops the connection after answering
  SetDeviceError(ToPeer());
  // Without this wait the second call might start before the server has closed the connection, and
  // the test would not reliably meet a stale one.
  ASSERT_TRUE(peer.server.WaitForOpen(0));
  peer.processor->hangUp = false;
  callLog.Take();
  statistics = std::make_shared<CallStatistics>();

  EXPECT_EQ(SetDeviceError(ToPeer()), "reply-SetDeviceError");
  // One report from each call: the attempt on the stale connection did not reach the processor, so
  // the retry did not repeat the operation. The two accepted connections are the first one and its
  // replacement.
  EXPECT_EQ(peer.peer->Reports().size(), 2u);
  EXPECT_EQ(peer.server.Accepted(), 2);
  EXPECT_EQ(callLog.Take().size(), 1u);
  // The failed attempt is not counted, and neither is the first call, which went to the statistics
  // object replaced above.
  EXPECT_EQ(statistics->GetSentCalls(), 1);
}

// A watchdog answer goes to an address the pinging party chose: a new
// connection there is made once, but a pooled one gone stale is still
// retried on a new one, so the answer is not lost.
TEST_F(ReportingClientsTest, AWatchdogAnswerConnectsOnceYetRetriesAStalePooledConnection) {
  // Has an address and no name, so the broker is not needed; the last check of this test confirms
  // that it was not asked.
  const ModuleConnection atPeer(MakeInfo("", "127.0.0.1", peer.server.Port()));
  peer.processor->hangUp = true;  // the peer drops the connection after answering
  To(atPeer).WatchdogResult().Ping(MakeRequestId("first"));
  ASSERT_TRUE(peer.server.WaitForOpen(0));
  // The pooled connection is stale by now, so this answer needs a second attempt. The flag is
  // still set, but the server hangs up only after replying, so the call succeeds.
  To(atPeer).WatchdogResult().Ping(MakeRequestId("second"));
  EXPECT_EQ(peer.peer->Reports().size(), 2u);
  EXPECT_EQ(peer.server.Accepted(), 2);

  testing::RawServer hangsUp([](int) {});  // accepts, then closes at once
  const ModuleConnection atHangsUp(MakeInfo("", "127.0.0.1", hangsUp.Port()));
  EXPECT_THROW(To(atHangsUp).WatchdogResult().Ping(MakeRequestId("lost")), Exception);
  // One connection and no more. The failure happened on a new connection, unlike above, where the
  // pooled one failed and a second attempt was made.
  EXPECT_EQ(hangsUp.Accepted(), 1);
  EXPECT_EQ(broker.broker->GetInfoCalls(), 0);
}

TEST_F(ReportingClientsTest, APeerThatIsDownFailsAfterTwoAttemptsWithTheDocumentedMessage) {
  // Nothing is listening on this port, so opening the connection fails and no call is ever sent.
  const int port = testing::FreePort();
  broker.broker->Register(MakeInfo("Down", "127.0.0.1", port));
  const std::string record = "Down BrokerModuleInterface 127.0.0.1 " + std::to_string(port) + ": ";
  try {
    SetDeviceError(To(ModuleConnection(MakeInfo("Down", "", 0))));
    FAIL() << "the report did not fail";
  } catch (const Exception& error) {
    const std::string message = ErrorMessageOf(error);
    // The outer text names the target and the operation; its detail is the
    // inner Exception of the second attempt's open.
    const std::regex form(
        std::regex_replace(record, std::regex("[.]"), "\\.") +
        "\n    \\[error ERROR_\\(3\\),COMMUNICATION_ERROR\\(62\\),ErrorMessage=" +
        std::regex_replace(record, std::regex("[.]"), "\\.") +
        "[^;]+; function:ovra::moduleserverlib::ThriftCall<class RuntimeErrorInterfaceClient>::"
        "OpenTransport; line:[0-9]+\\]"
        "; function:ovra::moduleserverlib::RuntimeErrorInterfaceClientBase::SetDeviceError; "
        "line:[0-9]+");
    EXPECT_TRUE(std::regex_match(message, form)) << message;
  }
  // One lookup per attempt: after the first failure the second attempt asks the broker again and
  // does not rely on the address it just failed to reach.
  EXPECT_EQ(broker.broker->GetInfoCalls(), 2);
  // Logging and counting come after a successful answer, so a failed report leaves no trace in
  // either.
  EXPECT_TRUE(callLog.Take().empty());
  EXPECT_EQ(statistics->GetSentCalls(), 0);
}

TEST_F(ReportingClientsTest, HostOnlyIsJudgedOnTheTargetAsPassed) {
  struct Case {
    const char* what;
    NetworkMode::type passed;
    NetworkMode::type registered;
    std::string expectedHost;
  };
  const std::vector<Case> cases{
      {"host-only target", NetworkMode::HOSTONLY_, NetworkMode::NORMAL_, "192.168.56.1"},
      {"only the looked-up record host-only", NetworkMode::NORMAL_, NetworkMode::HOSTONLY_,
       "10.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With the old cache the second case would find the record of the first one and never see the
    // mode registered on the next line.
    cache = std::make_shared<BrokerCache>();
    peer.RegisterAt(*broker.broker, "Peer", c.registered);
    Caller caller = MakeCaller("10.0.0.5", 9090);
    RequestId result;
    To(ModuleConnection(MakeInfo("Peer", "", 0, c.passed)))
        .RuntimeError()
        .SetDeviceError(result, caller, Chain("c1"), Server("s1", "p1"), Errors());
    // And once more from the cache, which now holds the registered mode.
    To(ModuleConnection(MakeInfo("Peer", "", 0, c.passed)))
        .Progress()
        .SetDeviceOperationProgress(result, caller, Chain("c1"), Server("s1", "p1"),
                                    ServerProgressOperation::STARTING_);

    // The rewrite is done on a copy; the caller passed in by the test keeps its host, and so can
    // be used again for the second call.
    EXPECT_EQ(caller.host, "10.0.0.5");
    const std::vector<testing::Report> calls = peer.peer->Reports();
    // Guards the subtraction below, which is unsigned and would wrap around with fewer than two
    // reports. The last two belong to this case, the earlier ones to the case before.
    ASSERT_GE(calls.size(), 2u);
    for (size_t i = calls.size() - 2; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].caller.host, c.expectedHost);
      EXPECT_EQ(calls[i].caller.port, 9090);
    }
    const std::vector<std::string> records = callLog.Take();
    ASSERT_EQ(records.size(), 2u);
    for (const std::string& text : records) {
      // The call log shows the caller as it was sent, so the rewritten host appears there too.
      EXPECT_NE(text.find("[caller " + c.expectedHost + ",9090]"), std::string::npos) << text;
    }
  }
}

// Reads each call and answers it with what `reply` writes after the message
// header of type `type`: a hand-made reply no generated server would send.
class HandmadeReplyProcessor : public apache::thrift::TProcessor {
 public:
  using Reply = std::function<void(apache::thrift::protocol::TProtocol&)>;
  HandmadeReplyProcessor(apache::thrift::protocol::TMessageType type, Reply reply)
      : type(type), reply(std::move(reply)) {}

  // Takes in the whole request before answering, so that nothing of it is left on the connection
  // to be read as the start of the next call.
  bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
               std::shared_ptr<apache::thrift::protocol::TProtocol> out, void*) override {
    std::string name;
    apache::thrift::protocol::TMessageType received;
    int32_t sequence = 0;
    in->readMessageBegin(name, received, sequence);
    // Steps over the arguments by their wire types alone, which lets one processor serve any
    // operation without knowing its parameters.
    in->skip(apache::thrift::protocol::T_STRUCT);
    in->readMessageEnd();
    in->getTransport()->readEnd();
    ++calls;
    // Sends back the name and sequence number it received, as a client expects, so that only the
    // message type and the body differ from a normal reply.
    out->writeMessageBegin(name, type, sequence);
    reply(*out);
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    out->getTransport()->flush();
    // Keeps the connection open, so a failed attempt is caused by the reply and not by a hang-up.
    return true;
  }

  // Raised on a server thread and read by the test, hence atomic.
  std::atomic<int> calls{0};

 private:
  const apache::thrift::protocol::TMessageType type;
  const Reply reply;
};

// A reply whose result record lacks field 0.
std::shared_ptr<HandmadeReplyProcessor> NoResultProcessor() {
  // Thrift carries a return value in field 0 of the result record. Here the stop mark follows at
  // once, so the record is well formed but tells the client nothing.
  return std::make_shared<HandmadeReplyProcessor>(
      apache::thrift::protocol::T_REPLY, [](apache::thrift::protocol::TProtocol& out) {
        out.writeStructBegin("result");
        out.writeFieldStop();
        out.writeStructEnd();
      });
}

// An application exception carrying `message`.
std::shared_ptr<HandmadeReplyProcessor> ExceptionProcessor(const std::string& message) {
  // The message type makes the client read the body as an application exception and throw it. The
  // text is captured by value because the processor keeps the function after this one has
  // returned.
  return std::make_shared<HandmadeReplyProcessor>(
      apache::thrift::protocol::T_EXCEPTION, [message](apache::thrift::protocol::TProtocol& out) {
        apache::thrift::TApplicationException(message).write(&out);
      });
}

TEST_F(ReportingClientsTest, AReplyWithoutResultFailsBothAttemptsWithMissingResult) {
  auto handmade = NoResultProcessor();
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  // The clients put the service name in front of each method name, so the processor has to be
  // registered under that same name to be found.
  processor->registerProcessor("RuntimeErrorInterface", handmade);
  testing::TestServer server(processor);
  broker.broker->Register(MakeInfo("Mute", "127.0.0.1", server.Port()));
  try {
    RequestId result;
    To(ModuleConnection(MakeInfo("Mute", "", 0)))
        .RuntimeError()
        .SetDashboardError(result, MakeCaller("10.0.0.5", 9090), Chain("c1"), "board", Errors());
    FAIL() << "the report did not fail";
  } catch (const Exception& error) {
    const std::string message = ErrorMessageOf(error);
    // The client's own text for a missing result is expected here, with the target in front and
    // the operation behind it. Unlike the failed open, no inner error is nested in the message.
    EXPECT_TRUE(std::regex_match(
        message,
        std::regex("Mute BrokerModuleInterface 127\\.0\\.0\\.1 " + std::to_string(server.Port()) +
                   ": SetDashboardError failed: unknown result; function:"
                   "ovra::moduleserverlib::RuntimeErrorInterfaceClientBase::SetDashboardError; "
                   "line:[0-9]+")))
        << message;
  }
  // The request reached the peer both times. A peer whose answer can't be used may thus see the
  // same report twice, in contrast to one that did answer properly.
  EXPECT_EQ(handmade->calls, 2);
  EXPECT_TRUE(callLog.Take().empty());
  EXPECT_EQ(statistics->GetSentCalls(), 0);
}

// The failure's text goes to other modules: the peer's message is in it as
// given, bounded once.
TEST_F(ReportingClientsTest, APeersExceptionTextIsBoundedInTheFailure) {
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  processor->registerProcessor(
      "RuntimeErrorInterface",
      ExceptionProcessor("Bad\n2026-01-01 forged" + std::string(1 << 20, 'x')));
  testing::TestServer server(processor);
  broker.broker->Register(MakeInfo("Hostile", "127.0.0.1", server.Port()));
  try {
    SetDeviceError(To(ModuleConnection(MakeInfo("Hostile", "", 0))));
    FAIL() << "the report did not fail";
  } catch (const Exception& error) {
    const std::string message = ErrorMessageOf(error);
    // The line break is still a real one, so the text is passed on unescaped at this point.
    EXPECT_NE(message.find(": Bad\n2026-01-01 forgedxxx"), std::string::npos)
        << message.substr(0, 1000);
    // The cut text states its full length: 21 bytes of "Bad", line break and the rest up to
    // "forged", plus 1048576 of "x", make 1048597. The function name follows directly, so the cut
    // affects the peer's text and not what comes after it.
    EXPECT_NE(message.find("(1048597 bytes); function:"), std::string::npos)
        << message.substr(0, 1000);
    // Twice the limit leaves room for the target and function names around the text, yet would not
    // fit a message of a megabyte.
    EXPECT_LT(message.size(), 2 * kPassedOnBytes);
  }
}

// A call log destination that always fails.
class FailingWriter : public LogWriter {
 public:
  // Throws on every write, so the failure comes at the logging step, when the peer has already
  // done its work.
  void Write(std::string_view, int) override { throw std::runtime_error("disk full"); }
};

// Once the peer has answered, a retry would carry out the report a second time. A failure in the
// steps after the answer must therefore neither reach the caller nor start another attempt.
TEST_F(ReportingClientsTest, AFailureAfterThePeerAnsweredIsLoggedAndTheCallNotRepeated) {
  auto failingLog = std::make_shared<Logger>(7, std::make_shared<FailingWriter>());
  const Clients clients(broker.record, ModuleConnection(MakeInfo("Peer", "", 0)), failingLog,
                        statistics, cache);
  EXPECT_EQ(SetDeviceError(clients), "reply-SetDeviceError");
  EXPECT_EQ(peer.peer->Reports().size(), 1u);
  // The call is counted even though its log record failed, because it was sent and answered.
  EXPECT_EQ(statistics->GetSentCalls(), 1);
  // The module log is a different destination from the failing call log, which is why the problem
  // can still be recorded and read here.
  const std::vector<std::string> lines = testing::CaptureModuleLog().Take();
  EXPECT_TRUE(testing::AnyRecordContains(
      lines,
      "ovra::moduleserverlib::RuntimeErrorInterfaceClientBase::SetDeviceError: the peer answered, "
      "but the call log record failed; the call is not sent again"));
  EXPECT_TRUE(testing::AnyRecordContains(lines, "standard exception: disk full"));
}

}  // namespace
}  // namespace ovra::moduleserverlib
