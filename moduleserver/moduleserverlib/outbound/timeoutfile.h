// The parsing of `timeout.conf`, apart from its once-only loading, so that it
// can be driven line by line. Writes the library's settings without a lock:
// only the once-only load (and single-threaded tests) may call it.
#pragma once

#include <filesystem>
#include <istream>
#include <string>

namespace ovra::moduleserverlib {

// Applies one line: tabs and spaces trimmed, "#" starts a comment, otherwise the
// first key (small, medium, large, huge, deploy, socket_connect, socket_recv,
// socket_send) that occurs in the line and whose value after the one "="
// converts as an unsigned 32-bit number takes it. Returns whether a key did.
bool ApplyTimeoutLine(std::string line);

// Applies every line of `lines`.
void ApplyTimeoutLines(std::istream& lines);

// `timeout.conf` in the directory of the running program (/proc/self/exe);
// empty when that path cannot be read.
std::filesystem::path TimeoutFilePath();

}  // namespace ovra::moduleserverlib
