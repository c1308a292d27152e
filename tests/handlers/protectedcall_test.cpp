// Protected calls of the handler bases: whatever the work throws is described
// by one ERROR_ record in the module log and the caller gets an ordinary
// reply; the communicator's missing objects and a communicator that is gone
// take the same path.
#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include <functional>
#include <regex>
#include <stdexcept>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/handlers/brokermoduleinterfacehandlerbase.h"
#include "moduleserverlib/handlers/defaultnotificationregistrationinterfacehandler.h"
#include "moduleserver/outbound/brokercache.h"
#include "support/testcommunicator.h"

namespace {

using ovra::moduleserverlib::BrokerCache;
using ovra::moduleserverlib::Exception;
using ovra::testing::MakeTestCommunicator;
using ovra::testing::TestCommunicator;
using Records = std::vector<std::string>;

// A broker handler whose every operation runs `work`; GetInfo first writes a
// partial result.
class ScriptedBroker : public ovra::moduleserverlib::BrokerModuleInterfaceHandlerBase {
 public:
  using BrokerModuleInterfaceHandlerBase::BrokerModuleInterfaceHandlerBase;

  void HandleRegister(const ModuleConnectionInfo&) override { work(); }
  void HandleUnregister(const std::string&) override { work(); }
  void HandleGetInfo(ModuleConnectionInfo& result, const std::string&) override {
    // Written before the work runs, so a throw leaves a half-filled result whose fate
    // GetInfoAnswersWithThePartialResult can check.
    result.name = "partial";
    work();
  }

  // Does nothing until a test replaces it. An empty std::function would throw when called, and
  // that would be logged like a failure the test had scripted.
  std::function<void()> work = [] {};
};

// The three operations, each called as the host's processor calls it.
const std::vector<std::pair<std::string, std::function<void(BrokerModuleInterfaceIf&)>>>
    kOperations = {
        {"Register", [](BrokerModuleInterfaceIf& b) { b.Register(ModuleConnectionInfo()); }},
        {"Unregister", [](BrokerModuleInterfaceIf& b) { b.Unregister("alarms"); }},
        {"GetInfo",
         [](BrokerModuleInterfaceIf& b) {
           ModuleConnectionInfo result;
           b.GetInfo(result, "alarms");
         }},
};

// The indentation of the lines that follow the heading in an Exception's record.
const std::string kIndent(28, ' ');

// A record that ModuleLog wrote: the thread part, then `text`.
bool IsModuleLogRecord(const std::string& record, const std::string& text) {
  static const std::regex threadPart(R"(\[[0-9a-f]+\] )");
  // The size check must come first: for a record shorter than the text the unsigned subtraction
  // would wrap, and compare would throw. With "[1a] thrift exception: closed" the text takes the
  // last 24 of 29 characters, and the remaining "[1a] " is matched against the thread pattern.
  return record.size() > text.size() &&
         record.compare(record.size() - text.size(), text.size(), text) == 0 &&
         std::regex_match(record.substr(0, record.size() - text.size()), threadPart);
}

class ProtectedCallTest : public ::testing::Test {
 protected:
  // Drops whatever building the communicator and handler has logged, so that the record counts
  // start from nothing.
  void SetUp() override { test.moduleLog->Take(); }

  TestCommunicator test = MakeTestCommunicator();
  // Must stay below `test`: members are initialised in order of declaration, and this one takes
  // its communicator from there.
  ScriptedBroker handler{test.communicator};
};

TEST_F(ProtectedCallTest, EachKindOfFailureLogsOneRecordAndReturns) {
  struct Kind {
    std::string name;
    std::function<void()> raise;
    std::function<bool(const std::string&)> matches;
  };
  // Each kind pairs a throw with a check of the one record it must leave. The four kinds run
  // through three operations each, twelve calls in all.
  const std::vector<Kind> kinds = {
      {"Exception",
       [] { throw Exception(ServerErrorCodes::TIMEOUT, "Target", "x", Severity::ERROR_); },
       [](const std::string& r) {
         // Compared whole, including the final line break. This record has no thread part, unlike
         // the three kinds below, which go through IsModuleLogRecord.
         return r == "zel exception\n" + kIndent + "Severity = ERROR_(3)\n" + kIndent +
                         "Code = TIMEOUT(34)\n" + kIndent + "Target = x\n";
       }},
      {"Thrift exception",
       [] {
         using apache::thrift::transport::TTransportException;
         // Thrift's exceptions derive from std::exception, so this kind also shows that the more
         // specific description wins: the record must not read "standard exception: closed".
         throw TTransportException(TTransportException::NOT_OPEN, "closed");
       },
       [](const std::string& r) { return IsModuleLogRecord(r, "thrift exception: closed"); }},
      {"standard exception", [] { throw std::runtime_error("abc"); },
       [](const std::string& r) { return IsModuleLogRecord(r, "standard exception: abc"); }},
      {"anything else", [] { throw 42; },
       [](const std::string& r) {
         // A thrown int carries no message, so the record has a fixed text.
         return IsModuleLogRecord(r, "general exception: no information available");
       }},
  };
  for (const Kind& kind : kinds) {
    handler.work = kind.raise;
    for (const auto& [operation, call] : kOperations) {
      SCOPED_TRACE(kind.name + " in " + operation);
      EXPECT_NO_THROW(call(handler));
      // Taken after each call, so the count belongs to this operation alone and a record left by
      // the previous one cannot hide a missing one.
      const Records records = test.moduleLog->Take();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(kind.matches(records[0])) << records[0];
    }
  }
}

TEST_F(ProtectedCallTest, GetInfoAnswersWithThePartialResult) {
  handler.work = [] { throw std::runtime_error("abc"); };
  ModuleConnectionInfo result;
  // Set by the caller and untouched by the handler. Finding it afterwards shows that the handler
  // works on the caller's own object and that the failure does not reset it.
  result.host = "as passed in";
  BrokerModuleInterfaceIf& broker = handler;
  broker.GetInfo(result, "alarms");
  EXPECT_EQ(result.name, "partial");
  EXPECT_EQ(result.host, "as passed in");
  EXPECT_EQ(test.moduleLog->Take().size(), 1u);
}

TEST_F(ProtectedCallTest, MissingLoggerReachesTheCallerOfLogAndIsDescribed) {
  TestCommunicator noLogger = MakeTestCommunicator({.logger = false});
  ScriptedBroker quiet(noLogger.communicator);
  // Log throws because the logger is missing. The exception passes out of the work into the
  // protected call around Unregister, which describes it.
  quiet.work = [&] { quiet.Log("never written", Severity::DEBUG_); };
  BrokerModuleInterfaceIf& broker = quiet;
  broker.Unregister("alarms");
  // The record arrives although the failing handler's communicator has no logger, so describing a
  // failure does not depend on that logger.
  const Records records = test.moduleLog->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("zel exception\n"), std::string::npos);
  EXPECT_NE(records[0].find("Code = ERROR_NO_SHARED_POINTER(175)"), std::string::npos);
  EXPECT_NE(records[0].find("Line = 105\n"), std::string::npos);
}

// Locking the weak link after the communicator is gone raises the missing
// object Exception rather than using an empty pointer.
TEST(ExpiredCommunicator, LogThrowsTheMissingObjectException) {
  TestCommunicator test = MakeTestCommunicator();
  ScriptedBroker handler(test.communicator);
  // Gives up the test's reference. The handler holds only a weak link, so from here on locking it
  // yields nothing.
  test.communicator.reset();
  try {
    handler.Log("text", Severity::DEBUG_);
    FAIL() << "Log did not throw";
  } catch (const Exception& e) {
    // Log is called directly here, outside any protected call, so the exception itself reaches the
    // test and its parts can be examined.
    ASSERT_EQ(e.GetErrors().size(), 1u);
    const ErrorDefinition& error = e.GetErrors()[0];
    EXPECT_EQ(error.level, Severity::ERROR_);
    EXPECT_EQ(error.error_message, ServerErrorCodes::ERROR_NO_SHARED_POINTER);
    ASSERT_EQ(error.values.size(), 3u);
    EXPECT_EQ(error.values[0].name, "FileName");
    EXPECT_EQ(error.values[2].name, "Target");
    // The target names the service, not the class of the handler that called Log.
    EXPECT_EQ(error.values[2].value, "BrokerModuleInterface");
  }

  // The same failure once more, now inside an operation: the protected call turns it into one
  // record and Register returns normally.
  handler.work = [&] { handler.Log("text", Severity::DEBUG_); };
  test.moduleLog->Take();
  EXPECT_NO_THROW(handler.Register(ModuleConnectionInfo()));
  const Records records = test.moduleLog->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("Target = BrokerModuleInterface\n"), std::string::npos);
}

// The notification service writes each received call to the interface call
// log before it changes the subscribers; a missing object on the way stops
// the change and is described.
TEST(NotificationRegistration, MissingObjectBeforeTheWorkLeavesSubscribersUnchanged) {
  struct Case {
    std::string name;
    bool brokerCache;
    bool interfaceCallLog;
    std::string missingLine;  // empty: the subscriber is added
  };
  for (const Case& c :
       {Case{"everything there", true, true, ""}, Case{"no interface call log", true, false, "99"},
        Case{"no broker cache", false, true, "117"}}) {
    SCOPED_TRACE(c.name);
    TestCommunicator test = MakeTestCommunicator({.interfaceCallLog = c.interfaceCallLog});
    // The cache is not part of what MakeTestCommunicator supplies, so the case without one simply
    // leaves this step out.
    if (c.brokerCache) test.communicator->SetBrokerCache(std::make_shared<BrokerCache>());
    ovra::moduleserverlib::DefaultNotificationRegistrationInterfaceHandler handler(
        test.communicator);
    NotificationRegistrationInterfaceIf& service = handler;
    test.moduleLog->Take();

    EXPECT_NO_THROW(service.Register("10.0.0.5", 9090));
    const Records records = test.moduleLog->Take();
    if (c.missingLine.empty()) {
      ASSERT_EQ(test.subscribers->GetSubscribers().size(), 1u);
      EXPECT_EQ(test.subscribers->GetSubscribers()[0].host, "10.0.0.5");
      EXPECT_TRUE(ovra::testing::AnyRecordContains(
          test.callLog->Take(), ">>> NotificationRegistrationInterface::Register"));
      // The checks below are for the failing cases only; here the subscriber was added.
      continue;
    }
    EXPECT_TRUE(test.subscribers->GetSubscribers().empty());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("zel exception\n", 0), 0u) << records[0];
    // The line break after the number keeps "Line = 99" from matching a longer number that starts
    // with the same digits.
    EXPECT_NE(records[0].find("Line = " + c.missingLine + "\n"), std::string::npos) << records[0];
  }
}

}  // namespace
