// Address: a TCP host and port as given on a command line ("HOST:PORT"),
// and lists of them ("HOST:PORT[,HOST:PORT...]"). A plain value; parsing is
// a pure function.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ovra::client {

struct Address {
  std::string host;
  int port = 0;

  bool operator==(const Address&) const = default;
};

// "HOST:PORT" with a non-empty host and a port in minPort..65535; the port is
// the text after the last colon, so "[::1]:9090" keeps its brackets off.
std::optional<Address> ParseAddress(const std::string& text, int minPort = 1);

std::string ToString(const Address& address);

// What a command line says of `text` that ParseAddress(text, minPort)
// refused, after the flag's name: "wants HOST:PORT with a port from MIN to
// 65535, not "TEXT"".
std::string AddressRefusal(const std::string& text, int minPort = 1);

// The comma-separated items of an address list, each as written (empty ones
// included), for the caller to parse and name in its own message.
std::vector<std::string> SplitAddressList(const std::string& text);

// Parses a whole decimal number in [min, max]; nothing else is accepted.
std::optional<long long> ParseNumber(const std::string& text, long long min, long long max);

}  // namespace ovra::client
