// Handler exception reporting against real Thrift peers on 127.0.0.1: a
// failed watchdog answer reaches "RuntimeModule" (found through a fake
// broker) and the pinging module; what InterfaceHandlerInfo selects; the four
// forms of ReportException; the failure record written when a report fails;
// and the standard-output line when reporting cannot even start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <regex>
#include <sstream>
#include <stdexcept>

#include <thrift/TApplicationException.h>

#include "handlers/reportpeers.h"
#include "moduleserver/diagnostics/exception.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "support/eventually.h"
#include "support/rawserver.h"

namespace {

using ovra::moduleserverlib::DefaultWatchdogInterfaceHandler;
using ovra::moduleserverlib::ErrorList;
using ovra::moduleserverlib::Exception;
using ovra::moduleserverlib::InterfaceHandlerInfo;
using ovra::testing::Report;
using ovra::testing::ReportingHost;
using ovra::testing::ReportingModule;

// Function name prefix as the log and standard output spell it. FailureRecord, ExpectFailureRecord
// and the last test all build their expected text from it, so it has to match the handler's
// wording character for character.
const std::string kHandler = "ovra::moduleserverlib::InterfaceHandler<class WatchdogInterfaceIf>::";

RequestId Id(const std::string& text) {
  RequestId id;
  id.id = text;
  return id;
}

// Folds the reports into one string, so that a single comparison checks methods, order, arguments
// and number of calls. Each entry ends in a space, and a negative operation is left out: subject
// "p1" with operation 0 gives "SetProjectOperationProgress(p1,0) ", an empty subject without
// operation gives "SetDashboardError() ". No reports give the empty string.
std::string Methods(const std::vector<Report>& reports) {
  std::string text;
  for (const Report& report : reports) {
    text += report.method + "(" + report.subject +
            (report.operation >= 0 ? "," + std::to_string(report.operation) : "") + ") ";
  }
  return text;
}

std::string ErrorsText(const std::vector<ErrorDefinition>& errors) {
  return ovra::moduleserverlib::ErrorListText(errors);
}

// Blank lines inside the record are kept, while a final line break adds no extra entry: "a\n\nb\n"
// gives "a", "" and "b". ExpectFailureRecord counts on those blank entries.
std::vector<std::string> Lines(const std::string& record) {
  std::vector<std::string> lines;
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The one failure record of `function` among `records`, split into lines.
std::vector<std::string> FailureRecord(const std::vector<std::string>& records,
                                       const std::string& function) {
  std::vector<std::string> found;
  for (const std::string& record : records) {
    // The closing "()]" makes the whole function name match, not just its beginning.
    if (record.find(kHandler + function + "()]") != std::string::npos) {
      EXPECT_TRUE(found.empty()) << "two records for " << function;
      found = Lines(record);
    }
  }
  // Empty when no record names the function, which callers use to check that a report did not
  // fail. With two matches the expectation above fails and the later record is returned.
  return found;
}

// Matches the wording shared by the "ZEL exception" and "GENERAL exception" headlines, so it
// covers both kinds of failure record whatever function wrote them.
bool AnyFailureRecord(const std::vector<std::string>& records) {
  return ovra::testing::AnyRecordContains(records, "while processing interface handler exception");
}

// A module whose RuntimeModule and pinging module are both reachable.
struct ReportingFixture : ::testing::Test {
  ReportingFixture() {
    // The handler finds "RuntimeModule" only by asking the broker, so the fake broker must know
    // the peer's port before a test makes the handler report.
    host.broker.broker->Register(ovra::testing::MakeInfo("RuntimeModule", "127.0.0.1",
                                                         runtime.server.Port()));
    handler = std::make_shared<DefaultWatchdogInterfaceHandler>(host.test.communicator);
    // Discards what the set-up logged, so that a test's own Take() returns only lines written
    // after this point.
    host.test.moduleLog->Take();
  }

  ReportingHost host;
  ReportingModule runtime;
  ReportingModule pinging;
  // Declared last and so destroyed first: the handler is released while the peers and the host it
  // reports to still exist.
  std::shared_ptr<DefaultWatchdogInterfaceHandler> handler;
};

TEST_F(ReportingFixture, FailedAnswerReachesRuntimeModuleAsDashboardErrorAndCallerAsError) {
  // The pinging module serves no WatchdogResultInterface: both attempts of
  // the answer fail.
  RequestId id;
  handler->Ping(id, pinging.AsCaller());
  ASSERT_TRUE(pinging.peer->WaitReports(1));
  // Releasing the handler waits for the work it still has in hand, so the reports, log and
  // counters read below are final.
  handler.reset();

  const auto toRuntime = runtime.peer->Reports();
  ASSERT_EQ(Methods(toRuntime), "SetDashboardError() ");
  EXPECT_EQ(toRuntime[0].caller, pinging.AsCaller());
  ASSERT_EQ(toRuntime[0].errors.size(), 1u);
  EXPECT_EQ(toRuntime[0].errors[0].error_message, ServerErrorCodes::COMMUNICATION_ERROR);

  const auto toCaller = pinging.peer->Reports();
  ASSERT_EQ(Methods(toCaller), "Error() ");
  EXPECT_EQ(toCaller[0].requestId, id.id);
  // Both receivers get the same error list; only the call that carries it differs.
  EXPECT_EQ(toCaller[0].errors, toRuntime[0].errors);
  EXPECT_FALSE(AnyFailureRecord(host.test.moduleLog->Take()));
  // The ping counts as one received call although its answer failed.
  EXPECT_EQ(host.test.statistics->GetReceivedCalls(), 1);
}

// Failures toward a caller that hangs up at once: each answer and each
// report to the caller connects once, every failure reaches "RuntimeModule",
// and only the first failure of the window writes failure records; one
// summary line tells the rest.
TEST_F(ReportingFixture, EveryFailedAnswerIsReportedAtTwoConnectsAndItsRecordsAreSummarized) {
  // The connection handler returns at once, so a call connects and then fails without a reply.
  ovra::testing::RawServer hangsUp([](int) {});
  const Caller caller = ovra::moduleserverlib::MakeCaller("127.0.0.1", hangsUp.Port());
  RequestId first;
  handler->Ping(first, caller);
  // The first ping is followed to its end, its dashboard error and both of its connects, before
  // any other starts. That makes it the first failure of the window, the one whose record is
  // checked below.
  ASSERT_TRUE(runtime.peer->WaitReports(1));
  ASSERT_TRUE(ovra::testing::Eventually([&] { return hangsUp.Accepted() >= 2; }));
  constexpr int kPings = 20;
  // Starts at 1 because the first ping is already sent: 1 + 19 makes the 20 that the summary line
  // names.
  for (int n = 1; n < kPings; ++n) {
    RequestId id;
    handler->Ping(id, caller);
  }
  ASSERT_TRUE(runtime.peer->WaitReports(kPings));
  // All failures but the first go unlogged, 19 of 20. Waiting for that count before the release
  // makes sure that each has been handled as part of the window.
  ASSERT_TRUE(ovra::testing::Eventually(
      [&] { return handler->GetUnloggedFailures() >= static_cast<uint64_t>(kPings - 1); }));
  handler.reset();

  const auto toRuntime = runtime.peer->Reports();
  ASSERT_EQ(toRuntime.size(), static_cast<size_t>(kPings));
  for (const Report& report : toRuntime) {
    EXPECT_EQ(report.method, "SetDashboardError");
    EXPECT_EQ(report.caller, caller);
  }
  // The answer and the one attempt of its Error report.
  EXPECT_EQ(hangsUp.Accepted(), 2 * kPings);
  const auto records = host.test.moduleLog->Take();
  const auto lines = FailureRecord(records, "ReportErrorToCaller");
  ASSERT_FALSE(lines.empty()) << ::testing::PrintToString(records);
  // A record ends in five fixed lines: handler info, chain id, request id, caller and connection.
  // The request id is therefore third from the end.
  EXPECT_EQ(lines[lines.size() - 3], "request id: " + first.id);
  EXPECT_TRUE(ovra::testing::AnyRecordContains(
      records, "Watchdog answers to 127.0.0.1 failed 20 times within 10 s; all were "
                   "reported, report failures logged "
                   "for the first only"))
      << ::testing::PrintToString(records);
}

// An answer that waited too long for a worker is not sent; it fails and is
// reported like any failed answer. The test's clock moves 10 s at each
// reading, so every answer has waited too long by the time it starts.
TEST_F(ReportingFixture, AnAnswerThatWaitedTooLongIsReportedAsFailedAndNotSent) {
  // Ten seconds on at every reading; static, as it outlives the handler's workers.
  class TenSecondsAReading final : public ovra::moduleserverlib::Clock {
   public:
    // The first reading is 10 s, the second 20 s and so on, so any two readings lie further apart
    // than the 5000 ms an answer may wait. The counter is atomic because the handler's workers
    // read the clock too, and mutable because Now() is const.
    TimePoint Now() const override { return TimePoint(std::chrono::seconds(10) * ++readings); }
    // Returns at once instead of sleeping, so that no real time passes; the result is false once a
    // stop was requested.
    bool SleepUntil(TimePoint, std::stop_token stop) const override {
      return !stop.stop_requested();
    }

   private:
    mutable std::atomic<int> readings{0};
  };
  static const TenSecondsAReading clock;
  ovra::moduleserverlib::WatchdogLimits limits;
  limits.clock = &clock;
  // Replaces the fixture's handler, which is released here, with one that runs on the test's
  // clock. The limits hold only a pointer to that clock.
  handler = std::make_shared<DefaultWatchdogInterfaceHandler>(host.test.communicator, limits);
  // A caller that would take the answer if it were sent.
  auto answering = std::make_shared<ovra::testing::ReportPeer>();
  ovra::testing::TestServer server(ovra::testing::ReportingProcessor(answering));
  RequestId id;
  handler->Ping(id, ovra::moduleserverlib::MakeCaller("127.0.0.1", server.Port()));
  // This peer would accept an answer, and an accepted answer causes no report. An Error arriving
  // here therefore shows that the answer was held back.
  ASSERT_TRUE(answering->WaitReports(1));
  handler.reset();

  const auto toCaller = answering->Reports();
  ASSERT_EQ(Methods(toCaller), "Error() ");
  EXPECT_EQ(toCaller[0].requestId, id.id);
  EXPECT_EQ(ErrorsText(toCaller[0].errors),
            "\n    [error ERROR_(3),TIMEOUT(34),Reason=watchdog answer not sent: it waited longer "
            "than 5000 ms for a worker]");
  const auto toRuntime = runtime.peer->Reports();
  ASSERT_EQ(Methods(toRuntime), "SetDashboardError() ");
  EXPECT_EQ(toRuntime[0].errors, toCaller[0].errors);
  EXPECT_EQ(host.test.statistics->GetReceivedCalls(), 1);
}

// One row: the values put into InterfaceHandlerInfo and the calls "RuntimeModule" should then
// receive, in the form Methods() writes. An empty toRuntime means no call at all.
struct InfoCase {
  const char* name;
  bool dashboard;
  // In the rows below 1 selects the project reports, 2 and 3 both select the device reports, and 0
  // and 4 select none.
  int32_t subject;
  // Decides whether an id may be used. The project id is used at 1 and 3 but not at 0 or 2; the
  // device reports are made at 3 but not at 1.
  int32_t validity;
  const char* toRuntime;
};

TEST_F(ReportingFixture, InterfaceHandlerInfoSelectsTheRuntimeReports) {
  const InfoCase cases[] = {
      {"defaults", true, 0, 0, "SetDashboardError() "},
      {"dashboard with a valid project", true, 0, 1, "SetDashboardError(p1) "},
      {"dashboard, validity 2", true, 0, 2, "SetDashboardError() "},
      // The dashboard flag plays no part in the progress reset.
      {"dashboard and a project", true, 1, 3,
       "SetDashboardError(p1) SetProjectOperationProgress(p1,0) "},
      {"project, validity 3", false, 1, 3,
       "SetProjectError(p1) SetProjectOperationProgress(p1,0) "},
      {"project, validity 1", false, 1, 1,
       "SetProjectError(p1) SetProjectOperationProgress(p1,0) "},
      {"project, no validity", false, 1, 0, ""},
      {"device, validity 1", false, 2, 1, ""},
      {"device 2, validity 3", false, 2, 3,
       "SetDeviceError(s1) SetDeviceOperationProgress(s1,0) "},
      {"device 3, validity 3", false, 3, 3,
       "SetDeviceError(s1) SetDeviceOperationProgress(s1,0) "},
      {"nothing", false, 4, 3, ""},
  };
  const Exception failure(Severity::ERROR_, ServerErrorCodes::TIMEOUT);
  // The peers keep their reports across rows, so these counts mark where a row's own begin. The
  // first three rows make one runtime call each; the fourth makes two, so its slice starts at 3
  // and the count moves on to 5.
  size_t runtimeSeen = 0, callerSeen = 0;
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceHandlerInfo info;
    info.project.id = "p1";
    info.server.id = "s1";
    info.dashboard = c.dashboard;
    info.subject = c.subject;
    info.validity = c.validity;
    // Called directly rather than through Ping: the reports are read right afterwards without
    // waiting, so they must have arrived when this returns.
    handler->ReportException(failure, Id(c.name), pinging.AsCaller(), info, ChainId());

    const auto runtimeAll = runtime.peer->Reports();
    EXPECT_EQ(Methods({runtimeAll.begin() + runtimeSeen, runtimeAll.end()}), c.toRuntime);
    runtimeSeen = runtimeAll.size();
    const auto callerAll = pinging.peer->Reports();
    // The caller gets exactly one Error per row, even in rows where "RuntimeModule" gets nothing.
    // The check also guards the back() calls below.
    ASSERT_EQ(callerAll.size(), callerSeen + 1);
    EXPECT_EQ(callerAll.back().method, "Error");
    EXPECT_EQ(callerAll.back().requestId, c.name);
    EXPECT_EQ(callerAll.back().errors, failure.GetErrors());
    callerSeen = callerAll.size();
  }
  EXPECT_FALSE(AnyFailureRecord(host.test.moduleLog->Take()));
}

TEST_F(ReportingFixture, EachFormReportsItsExceptionAsAnErrorList) {
  // A WARNING_ with a reason of its own, so that a list passed on unchanged differs clearly from
  // the ERROR_ entry made for foreign exceptions.
  const Exception own(ServerErrorCodes::TIMEOUT, "Where", "here", Severity::WARNING_);
  const std::string unknown =
      "\n    [error ERROR_(3),SERVER_UNKNOWN_ERROR(19),Message=";
  const std::runtime_error standard("abc");
  const apache::thrift::TApplicationException thrift("xyz");

  // The overload of ReportException is chosen at compile time from the argument's type, so each
  // row wraps its own call in a lambda. The row's name doubles as the request id.
  struct FormCase {
    const char* name;
    std::function<void(const RequestId&)> report;
    std::string errors;
  } cases[] = {
      {"Exception", [&](const RequestId& id) {
         handler->ReportException(own, id, pinging.AsCaller(), InterfaceHandlerInfo(), ChainId());
       }, own.what()},
      {"TException", [&](const RequestId& id) {
         handler->ReportException(thrift, id, pinging.AsCaller(), InterfaceHandlerInfo(), ChainId());
       }, unknown + "thrift exception: xyz]"},
      {"std::exception", [&](const RequestId& id) {
         handler->ReportException(standard, id, pinging.AsCaller(), InterfaceHandlerInfo(),
                                  ChainId());
       }, unknown + "standard exception: abc]"},
      {"anything", [&](const RequestId& id) {
         // An int carries no text that could be reported, so the general wording stands in.
         handler->ReportException(std::make_exception_ptr(42), id, pinging.AsCaller(),
                                  InterfaceHandlerInfo(), ChainId());
       }, unknown + "exception: no information available]"},
      {"exception_ptr of a bare error list", [&](const RequestId& id) {
         // An error list thrown bare is treated like any unknown type: its one entry does not
         // reach the report.
         handler->ReportException(std::make_exception_ptr(ErrorList(1)), id, pinging.AsCaller(),
                                  InterfaceHandlerInfo(), ChainId());
       }, unknown + "exception: no information available]"},
      {"exception_ptr of an Exception", [&](const RequestId& id) {
         // The pointer is opened and the exception inside decides the outcome, so this row and the
         // two after it expect the same errors as the direct forms above.
         handler->ReportException(std::make_exception_ptr(own), id, pinging.AsCaller(),
                                  InterfaceHandlerInfo(), ChainId());
       }, own.what()},
      {"exception_ptr of a TException", [&](const RequestId& id) {
         handler->ReportException(std::make_exception_ptr(thrift), id, pinging.AsCaller(),
                                  InterfaceHandlerInfo(), ChainId());
       }, unknown + "thrift exception: xyz]"},
      {"exception_ptr of a std::exception", [&](const RequestId& id) {
         handler->ReportException(std::make_exception_ptr(standard), id, pinging.AsCaller(),
                                  InterfaceHandlerInfo(), ChainId());
       }, unknown + "standard exception: abc]"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.report(Id(c.name));
    const auto toCaller = pinging.peer->Reports();
    ASSERT_FALSE(toCaller.empty());
    // Ties the newest report to this row, so that one left from an earlier row cannot pass for it.
    EXPECT_EQ(toCaller.back().requestId, c.name);
    EXPECT_EQ(ErrorsText(toCaller.back().errors), c.errors);
    EXPECT_EQ(ErrorsText(runtime.peer->Reports().back().errors), c.errors);
  }
}

// The record of a failed report, line by line; `original` and `caused` hold
// the expected beginnings of their lines.
void ExpectFailureRecord(const std::vector<std::string>& lines, const std::string& headline,
                         const std::string& function, const std::vector<std::string>& original,
                         const std::vector<std::string>& caused, const std::string& requestId,
                         const Caller& caller, const std::string& connection) {
  // Rebuilds the whole record in order: headline, original exception, new exception, then five
  // lines of context.
  std::vector<std::string> expected = {headline + " [" + kHandler + function + "()]",
                                       "original exception:"};
  expected.insert(expected.end(), original.begin(), original.end());
  expected.push_back("caused new exception:");
  expected.insert(expected.end(), caused.begin(), caused.end());
  for (const std::string& line :
       {std::string("interface handler info:"), std::string("chain id: "),
        "request id: " + requestId, "caller: " + caller.host + "," + std::to_string(caller.port),
        "connection: " + connection}) {
    expected.push_back(line);
  }
  // Must hold before the loop indexes both vectors by the same position. A failure here leaves
  // only this helper, and the calling test goes on.
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  ASSERT_TRUE(std::regex_search(lines[0], std::regex(R"(^\[[0-9a-f]+\] )"))) << lines[0];
  // The bracketed hexadecimal prefix varies, so it is only checked for form and then cut off: in
  // "[1a2b] ZEL ..." the "] " is found at 5 and the comparison starts at 7.
  EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2), expected[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    // Only the exception texts may continue beyond what is expected; headings, blank lines and the
    // last five lines must match in full. With two lines each in `original` and `caused` there are
    // 12 lines, of which just 3 and 6 are compared by their beginnings.
    const bool prefixOnly = i < lines.size() - 5 && !expected[i].empty() &&
                            expected[i] != "original exception:" &&
                            expected[i] != "caused new exception:";
    if (prefixOnly) {
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a starts-with test.
      EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << "line " << i << ": " << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]) << "line " << i;
    }
  }
}

// Stops after "ErrorMessage=" because the rest depends on the failed call. It has no leading line
// break, since Lines() has already split the record there; that break shows up as the "" entry
// before it.
const std::string kCommunicationError =
    "    [error ERROR_(3),COMMUNICATION_ERROR(62),ErrorMessage=";

TEST_F(ReportingFixture, UnreachableRuntimeModuleIsLoggedAsAFailureRecordAndTheCallerStillHears) {
  host.broker.broker->Unregister("RuntimeModule");  // the broker answers the empty record
  RequestId id;
  handler->Ping(id, pinging.AsCaller());
  ASSERT_TRUE(pinging.peer->WaitReports(1));
  handler.reset();

  EXPECT_EQ(Methods(pinging.peer->Reports()), "Error() ");
  const auto records = host.test.moduleLog->Take();
  const auto lines = FailureRecord(records, "ReportRuntimeError");
  // The original exception is the failed answer, the new one the failed lookup of "RuntimeModule".
  // The connection line holds only the name, with an empty host and port 0, because the lookup
  // gave no address.
  ExpectFailureRecord(lines, "ZEL exception while processing interface handler exception",
                      "ReportRuntimeError", {"", kCommunicationError},
                      // The lookup's failure stands inside the new one's message, its
                      // line breaks written out so that it cannot start lines of its own.
                      {"", kCommunicationError + "RuntimeModule BrokerModuleInterface  0: \\n" +
                               kCommunicationError + "Broker BrokerModuleInterface 127.0.0.1 "},
                      id.id, pinging.AsCaller(),
                      "MC: [RuntimeModule;; :0]");
  // The progress reset makes no call with the default info, so it cannot fail.
  EXPECT_TRUE(FailureRecord(records, "ResetProgress").empty());
}

TEST_F(ReportingFixture, SilentCallerTimesOutAndTheErrorReportIsAGeneralFailureRecord) {
  ovra::testing::RawServer silent(ovra::testing::RawServer::Silent);
  Caller caller;
  caller.host = "127.0.0.1";
  caller.port = silent.Port();
  RequestId id;
  handler->Ping(id, caller);
  // The dashboard error follows the answer's two receive time-outs; the
  // release then waits out those of the Error call.
  ASSERT_TRUE(runtime.peer->WaitReports(1));
  handler.reset();

  const std::string unknown =
      "    [error ERROR_(3),SERVER_UNKNOWN_ERROR(19),Message=exception: no information available]";
  const auto records = host.test.moduleLog->Take();
  const auto toRuntime = runtime.peer->Reports();
  ASSERT_EQ(Methods(toRuntime), "SetDashboardError() ") << ::testing::PrintToString(records);
  // The time-out arrives without any usable text, so it is reported in the same words as an
  // exception of unknown type.
  EXPECT_EQ(ErrorsText(toRuntime[0].errors), "\n" + unknown);
  // The Error call fails the same way, hence the "GENERAL" headline and a new exception given as
  // one plain line, with no blank line or error entry before it. The caller is known by address
  // alone, so the name in the connection line is empty.
  ExpectFailureRecord(FailureRecord(records, "ReportErrorToCaller"),
                      "GENERAL exception while processing interface handler exception",
                      "ReportErrorToCaller", {"", unknown}, {"no information available"}, id.id,
                      caller, "MC: [;; 127.0.0.1:" + std::to_string(caller.port) + "]");
}

TEST(ReportException, MissingCommunicatorObjectEndsReportingWithTheStandardOutputLine) {
  auto test = ovra::testing::MakeTestCommunicator();  // no broker cache, no factory
  auto handler = std::make_shared<DefaultWatchdogInterfaceHandler>(test.communicator);
  ::testing::internal::CaptureStdout();
  // The missing object makes reporting itself fail, yet the call must return normally: an
  // exception leaving it would fail the test.
  handler->ReportException(Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT), Id("r"),
                           Caller(), InterfaceHandlerInfo(), ChainId());
  // Compares the entire captured output, so the line must appear once and with nothing else around
  // it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "*** " + kHandler + "ReportException(): really unexpected unhandled exception ***\n");
}

}  // namespace
