#include "moduleserver/diagnostics/logescape.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ovra::moduleserverlib {

namespace {

// Which bytes are written in another form; a table, as every logged byte is
// looked up.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 256; ++c) escaped[c] = (c < 0x20 && c != '\t') || c == 0x7f || c == '\\';
  return escaped;
}();

// Whether one of the eight bytes at `at` may need escaping: true for every
// byte below 0x20 (a tab too, which the byte-wise look then lets pass), for
// 0x7f and for '\\'. Plain text is so scanned a word at a time.
bool MayEscape(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  constexpr uint64_t kEach = 0x0101010101010101;
  // Any byte below n (n <= 0x80) sets its top bit here.
  const auto below = [](uint64_t bytes, uint64_t n) { return (bytes - kEach * n) & ~bytes; };
  return ((below(word, 0x20) | below(word ^ (kEach * 0x7f), 1) | below(word ^ (kEach * '\\'), 1)) &
          (kEach * 0x80)) != 0;
}

// Whether any of the `size` bytes at `at` may need escaping. A text of a
// word or more is looked at a word at a time, its last word overlapping the
// one before, so that plain text needs no byte-wise look at all.
bool AnyMayEscape(const char* at, size_t size) {
  if (size < 8) {
    for (const char* end = at + size; at != end; ++at) {
      if (kEscaped[static_cast<unsigned char>(*at)]) return true;
    }
    return false;
  }
  const char* const last = at + size - 8;
  for (; at < last; at += 8) {
    if (MayEscape(at)) return true;
  }
  return MayEscape(last);
}

// The length of the longest prefix of `text` of at most `maxBytes` bytes that
// does not end inside a UTF-8 sequence.
size_t ShownBytes(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return end;
}

template <class Out>
void AppendEscaped(Out& out, char c) {
  switch (c) {
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    default: {
      char hex[8];
      const int length =
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out.append(std::string_view(hex, static_cast<size_t>(length)));
    }
  }
}

// Appends the bytes from `begin` to `end` escaped; runs of bytes that stay
// as they are go in whole.
template <class Out>
void AppendEscapedText(Out& out, const char* begin, const char* end) {
  const char* plain = begin;
  for (const char* at = begin; at != end;) {
    if (end - at >= 8 && !MayEscape(at)) {
      at += 8;
      continue;
    }
    if (kEscaped[static_cast<unsigned char>(*at)]) {
      out.append(std::string_view(plain, static_cast<size_t>(at - plain)));
      AppendEscaped(out, *at);
      plain = at + 1;
    }
    ++at;
  }
  out.append(std::string_view(plain, static_cast<size_t>(end - plain)));
}

template <class Out>
void AppendCutMark(Out& out, size_t shown, size_t size) {
  if (shown == size) return;
  out.append("\xe2\x80\xa6(");
  AppendDecimal(out, size);
  out.append(" bytes)");
}

template <class Out>
void AppendShown(Out& out, std::string_view text, size_t maxBytes) {
  const size_t shown = ShownBytes(text, maxBytes);
  if (AnyMayEscape(text.data(), shown)) {
    AppendEscapedText(out, text.data(), text.data() + shown);
  } else {
    out.append(text.substr(0, shown));
  }
  AppendCutMark(out, shown, text.size());
}

}  // namespace

std::string EscapeForLog(std::string_view text, size_t maxBytes) {
  std::string escaped;
  escaped.reserve(ShownBytes(text, maxBytes) + 24);
  AppendForLog(escaped, text, maxBytes);
  return escaped;
}

std::string BoundedText(std::string_view text, size_t maxBytes) {
  const size_t shown = ShownBytes(text, maxBytes);
  std::string bounded(text.substr(0, shown));
  AppendCutMark(bounded, shown, text.size());
  return bounded;
}

void AppendForLog(std::string& out, std::string_view text, size_t maxBytes) {
  AppendShown(out, text, maxBytes);
}

void AppendForLog(StackText& out, std::string_view text, size_t maxBytes) {
  AppendShown(out, text, maxBytes);
}

}  // namespace ovra::moduleserverlib
