// The text brokerctl prints for a failed call: one line, with what a peer
// wrote escaped, and what to check for the usual mistakes. Pure functions.
#pragma once

#include <exception>
#include <string>

#include "client/serviceconnection.h"

namespace ovra::tools {

// `text`'s lines (an error a module returned puts each of its values on one)
// joined by blanks, escaped.
std::string OneLine(const std::string& text);

// The library's text of a failed call, with what to check: nothing serving
// there, a plain client at a TLS (or non-Thrift) port or a TLS client at a
// plain one, a peer that does not answer within `callMs`.
std::string Explain(const std::exception& failure, int callMs = client::CallTimeouts{}.callMs);

}  // namespace ovra::tools
