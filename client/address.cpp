/*
 * Parses and prints HOST:PORT texts, splits lists of them, and holds the strict number parser that
 * ParseAddress uses for the port.
 */
#include "client/address.h"

#include <cerrno>
#include <cstdlib>

namespace ovra::client {

std::optional<Address> ParseAddress(const std::string& text, int minPort) {
  // The last colon separates the port, since an IPv6 host has colons of its own.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  // "[::1]:9090" gives the host "::1", while "[]:9090" leaves an empty host, refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::optional<long long> port = ParseNumber(text.substr(colon + 1), minPort, 65535);
  if (host.empty() || !port) return std::nullopt;
  return Address{host, static_cast<int>(*port)};
}

std::string ToString(const Address& address) {
  // Puts back the brackets ParseAddress took off, so the printed text parses to the same address.
  const bool bracket = address.host.find(':') != std::string::npos;
  return (bracket ? "[" + address.host + "]" : address.host) + ":" +
         std::to_string(address.port);
}

std::string AddressRefusal(const std::string& text, int minPort) {
  return "wants HOST:PORT with a port from " + std::to_string(minPort) + " to 65535, not \"" +
         text + "\"";
}

std::vector<std::string> SplitAddressList(const std::string& text) {
  std::vector<std::string> items;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    // At the last item `comma` is npos, and substr cuts the oversized count at the end of the
    // text. A trailing comma therefore yields a final empty item.
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

std::optional<long long> ParseNumber(const std::string& text, long long min, long long max) {
  // The length limit counts a minus sign too.
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool sign = i == 0 && text[i] == '-' && text.size() > 1;
    // Refuses what strtoll would let through, such as leading spaces or a plus sign.
    if (!sign && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Nineteen digits can still overflow; strtoll reports that through errno, which is why it is
  // cleared first.
  if (errno != 0 || *end != '\0' || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace ovra::client
