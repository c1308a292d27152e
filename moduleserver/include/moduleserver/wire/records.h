// Helpers over the generated wire records: the two record builders and the
// "name(number)" text of enumeration values used by the logs.
//
// The text forms of the records themselves are the stream operators declared
// by the generated moduleserver_types.h and defined in records.cpp; enumeration
// fields print as plain numbers there. All functions are pure and thread safe.
#pragma once

#include <charconv>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "moduleserver_types.h"

namespace ovra::moduleserverlib {

// The longest host name or address a peer may name as its own (the longest
// DNS name); hosts beyond it are not kept, counted or answered.
inline constexpr size_t kMaxHostBytes = 253;

// The longest module name a peer may register or be answered with; longer
// names are not kept.
inline constexpr size_t kMaxModuleNameBytes = 256;

// A Caller with the given address; the "is set" flags stay clear.
Caller MakeCaller(const std::string& host, int32_t port);

// A RequestId with the given identifier text; the "is set" flag stays clear.
RequestId MakeRequestId(const std::string& id);

// "NAME(value)" when `names` declares the value, else the bare number.
std::string EnumText(const std::map<int, const char*>& names, int value);
// Appends EnumText(names, value) to `out`: a std::string or any text with
// its append(std::string_view) and push_back(char).
template <class Out>
void AppendEnumText(Out& out, const std::map<int, const char*>& names, int value) {
  char digits[16];
  const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const std::string_view number(digits, static_cast<size_t>(end - digits));
  const auto name = names.find(value);
  if (name == names.end()) {
    out.append(number);
    return;
  }
  out.append(std::string_view(name->second));
  out.push_back('(');
  out.append(number);
  out.push_back(')');
}

std::string SeverityText(int value);
std::string ErrorCodeText(int value);

}  // namespace ovra::moduleserverlib
