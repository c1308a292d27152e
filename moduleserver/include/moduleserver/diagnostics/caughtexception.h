// Describing a caught exception of unknown type in the module log.
#pragma once

namespace ovra::moduleserverlib {

// Call only while an exception is being handled (inside a catch block).
// Writes one ERROR_ record for it, trying in order: Exception ("zel exception"
// with its error list), the Thrift library's TException ("thrift exception: "),
// std::exception ("standard exception: "), anything else ("general exception:
// no information available"). Whatever the logging itself throws is swallowed.
void LogCaughtException() noexcept;

}  // namespace ovra::moduleserverlib
