// LogCaughtException: the fixed catch order and its four log wordings, at
// ERROR_. The module log is one per process: this program gives it a log of
// level ERROR_ whose destination can be made to fail.
#include "moduleserver/diagnostics/caughtexception.h"

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <atomic>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/modulelog.h"
#include "support/logcapture.h"

namespace ovra::moduleserverlib {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

// A destination that fails while `failing` is set.
class FlakyWriter : public LogWriter {
 public:
  void Write(std::string_view line, int severity) override {
    if (failing) throw std::runtime_error("disk full");
    LogWriter::Write(line, severity);
  }
  std::atomic<bool> failing{false};
};

struct ModuleLogFixture {
  // The body runs after the member initializers below, so `logger` already exists when it is
  // handed to the module log.
  ModuleLogFixture() { ModuleLog::Instance().Initialize(logger, false); }

  std::vector<std::string> Take() {
    std::vector<std::string> records;
    for (const std::string& line : writer->Take()) {
      EXPECT_TRUE(testing::HasTimestampPrefix(line)) << line;
      // Cuts the timestamp prefix of 24 characters. The check above does not stop the loop, so a
      // line with a bad prefix is reported and still cut; one shorter than 24 characters would
      // make substr throw.
      records.push_back(line.substr(24));
    }
    return records;
  }

  // Must stay declared before `logger`, whose initializer copies this pointer. Tests keep using it
  // to switch failures on and to read the lines.
  std::shared_ptr<FlakyWriter> writer = std::make_shared<FlakyWriter>();
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(Severity::ERROR_, writer);
};

ModuleLogFixture& Log() {
  // Built on the first call, so the module log is initialized once and shared by the tests here. A
  // test has to call Log() before it provokes a failure.
  static ModuleLogFixture fixture;
  return fixture;
}

void Describe(const std::function<void()>& failure) {
  try {
    failure();
  } catch (...) {
    // Takes no argument and works on the exception being handled, so it has to be called from
    // inside the handler.
    LogCaughtException();
  }
}

struct CatchCase {
  const char* kind;
  std::function<void()> failure;
  std::string expected;  // record text; a leading "[tid] " is matched by form
};

TEST(LogCaughtException, EachKindWithItsWording) {
  // Take cuts only the front of a record, so the continuation lines of a framework exception keep
  // all 28 blanks.
  const std::string indent(28, ' ');
  // An ErrorList is no std::exception, so thrown bare it ends in the same wording as the thrown
  // int.
  const std::vector<CatchCase> cases = {
      {"Exception",
       [] {
         throw Exception(ServerErrorCodes::COMMUNICATION_ERROR, "ErrorMessage", "refused",
                         Severity::ERROR_);
       },
       "zel exception\n" + indent + "Severity = ERROR_(3)\n" + indent +
           "Code = COMMUNICATION_ERROR(62)\n" + indent + "ErrorMessage = refused\n"},
      {"transport exception",
       [] { throw TTransportException(TTransportException::NOT_OPEN, "connect refused"); },
       "thrift exception: connect refused"},
      {"protocol exception",
       [] { throw TProtocolException(TProtocolException::DEPTH_LIMIT, "too deep"); },
       "thrift exception: too deep"},
      {"application exception",
       [] { throw TApplicationException(TApplicationException::MISSING_RESULT, "no result"); },
       "thrift exception: no result"},
      {"standard exception", [] { throw std::out_of_range("index 7"); },
       "standard exception: index 7"},
      {"bare error list", [] { throw ErrorList(1); },
       "general exception: no information available"},
      {"anything else", [] { throw 42; }, "general exception: no information available"},
  };
  const std::regex threadPrefix(R"(^\[[0-9a-f]+\] )");
  // Creates the fixture if this test runs first, and drops lines left by an earlier one.
  Log().Take();
  for (const CatchCase& c : cases) {
    Describe(c.failure);
    const std::vector<std::string> records = Log().Take();
    ASSERT_EQ(records.size(), 1u) << c.kind;
    // Only the plain lines go through ModuleLog.Log and carry the thread part.
    const std::string text = std::regex_replace(records[0], threadPrefix, "");
    EXPECT_EQ(text, c.expected) << c.kind;
    // The two sides differ only if a thread part was removed. "[1a2b] standard exception: index 7"
    // loses its prefix and must not be a "zel exception" text; the framework record has none, so
    // both sides are false.
    EXPECT_EQ(text != records[0], c.expected.rfind("zel exception", 0) != 0) << c.kind;
  }
}

TEST(LogCaughtException, FailingLogIsSwallowed) {
  Log().writer->failing = true;
  EXPECT_NO_THROW(Describe([] { throw std::runtime_error("first"); }));
  // A framework exception is logged without the thread part, by another route than the plain line
  // above, so both routes are tried.
  EXPECT_NO_THROW(Describe([] { throw Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT); }));
  // The writer is shared by the whole process, so it must be switched back for later tests. The
  // empty Take then shows that the two failed lines were dropped, not kept for later.
  Log().writer->failing = false;
  EXPECT_TRUE(Log().Take().empty());
}

}  // namespace
}  // namespace ovra::moduleserverlib
