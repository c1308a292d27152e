// Classifying a caught exception once, in the fixed order every catcher of
// the framework uses: the framework Exception, the bare error list thrown by
// value (a time-out), the Thrift library's TException, any other
// std::exception, anything else. Stateless; callable from any thread.
#pragma once

#include <exception>

#include <thrift/Thrift.h>

#include "moduleserver/diagnostics/exception.h"

namespace ovra::moduleserverlib {

enum class ExceptionKind { kFramework, kErrorList, kThrift, kStandard, kOther };

// What ClassifyCurrentException found. The pointers refer to the exception
// being handled, so they stay valid only while its catch block runs (or while
// an exception_ptr holds it); those that do not apply to the kind are null.
struct ExceptionClass {
  ExceptionKind kind = ExceptionKind::kOther;
  const Exception* framework = nullptr;                // kFramework
  const ErrorList* errors = nullptr;                   // kErrorList
  const apache::thrift::TException* thrift = nullptr;  // kThrift
  const std::exception* standard = nullptr;            // kFramework, kThrift, kStandard
  bool transport = false;                              // a Thrift TTransportException
  bool timedOut = false;                               // one of type TIMED_OUT
  const char* what = "";  // what() of a std::exception; empty for the other kinds
};

// Call only while an exception is being handled (inside a catch block):
// rethrows it and classifies it.
ExceptionClass ClassifyCurrentException() noexcept;

}  // namespace ovra::moduleserverlib
