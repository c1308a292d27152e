// The services on the wire as the generated clients speak them: message
// names, argument field ids and types, and the missing-result failure.
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>

#include <functional>
#include <string>
#include <vector>

#include "BrokerModuleInterface.h"
#include "ErrorInterface.h"
#include "NotificationRegistrationInterface.h"
#include "ProgressInterface.h"
#include "RuntimeErrorInterface.h"
#include "StatisticInterface.h"
#include "WatchdogInterface.h"
#include "WatchdogResultInterface.h"
#include "moduleserver/wire/records.h"
#include "support/wirehelpers.h"

namespace ovra::moduleserverlib {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TProtocol;
using testing::MemoryWire;
using testing::WireField;

using Layout = std::vector<WireField>;

// The generated clients, all writing to one in-memory output and reading
// from one in-memory input.
struct Clients {
  // The input is the reply that the recv_ calls will read. Tests that only send leave it empty.
  explicit Clients(const std::string& input = "") : in(input) {}

  // The two wires must stay declared before the clients: members are initialised in the order of
  // declaration, and each client takes its protocols from them.
  MemoryWire in;
  MemoryWire out;
  // The generated constructors take the input protocol first and the output protocol second.
  BrokerModuleInterfaceClient broker{in.protocol, out.protocol};
  ErrorInterfaceClient error{in.protocol, out.protocol};
  ProgressInterfaceClient progress{in.protocol, out.protocol};
  RuntimeErrorInterfaceClient runtime{in.protocol, out.protocol};
  WatchdogInterfaceClient watchdog{in.protocol, out.protocol};
  WatchdogResultInterfaceClient watchdogResult{in.protocol, out.protocol};
  NotificationRegistrationInterfaceClient registration{in.protocol, out.protocol};
  StatisticInterfaceClient statistic{in.protocol, out.protocol};
};

// One call and the message it has to produce. The method alone does not identify the service,
// since several services share names such as Register and Ping.
struct CallCase {
  std::string method;
  // Receives the clients as a parameter, so the same case can be run on a fresh set.
  std::function<void(Clients&)> send;
  Layout arguments;
};

// Only the send_ half of each client is called, so no server or reply is needed. The message is
// then read back from the output wire and its name, type, sequence number and argument fields are
// compared.
TEST(ServiceCalls, NameTypeSequenceAndArgumentFields) {
  const Caller caller = MakeCaller("10.0.0.5", 9090);
  const ChainId chain;
  const ProjectId project;
  const ServerId server;
  const std::vector<ErrorDefinition> errors(2);
  // An enumeration travels as a 32-bit integer, hence T_I32 for the fourth argument.
  const Layout recordsThenEnum = {{1, T_STRUCT}, {2, T_STRUCT}, {3, T_STRUCT}, {4, T_I32}};
  const Layout fourRecords = {{1, T_STRUCT}, {2, T_STRUCT}, {3, T_STRUCT}, {4, T_STRUCT}};
  const Layout recordsThenErrors = {{1, T_STRUCT}, {2, T_STRUCT}, {3, T_STRUCT}, {4, T_LIST}};

  const std::vector<CallCase> cases = {
      {"Register", [](Clients& c) { c.broker.send_Register(ModuleConnectionInfo()); },
       {{1, T_STRUCT}}},
      {"Unregister", [](Clients& c) { c.broker.send_Unregister("m"); }, {{1, T_STRING}}},
      {"GetInfo", [](Clients& c) { c.broker.send_GetInfo("m"); }, {{1, T_STRING}}},
      {"Error", [&](Clients& c) { c.error.send_Error(RequestId(), chain, errors); },
       {{1, T_STRUCT}, {2, T_STRUCT}, {3, T_LIST}}},
      {"SetProjectOperationProgress",
       [&](Clients& c) {
         c.progress.send_SetProjectOperationProgress(caller, chain, project,
                                                     ProjectProgressOperation::CLOSING_);
       },
       recordsThenEnum},
      {"SetProjectState",
       [&](Clients& c) {
         c.progress.send_SetProjectState(caller, chain, project, ProjectState::OPEN_);
       },
       recordsThenEnum},
      {"SetProjectMemInfo",
       [&](Clients& c) { c.progress.send_SetProjectMemInfo(caller, chain, project, MemoryInfo()); },
       fourRecords},
      {"SetDeviceOperationProgress",
       [&](Clients& c) {
         c.progress.send_SetDeviceOperationProgress(caller, chain, server,
                                                    ServerProgressOperation::STARTING_);
       },
       recordsThenEnum},
      {"SetDeviceState",
       [&](Clients& c) {
         c.progress.send_SetDeviceState(caller, chain, server, ServerState::STARTED_);
       },
       recordsThenEnum},
      {"SetDeviceProgressData",
       [&](Clients& c) {
         c.progress.send_SetDeviceProgressData(caller, chain, server, ProgressData());
       },
       fourRecords},
      {"SetDashboardError",
       [&](Clients& c) { c.runtime.send_SetDashboardError(caller, chain, "dash", errors); },
       {{1, T_STRUCT}, {2, T_STRUCT}, {3, T_STRING}, {4, T_LIST}}},
      {"SetProjectError",
       [&](Clients& c) { c.runtime.send_SetProjectError(caller, chain, project, errors); },
       recordsThenErrors},
      {"SetDeviceError",
       [&](Clients& c) { c.runtime.send_SetDeviceError(caller, chain, server, errors); },
       recordsThenErrors},
      {"Ping", [&](Clients& c) { c.watchdog.send_Ping(caller); }, {{1, T_STRUCT}}},
      {"Ping", [](Clients& c) { c.watchdogResult.send_Ping(RequestId()); }, {{1, T_STRUCT}}},
      {"Register", [](Clients& c) { c.registration.send_Register("h", 1); },
       {{1, T_STRING}, {2, T_I32}}},
      {"Unregister", [](Clients& c) { c.registration.send_Unregister("h", 1); },
       {{1, T_STRING}, {2, T_I32}}},
      {"GetStatistics", [](Clients& c) { c.statistic.send_GetStatistics(); }, {}},
      {"GetCallerStatistics", [](Clients& c) { c.statistic.send_GetCallerStatistics(); }, {}},
  };
  for (const CallCase& call : cases) {
    // A new set for each case, so that the output holds exactly one message when it is read.
    Clients clients;
    call.send(clients);
    const testing::WireMessage message = testing::ReadMessage(clients.out.Bytes());
    EXPECT_EQ(message.name, call.method);
    EXPECT_EQ(message.type, T_CALL) << call.method;
    // The generated clients send 0 as the sequence number.
    EXPECT_EQ(message.sequenceId, 0) << call.method;
    // Ids, types and their order all have to match. A method without arguments, such as
    // GetStatistics, must have an empty list.
    EXPECT_EQ(message.fields, call.arguments) << call.method;
  }
}

// A reply message whose result record holds the given fields.
std::string Reply(const std::string& method, const std::function<void(TProtocol&)>& fields) {
  // Builds the message by hand, without the generated result types, so a test can also make
  // replies that leave the result out. The callback writes complete fields, while the stop mark
  // and the closing calls are added here.
  MemoryWire wire;
  wire.protocol->writeMessageBegin(method, T_REPLY, 0);
  wire.protocol->writeStructBegin("");
  fields(*wire.protocol);
  // The reader takes fields until it meets this mark, so even a record without fields needs it.
  wire.protocol->writeFieldStop();
  wire.protocol->writeStructEnd();
  wire.protocol->writeMessageEnd();
  return wire.Bytes();
}

// A well-formed reply whose result record has no field at all. For a method that returns something
// this is a missing result, and for one that returns nothing it is the normal answer.
std::string EmptyReply(const std::string& method) {
  return Reply(method, [](TProtocol&) {});
}

struct ReceiveCase {
  std::string method;
  std::function<void(Clients&)> receive;
};

// The recv_ half reads the prepared reply without a request having been sent. When the result
// field is absent it must throw, and must not return with an output that was never filled.
TEST(ServiceReplies, ResultMissingFromReplyFailsNamingTheMethod) {
  // The output shared by the cases that return a RequestId. The lambdas hold it by reference, and
  // no case is expected to fill it.
  RequestId request;
  const std::vector<ReceiveCase> cases = {
      {"GetInfo",
       [](Clients& c) {
         ModuleConnectionInfo info;
         c.broker.recv_GetInfo(info);
       }},
      {"SetProjectOperationProgress",
       [&](Clients& c) { c.progress.recv_SetProjectOperationProgress(request); }},
      {"SetProjectState", [&](Clients& c) { c.progress.recv_SetProjectState(request); }},
      {"SetProjectMemInfo", [&](Clients& c) { c.progress.recv_SetProjectMemInfo(request); }},
      {"SetDeviceOperationProgress",
       [&](Clients& c) { c.progress.recv_SetDeviceOperationProgress(request); }},
      {"SetDeviceState", [&](Clients& c) { c.progress.recv_SetDeviceState(request); }},
      {"SetDeviceProgressData",
       [&](Clients& c) { c.progress.recv_SetDeviceProgressData(request); }},
      {"SetDashboardError", [&](Clients& c) { c.runtime.recv_SetDashboardError(request); }},
      {"SetProjectError", [&](Clients& c) { c.runtime.recv_SetProjectError(request); }},
      {"SetDeviceError", [&](Clients& c) { c.runtime.recv_SetDeviceError(request); }},
      {"Ping", [&](Clients& c) { c.watchdog.recv_Ping(request); }},
  };
  for (const ReceiveCase& call : cases) {
    Clients clients(EmptyReply(call.method));
    try {
      call.receive(clients);
      // Without this line a recv_ call that simply returned would let the case pass.
      ADD_FAILURE() << call.method << " accepted a reply without result";
    } catch (const TApplicationException& e) {
      // The type is what callers can test for, and the text names the method, for example "GetInfo
      // failed: unknown result".
      EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT) << call.method;
      EXPECT_STREQ(e.what(), (call.method + " failed: unknown result").c_str());
    }
  }
}

// The counterpart of the test above: the same kind of empty reply has to be accepted here. Ping
// appears in both, because the watchdog's Ping returns a RequestId and the Ping of the result
// service returns nothing.
TEST(ServiceReplies, MethodsWithoutResultAcceptAnEmptyReply) {
  const std::vector<ReceiveCase> cases = {
      {"Register", [](Clients& c) { c.broker.recv_Register(); }},
      {"Unregister", [](Clients& c) { c.broker.recv_Unregister(); }},
      {"Error", [](Clients& c) { c.error.recv_Error(); }},
      {"Ping", [](Clients& c) { c.watchdogResult.recv_Ping(); }},
      {"Register", [](Clients& c) { c.registration.recv_Register(); }},
      {"Unregister", [](Clients& c) { c.registration.recv_Unregister(); }},
  };
  for (const ReceiveCase& call : cases) {
    Clients clients(EmptyReply(call.method));
    EXPECT_NO_THROW(call.receive(clients)) << call.method;
  }
}

// Thrift puts a method's return value in field 0 of the result record. Writing that field by hand
// checks the id itself, and not merely that the generated code agrees with itself.
TEST(ServiceReplies, ResultTravelsInFieldZero) {
  ModuleConnectionInfo sent;
  sent.name = "Broker";
  sent.host = "h";
  sent.port = 9090;
  sent.mode = NetworkMode::HOSTONLY_;
  // The record must be filled before this point, because Reply runs the callback at once and the
  // bytes are complete when the clients are built.
  Clients clients(Reply("GetInfo", [&](TProtocol& out) {
    out.writeFieldBegin("success", T_STRUCT, 0);
    sent.write(&out);
    out.writeFieldEnd();
  }));
  ModuleConnectionInfo received;
  clients.broker.recv_GetInfo(received);
  // Compares the whole record, so a field lost or changed on the way would show.
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace ovra::moduleserverlib
