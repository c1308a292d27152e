// Query text of HTTP request targets: a parameter's value read out of
// "name=value&..." (percent escapes and '+' decoded, as browsers write forms)
// and a value percent-encoded for a link. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace ovra::host {

// The decoded value of the first parameter `name` in `query` (the text after
// '?'); empty when there is none. Malformed escapes are kept as written.
std::string QueryValue(std::string_view query, std::string_view name);

// `value` with every byte but unreserved ones (letters, digits, "-._~")
// written as %XX, fit for a query parameter.
std::string PercentEncode(std::string_view value);

}  // namespace ovra::host
