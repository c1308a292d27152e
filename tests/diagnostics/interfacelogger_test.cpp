// InterfaceLogger: the interface-call records, written on Flush at DEBUG_.
#include "moduleserver/diagnostics/interfacelogger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "moduleserver/wire/records.h"
#include "support/logcapture.h"

namespace ovra::moduleserverlib {
namespace {

using testing::CapturedLog;
using Records = std::vector<std::string>;

// Continuation lines of a record are indented by 28 blanks.
const std::string kIndent(28, ' ');

// Starts with the line break, so details can simply be joined to the header. Detail("server s1")
// is a line break, 28 blanks and "[server s1]".
std::string Detail(const std::string& text) { return "\n" + kIndent + "[" + text + "]"; }

// Leaves the client id alone, so it is empty and its flag is unset unless a test sets it.
ServerId Server(const std::string& id, const std::string& project) {
  ServerId server;
  server.id = id;
  server.project_id.id = project;
  return server;
}

ChainId Chain(const std::string& id) {
  ChainId chain;
  chain.id = id;
  return chain;
}

// LogServer alone adds three lines, for server, project and client. With the header, request,
// caller, chain and operation that makes eight, yet Flush writes them as a single record, hence
// one entry in the expected list.
TEST(InterfaceLogger, OutgoingDeviceProgressIsEightLines) {
  CapturedLog log;
  InterfaceLogger record("ProgressInterface", log.GetLogger());
  record.LogOutgoing("SetDeviceOperationProgress");
  record.LogRequest(MakeRequestId("3f0c"));
  record.LogCaller(MakeCaller("10.0.0.5", 9090));
  record.LogChain(Chain("9a41"));
  record.LogServer(Server("s1", "p1"));
  record.LogServerOperation(ServerProgressOperation::STARTING_);
  record.Flush();
  EXPECT_EQ(log.Take(), Records{"<<< ProgressInterface::SetDeviceOperationProgress" +
                                Detail("request 3f0c") + Detail("caller 10.0.0.5,9090") +
                                Detail("chain 9a41") + Detail("server s1") +
                                Detail("project p1") + Detail("client ") +
                                Detail("ServerProgressOperation STARTING_(3)")});
}

// An incoming call is marked ">>>", an outgoing one "<<<". Parameters may be text or numbers and
// keep the order of the calls. An empty value keeps its line, with the blank after the name:
// "[empty ]".
TEST(InterfaceLogger, IncomingRegistrationWithParameters) {
  CapturedLog log;
  InterfaceLogger record("NotificationRegistrationInterface", log.GetLogger());
  record.LogIncoming("Register");
  record.LogParameter("host", "10.0.0.5");
  record.LogParameter("port", 9090);
  record.LogParameter("offset", -5);
  record.LogParameter("empty", "");
  record.Flush();
  EXPECT_EQ(log.Take(), Records{">>> NotificationRegistrationInterface::Register" +
                                Detail("host 10.0.0.5") + Detail("port 9090") +
                                Detail("offset -5") + Detail("empty ")});
}

// The client line is written whatever the flag says, with the member's text.
TEST(InterfaceLogger, ClientLineIsAlwaysWritten) {
  ServerId set = Server("s1", "p1");
  // The generated setter stores the text and also raises the field's isset flag.
  set.__set_client_id("c7");
  ServerId textWithoutFlag = Server("s1", "p1");
  // Plain assignment stores the text but leaves the isset flag down. The line must show "c8" all
  // the same.
  textWithoutFlag.client_id = "c8";
  const std::vector<std::pair<ServerId, std::string>> cases = {
      {Server("s1", "p1"), "client "}, {set, "client c7"}, {textWithoutFlag, "client c8"}};
  for (const auto& [server, clientLine] : cases) {
    CapturedLog log;
    InterfaceLogger record("ProgressInterface", log.GetLogger());
    record.LogServer(server);
    record.Flush();
    // No call was logged first, so the record has no header and begins with the line break of its
    // first detail.
    EXPECT_EQ(log.Take(), Records{Detail("server s1") + Detail("project p1") + Detail(clientLine)});
  }
}

TEST(InterfaceLogger, OperationsByNameOrBareNumber) {
  CapturedLog log;
  InterfaceLogger record("ProgressInterface", log.GetLogger());
  record.LogProjectOperation(ProjectProgressOperation::CLOSING_);
  // 42 names no operation, so the bare number is written where a known one reads "CLOSING_(3)".
  record.LogProjectOperation(static_cast<ProjectProgressOperation::type>(42));
  record.LogServerOperation(ServerProgressOperation::TRANSFERRING_BACKUP);
  record.LogServerOperation(static_cast<ServerProgressOperation::type>(42));
  record.LogProject([] {
    ProjectId project;
    project.id = "p9";
    return project;
  }());
  record.Flush();
  EXPECT_EQ(log.Take(), Records{Detail("ProjectProgressOperation CLOSING_(3)") +
                                Detail("ProjectProgressOperation 42") +
                                Detail("ServerProgressOperation TRANSFERRING_BACKUP(15)") +
                                Detail("ServerProgressOperation 42") + Detail("project p9")});
}

// Errors have the same inner form as in an exception's text, but as details of the record. The
// name "errors" passed in appears nowhere; each line starts with "error".
TEST(InterfaceLogger, ErrorListOneLinePerRecordWithoutItsName) {
  ErrorList errors = Exception(ServerErrorCodes::COMMUNICATION_ERROR, "ErrorMessage", "refused",
                               Severity::ERROR_)
                         .GetErrors();
  errors.push_back(Exception(Severity::WARNING_, ServerErrorCodes::TIMEOUT).GetErrors()[0]);
  // Neither 9 nor 180 has a name, so both appear as numbers. Two default values have empty names
  // and texts and add ",=,=".
  errors.push_back(Exception(static_cast<Severity::type>(9), static_cast<ServerErrorCodes::type>(180),
                             {ErrorValue(), ErrorValue()})
                       .GetErrors()[0]);
  CapturedLog log;
  InterfaceLogger record("ErrorInterface", log.GetLogger());
  record.LogOutgoing("Error");
  record.LogErrorList("errors", errors);
  // An empty list adds no line, so the expected record ends with the third error.
  record.LogErrorList("errors", {});
  record.Flush();
  EXPECT_EQ(log.Take(),
            Records{"<<< ErrorInterface::Error" +
                    Detail("error ERROR_(3),COMMUNICATION_ERROR(62),ErrorMessage=refused") +
                    Detail("error WARNING_(4),TIMEOUT(34)") + Detail("error 9,180,=,=")});
}

// A record is built in place up to a size and on the heap beyond: one of
// several kilobytes is written whole, every byte where it belongs.
TEST(InterfaceLogger, LongRecordIsWrittenWhole) {
  std::string expected = "<<< ErrorInterface::Error";
  ErrorList errors;
  for (char fill : {'a', 'b', 'c', 'd'}) {
    const std::string value(1000, fill);
    errors.push_back(Exception(ServerErrorCodes::TIMEOUT, "detail", value, Severity::ERROR_)
                         .GetErrors()[0]);
    expected += Detail("error ERROR_(3),TIMEOUT(34),detail=" + value);
  }
  CapturedLog log;
  InterfaceLogger record("ErrorInterface", log.GetLogger());
  record.LogOutgoing("Error");
  record.LogErrorList("errors", errors);
  record.Flush();
  EXPECT_EQ(log.Take(), Records{expected});
}

TEST(InterfaceLogger, WritesAtDebugThroughLevelAndFilters) {
  // Two ways to lose a record: this log's level is stricter than DEBUG_, while the next one
  // accepts DEBUG_ but has a filter on "Ping", which occurs in the record.
  CapturedLog belowDebug(Severity::INFORMATION_);
  CapturedLog filtered(Severity::DEBUG_, {"Ping"});
  // The list holds pointers because an initializer list of the logs themselves would need copies
  // of them.
  for (CapturedLog* log : {&belowDebug, &filtered}) {
    InterfaceLogger record("WatchdogInterface", log->GetLogger());
    record.LogIncoming("Ping");
    record.Flush();
    EXPECT_TRUE(log->Take().empty());
  }
}

TEST(InterfaceLogger, NothingWrittenWithoutLogTextOrFlush) {
  // A null logger is accepted: logging a call and flushing must both pass without an exception.
  EXPECT_NO_THROW({
    InterfaceLogger record("ProgressInterface", nullptr);
    record.LogOutgoing("SetDeviceState");
    record.Flush();
  });

  CapturedLog log;
  {
    InterfaceLogger empty("ProgressInterface", log.GetLogger());
    // Flush without any logged text writes nothing, not even an empty record.
    empty.Flush();
    InterfaceLogger unflushed("ProgressInterface", log.GetLogger());
    // The block ends before the log is read, so the destructor has run by then: a record that was
    // not flushed is dropped, not written late.
    unflushed.LogOutgoing("SetDeviceState");
  }
  EXPECT_TRUE(log.Take().empty());
}

TEST(InterfaceLogger, HoldsTheExtraReferenceUntilDestroyed) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    // Moving empties `held`, which leaves the record as the only owner. With a copy, the object
    // would survive the block and the last check would fail. The weak pointer watches without
    // keeping it alive.
    InterfaceLogger record("NotificationRegistrationInterface", nullptr, std::move(held));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ovra::moduleserverlib
