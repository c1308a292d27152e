// Routing the Thrift library's own diagnostics (a peer's reset connection,
// a read that timed out on an idle connection, a connect that failed) into
// the host's module log at DEBUG_, as "Thrift: " + text: the host's own
// lines say what happened where it matters, and a peer can make the library
// speak at will. The text is escaped and capped, a format the library left
// unfilled is mended, and the lines are throttled per diagnostic (the text
// up to the peer's address or the message's detail). Call once, before
// serving; the logger is kept for the rest of the process. Thread safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "moduleserver/diagnostics/logger.h"

namespace ovra::host {

void RouteThriftOutput(std::shared_ptr<moduleserverlib::Logger> log);

// The text a diagnostic is logged with (before escaping): the library's
// "after %f ms" with the time-out it passed as the error number,
// "... after %f ms: Unknown error 2000", reads "... after 2000 ms".
std::string MendedThriftText(std::string_view text);

// What a diagnostic is throttled by: its text up to " <" (where the library
// names the peer) or ": " (where its detail begins), at most 80 bytes.
std::string_view ThriftReason(std::string_view text);

}  // namespace ovra::host
