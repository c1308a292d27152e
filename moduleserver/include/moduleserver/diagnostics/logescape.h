// Text that arrived from another module: made safe to insert into a log
// line, or bounded to pass on in a text to other modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "moduleserver/diagnostics/stacktext.h"

namespace ovra::moduleserverlib {

// How many bytes of one peer-given field a log line shows by default.
inline constexpr size_t kLoggedFieldBytes = 256;
// How many bytes of a message that may embed peer text (an error value, a
// library's diagnostic) a log line shows.
inline constexpr size_t kLoggedMessageBytes = 1024;
// How many bytes of a peer's text (a name, a host, a foreign exception's
// what()) an error value passed on to other modules carries.
inline constexpr size_t kPassedOnBytes = 1024;

// `text` written so that it cannot start or fake a log line, and so that
// distinct texts stay distinct: backslash as "\\", line feed as "\n",
// carriage return as "\r", every other byte below 0x20 and 0x7f as "\xHH";
// tab and all other bytes stay as they are. Of a text longer than `maxBytes`
// only its first `maxBytes` bytes (cut back to a whole UTF-8 character) are
// shown, followed by "…(N bytes)" with the full length. Pure and thread safe.
std::string EscapeForLog(std::string_view text, size_t maxBytes = kLoggedFieldBytes);

// `text` as given when it has at most `maxBytes` bytes; else its first
// `maxBytes` bytes (cut back to a whole UTF-8 character), followed by
// "…(N bytes)" with the full length. Nothing is escaped: for texts that go
// to other modules, which escape them where they log them. Pure and thread
// safe.
std::string BoundedText(std::string_view text, size_t maxBytes = kPassedOnBytes);

// Appends EscapeForLog(text, maxBytes) to `out`, without a string of its own.
void AppendForLog(std::string& out, std::string_view text, size_t maxBytes = kLoggedFieldBytes);
void AppendForLog(StackText& out, std::string_view text, size_t maxBytes = kLoggedFieldBytes);

}  // namespace ovra::moduleserverlib
