// Exception: its content, its what() text, and CheckNotNull.
#include "moduleserver/diagnostics/exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/allocation/failingallocation.h"

namespace ovra::moduleserverlib {
namespace {

ErrorValue Value(const std::string& name, const std::string& value) {
  ErrorValue result;
  result.name = name;
  result.value = value;
  return result;
}

// Numbers without a name, for which the text falls back to the bare number: "9" and "999" instead
// of a form like "ERROR_(3)".
const Severity::type kUnnamedSeverity = static_cast<Severity::type>(9);
const ServerErrorCodes::type kUnnamedCode = static_cast<ServerErrorCodes::type>(999);

TEST(ExceptionText, OneErrorLine) {
  // Each value is appended as a comma, the name, "=" and the value, even if parts are empty: ("",
  // "x") gives ",=x", ("y", "") gives ",y=" and ("", "") gives ",=".
  const std::vector<std::pair<Exception, std::string>> cases = {
      {Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT), "\n    [error ERROR_(3),TIMEOUT(34)]"},
      {Exception(Severity::WARNING_, ServerErrorCodes::COMMUNICATION_ERROR,
                 {Value("ErrorMessage", "refused"), Value("Host", "h")}),
       "\n    [error WARNING_(4),COMMUNICATION_ERROR(62),ErrorMessage=refused,Host=h]"},
      {Exception(ServerErrorCodes::SERVER_UNKNOWN_ERROR, "Message", "boom", Severity::ERROR_),
       "\n    [error ERROR_(3),SERVER_UNKNOWN_ERROR(19),Message=boom]"},
      {Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT,
                 {Value("", "x"), Value("y", ""), Value("", "")}),
       "\n    [error ERROR_(3),TIMEOUT(34),=x,y=,=]"},
      {Exception(kUnnamedSeverity, kUnnamedCode), "\n    [error 9,999]"},
      {Exception(Severity::ERROR_, kUnnamedCode), "\n    [error ERROR_(3),999]"},
  };
  for (const auto& [exception, expected] : cases) EXPECT_EQ(exception.what(), expected);
}

TEST(ExceptionText, ListOfErrorsInOrder) {
  // Held by value, because the temporary Exception is gone at the end of the statement. The same
  // goes for `second`.
  ErrorList errors = Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT).GetErrors();
  const ErrorList second =
      Exception(ServerErrorCodes::COMMUNICATION_ERROR, "ErrorMessage", "x", Severity::ALERT_)
          .GetErrors();
  errors.insert(errors.end(), second.begin(), second.end());
  EXPECT_EQ(ErrorListText(errors),
            "\n    [error ERROR_(3),TIMEOUT(34)]"
            "\n    [error ALERT_(1),COMMUNICATION_ERROR(62),ErrorMessage=x]");
  // Without errors there is no text at all, not even the line break that starts each error line.
  EXPECT_EQ(ErrorListText({}), "");
}

// what() goes to other modules: values as given. A log line shows them
// escaped, once, however deep one error's text sits in another's.
TEST(ExceptionText, ValuesAsGivenAndEscapedOnceForTheLog) {
  const Exception inner(ServerErrorCodes::TIMEOUT, "Message", "a\\b\nc", Severity::ERROR_);
  EXPECT_EQ(std::string(inner.what()), "\n    [error ERROR_(3),TIMEOUT(34),Message=a\\b\nc]");
  const Exception outer(ServerErrorCodes::COMMUNICATION_ERROR, "ErrorMessage",
                        std::string("x: ") + inner.what(), Severity::ERROR_);
  EXPECT_EQ(std::string(outer.what()),
            "\n    [error ERROR_(3),COMMUNICATION_ERROR(62),ErrorMessage=x: \n    [error ERROR_(3),"
            "TIMEOUT(34),Message=a\\b\nc]]");
  EXPECT_EQ(
      LoggedErrorListText(outer.GetErrors()),
      "\n    [error ERROR_(3),COMMUNICATION_ERROR(62),ErrorMessage=x: \\n    [error ERROR_(3),"
      "TIMEOUT(34),Message=a\\\\b\\nc]]");
}

TEST(ExceptionContent, EachConstructorMakesOneError) {
  const Exception plain(Severity::NOTICE_, ServerErrorCodes::TIMEOUT);
  // Stops the test on a wrong size, since the lines below read element 0.
  ASSERT_EQ(plain.GetErrors().size(), 1u);
  EXPECT_EQ(plain.GetErrors()[0].level, Severity::NOTICE_);
  EXPECT_EQ(plain.GetErrors()[0].error_message, ServerErrorCodes::TIMEOUT);
  EXPECT_TRUE(plain.GetErrors()[0].values.empty());

  const std::vector<ErrorValue> values = {Value("a", "1"), Value("b", "2")};
  const Exception withValues(Severity::ERROR_, ServerErrorCodes::INVALID_PARAMETER, values);
  ASSERT_EQ(withValues.GetErrors().size(), 1u);
  EXPECT_EQ(withValues.GetErrors()[0].values, values);

  // Code first, severity last.
  const Exception named(ServerErrorCodes::SERVER_UNKNOWN_ERROR, "Message", "boom",
                        Severity::CRITICAL_);
  ASSERT_EQ(named.GetErrors().size(), 1u);
  EXPECT_EQ(named.GetErrors()[0].level, Severity::CRITICAL_);
  EXPECT_EQ(named.GetErrors()[0].error_message, ServerErrorCodes::SERVER_UNKNOWN_ERROR);
  EXPECT_EQ(named.GetErrors()[0].values, std::vector<ErrorValue>{Value("Message", "boom")});
}

// what() is noexcept: it must neither allocate nor move its text, so a
// pointer taken earlier stays good.
TEST(ExceptionText, WhatIsStableAndAllocatesNothing) {
  const Exception exception(Severity::ERROR_, ServerErrorCodes::COMMUNICATION_ERROR,
                            {Value("ErrorMessage", std::string(200, 'x'))});
  const long before = ovra::testing::AllocationCount();
  const char* first = exception.what();
  const char* second = exception.what();
  EXPECT_EQ(ovra::testing::AllocationCount(), before);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string(first), ErrorListText(exception.GetErrors()));
}

TEST(ExceptionCopy, OwnsItsContent) {
  auto original = std::make_unique<Exception>(ServerErrorCodes::TIMEOUT, "n", "v", Severity::ERROR_);
  const Exception copy(*original);
  // Copied into a string of its own, since the pointer from what() does not outlive the original.
  const std::string text = original->what();
  // Both sides are char pointers, so this compares addresses: the copy must have its own buffer.
  // Once the original is destroyed below, a shared buffer would be read after its release.
  EXPECT_NE(copy.what(), original->what());
  original.reset();
  EXPECT_EQ(copy.what(), text);
  EXPECT_EQ(copy.GetErrors().size(), 1u);
}

TEST(ExceptionCatch, AsStandardException) {
  try {
    throw Exception(Severity::ERROR_, ServerErrorCodes::TIMEOUT);
  } catch (const std::exception& e) {
    // Called through the base class, what() must still give the framework's text. EXPECT_STREQ
    // compares the characters, where EXPECT_EQ would compare two pointers.
    EXPECT_STREQ(e.what(), "\n    [error ERROR_(3),TIMEOUT(34)]");
  }
}

// Runs CheckNotNull and returns a copy of what it threw, so that the caller can inspect it after
// the handler has ended.
Exception CheckFailure(const std::shared_ptr<int>& pointer, const char* file, int line,
                       const std::string& target) {
  try {
    CheckNotNull(pointer, file, line, target);
  } catch (const Exception& e) {
    return e;
  }
  // The fatal ASSERT macros need a function returning void, so the failure is recorded here and a
  // filler is returned. Its DEBUG_ severity and other code match no expectation of the callers.
  ADD_FAILURE() << "CheckNotNull let an empty pointer through";
  return Exception(Severity::DEBUG_, ServerErrorCodes::TQB_COMMUNICATION_ERROR);
}

TEST(CheckNotNull, PassesAPointerThatIsSet) {
  EXPECT_NO_THROW(CheckNotNull(std::make_shared<int>(1), "a.cpp", 12, ""));
  // The pointer is what counts, not its content: one to an empty string passes.
  EXPECT_NO_THROW(CheckNotNull(std::make_shared<std::string>(), "a.cpp", 12, "Target"));
}

TEST(CheckNotNull, EmptyPointerThrowsNoSharedPointer) {
  // An empty target adds no "Target" value, so only the file name and the line, turned into the
  // text "12", are left.
  const Exception noTarget = CheckFailure(nullptr, "a.cpp", 12, "");
  ASSERT_EQ(noTarget.GetErrors().size(), 1u);
  const ErrorDefinition& error = noTarget.GetErrors()[0];
  EXPECT_EQ(error.level, Severity::ERROR_);
  EXPECT_EQ(error.error_message, ServerErrorCodes::ERROR_NO_SHARED_POINTER);
  EXPECT_EQ(error.values, (std::vector<ErrorValue>{Value("FileName", "a.cpp"), Value("Line", "12")}));
  EXPECT_STREQ(noTarget.what(),
               "\n    [error ERROR_(3),ERROR_NO_SHARED_POINTER(175),FileName=a.cpp,Line=12]");

  // The line number is not range checked: -7 appears as "-7". A target that is given comes last,
  // after file name and line.
  const Exception withTarget = CheckFailure(nullptr, "dir/b.cpp", -7, "Logger");
  EXPECT_EQ(withTarget.GetErrors()[0].values,
            (std::vector<ErrorValue>{Value("FileName", "dir/b.cpp"), Value("Line", "-7"),
                                     Value("Target", "Logger")}));
}

}  // namespace
}  // namespace ovra::moduleserverlib
