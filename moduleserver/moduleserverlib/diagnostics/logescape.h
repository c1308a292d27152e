// Making text that arrived from another module safe to insert into a log line.
#pragma once

#include <string>

namespace ovra::moduleserverlib {

// `text` with its control characters written out, so that a line break in a
// peer's name cannot start a forged log line: line feed as "\n", carriage
// return as "\r", every other byte below 0x20 and 0x7f as "\xHH". Tab and all
// other bytes stay as they are. Pure and thread safe.
std::string EscapeForLog(const std::string& text);

}  // namespace ovra::moduleserverlib
