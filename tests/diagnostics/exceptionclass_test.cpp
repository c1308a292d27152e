// ClassifyCurrentException: each kind of thrown object in the fixed order,
// with the pointers that refer to it, the transport flags and its text.
#include "moduleserver/diagnostics/exceptionclass.h"

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovra::moduleserverlib {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

// Holds one recognizable error, so a test can tell that it got this list and not an empty one.
ErrorList OneTimeout() {
  ErrorDefinition error;
  error.level = Severity::ERROR_;
  error.error_message = ServerErrorCodes::TIMEOUT;
  return ErrorList{error};
}

struct ClassCase {
  const char* name;
  // Throws only when called, so that the exception arises inside the loop's try block and not
  // while the table is built.
  std::function<void()> failure;
  ExceptionKind kind;
  bool transport;
  bool timedOut;
  std::string what;
};

// The pointers that apply to the kind are set and refer to one object; the
// others are null.
void ExpectPointers(const ExceptionClass& found) {
  // Each check compares two booleans, so it fails both when a pointer that applies is null and
  // when one that does not apply is set.
  const ExceptionKind kind = found.kind;
  EXPECT_EQ(found.framework != nullptr, kind == ExceptionKind::kFramework);
  EXPECT_EQ(found.errors != nullptr, kind == ExceptionKind::kErrorList);
  EXPECT_EQ(found.thrift != nullptr, kind == ExceptionKind::kThrift);
  // Three kinds derive from std::exception and set this pointer. A bare error list and any other
  // thrown object do not, so it stays null for them.
  EXPECT_EQ(found.standard != nullptr, kind == ExceptionKind::kFramework ||
                                           kind == ExceptionKind::kThrift ||
                                           kind == ExceptionKind::kStandard);
  if (found.framework) {
    // The framework pointer is converted to its base class for the comparison, so equality means
    // that both refer to the same object.
    EXPECT_EQ(found.standard, found.framework);
  }
  if (found.thrift) {
    EXPECT_EQ(found.standard, found.thrift);
  }
  if (found.standard) {
    EXPECT_EQ(found.what, found.standard->what());
  }
}

TEST(ClassifyCurrentException, EachKindInTheFixedOrder) {
  // The order matters because the kinds overlap: the framework's and Thrift's exceptions are also
  // std::exceptions, and would come out as kStandard if that were tried first. The transport flag
  // is set for both transport failures, but timedOut only for TIMED_OUT. Objects without a what()
  // give an empty text.
  const std::vector<ClassCase> cases = {
      {"framework Exception",
       [] {
         throw Exception(ServerErrorCodes::COMMUNICATION_ERROR, "ErrorMessage", "refused",
                         Severity::ERROR_);
       },
       ExceptionKind::kFramework, false, false,
       "\n    [error ERROR_(3),COMMUNICATION_ERROR(62),ErrorMessage=refused]"},
      {"bare error list", [] { throw OneTimeout(); }, ExceptionKind::kErrorList, false, false, ""},
      {"transport time-out",
       [] { throw TTransportException(TTransportException::TIMED_OUT, "timed out"); },
       ExceptionKind::kThrift, true, true, "timed out"},
      {"other transport failure",
       [] { throw TTransportException(TTransportException::NOT_OPEN, "connect refused"); },
       ExceptionKind::kThrift, true, false, "connect refused"},
      {"protocol exception",
       [] { throw TProtocolException(TProtocolException::DEPTH_LIMIT, "too deep"); },
       ExceptionKind::kThrift, false, false, "too deep"},
      {"application exception",
       [] { throw TApplicationException(TApplicationException::MISSING_RESULT, "no result"); },
       ExceptionKind::kThrift, false, false, "no result"},
      {"standard exception", [] { throw std::out_of_range("index 7"); }, ExceptionKind::kStandard,
       false, false, "index 7"},
      {"anything else", [] { throw 42; }, ExceptionKind::kOther, false, false, ""},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.failure();
      // Reached only if the case returns normally; without it, a case that throws nothing would
      // pass unnoticed.
      ADD_FAILURE() << "nothing thrown";
    } catch (...) {
      // Has to happen inside the handler, for there is no current exception outside it. The
      // pointers in the result refer to the thrown object, so they are checked before the handler
      // ends and the object may be destroyed.
      const ExceptionClass found = ClassifyCurrentException();
      EXPECT_EQ(found.kind, c.kind);
      EXPECT_EQ(found.transport, c.transport);
      EXPECT_EQ(found.timedOut, c.timedOut);
      EXPECT_EQ(std::string(found.what), c.what);
      ExpectPointers(found);
    }
  }
}

// The pointers refer to the thrown object itself, also when it is held by
// an exception_ptr and rethrown from there.
TEST(ClassifyCurrentException, PointsAtTheHeldObject) {
  // The exception_ptr owns its object until the end of the test, so the object outlives the
  // handler that catches it.
  const std::exception_ptr framework = std::make_exception_ptr(
      Exception(ServerErrorCodes::TIMEOUT, "Step", "open", Severity::WARNING_));
  const std::exception_ptr errors = std::make_exception_ptr(OneTimeout());
  try {
    std::rethrow_exception(framework);
  } catch (const Exception& held) {
    const ExceptionClass found = ClassifyCurrentException();
    // Works only because `held` is caught by reference. Caught by value it would be a copy with
    // another address.
    EXPECT_EQ(found.framework, &held);
  }
  try {
    std::rethrow_exception(errors);
  } catch (const ErrorList& held) {
    const ExceptionClass found = ClassifyCurrentException();
    EXPECT_EQ(found.errors, &held);
    // Stops here on an empty list, on which front() would be undefined.
    ASSERT_EQ(found.errors->size(), 1u);
    EXPECT_EQ(found.errors->front().error_message, ServerErrorCodes::TIMEOUT);
  }
}

}  // namespace
}  // namespace ovra::moduleserverlib
