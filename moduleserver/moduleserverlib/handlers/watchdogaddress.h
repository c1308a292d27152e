// AnswerAddress: the address a watchdog answer toward a caller's host goes
// to, as one text per address, so that the watchdog's per-address limits see
// every spelling of one address as that address. Pure; any thread.
#pragma once

#include <string>

namespace ovra::moduleserverlib {

// A numeric host in any form the connect accepts ("127.0.7.02", "0x7f.1",
// "::FFFF:127.0.0.1", "0:0::1") gives its address in the usual notation, an
// IPv4 address mapped into IPv6 as the IPv4 address. A name is not looked up
// (a lookup could block the caller's thread): it gives itself in lower case,
// without a trailing dot. Either is read only up to a NUL byte, as the
// connect reads it.
std::string AnswerAddress(const std::string& host);

}  // namespace ovra::moduleserverlib
