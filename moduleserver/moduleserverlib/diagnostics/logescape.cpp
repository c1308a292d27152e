#include "moduleserverlib/diagnostics/logescape.h"

#include <cstdio>

namespace ovra::moduleserverlib {

namespace {

bool IsEscaped(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f || c == '\\'; }

// The length of the longest prefix of `text` of at most `maxBytes` bytes that
// does not end inside a UTF-8 sequence.
size_t ShownBytes(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return end;
}

void AppendEscaped(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    }
  }
}

}  // namespace

std::string EscapeForLog(std::string_view text, size_t maxBytes) {
  const size_t shown = ShownBytes(text, maxBytes);
  std::string escaped;
  escaped.reserve(shown + 24);
  for (const char c : text.substr(0, shown)) {
    if (IsEscaped(static_cast<unsigned char>(c))) {
      AppendEscaped(escaped, c);
    } else {
      escaped += c;
    }
  }
  if (shown < text.size()) escaped += "\xe2\x80\xa6(" + std::to_string(text.size()) + " bytes)";
  return escaped;
}

}  // namespace ovra::moduleserverlib
