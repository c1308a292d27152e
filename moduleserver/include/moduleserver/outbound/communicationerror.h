// The two error forms of a failed outbound call: the COMMUNICATION_ERROR
// Exception with its "ErrorMessage" text, and the bare one-record TIMEOUT list
// thrown for a transport time-out. Shared by the call transport, the broker
// lookup and the reporting clients. Stateless; callable from any thread.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/outbound/moduleconnection.h"

namespace ovra::moduleserverlib {

// Exception(COMMUNICATION_ERROR, "ErrorMessage", text, ERROR_) where text is
// [name " "] interfaceText " " host " " port ": " detail "; function:" operation
// "; line:" line, name, host and port taken from `record`. Name and host may
// come from a peer, so they go in through BoundedText (as given, bounded).
Exception CommunicationError(const ModuleConnection& record, const std::string& interfaceText,
                             const std::string& detail, const std::string& operation, int line);

// The text of a caught exception for `detail`: a framework Exception's text
// as it is (built from bounded pieces), any other text through BoundedText,
// as it may carry a peer's message (a Thrift application exception does).
std::string DetailText(const std::exception& caught);

// The list thrown (by value) for a time-out: one record, ERROR_, TIMEOUT, no values.
ErrorList TimeoutErrors();

// "ovra::moduleserverlib::" classTemplate "<class " client-name ">::" operation,
// for example ovra::moduleserverlib::ThriftCall<class ErrorInterfaceClient>::OpenTransport.
std::string OperationText(const std::string& classTemplate, const std::type_info& client,
                          const std::string& operation);

}  // namespace ovra::moduleserverlib
