// Addresses and numbers as the host reads them from its command line.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/address.h"

namespace ovra::client {

// Readable failures; found by argument-dependent lookup.
void PrintTo(const Address& address, std::ostream* out) {
  *out << ToString(address);
}

namespace {

TEST(Address, ParsesHostAndPortAtTheLastColon) {
  struct Case {
    std::string text;
    std::optional<Address> address;
  };
  const std::vector<Case> cases = {
      {"h:1", Address{"h", 1}},
      {"10.0.0.1:65535", Address{"10.0.0.1", 65535}},
      {"host.example:080", Address{"host.example", 80}},
      {"[::1]:9090", Address{"::1", 9090}},
      {"::1:9090", Address{"::1", 9090}},
      {"[h]:1", Address{"h", 1}},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"h:", std::nullopt},
      {":1", std::nullopt},
      {"[]:1", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:-1", std::nullopt},
      {"h:+1", std::nullopt},
      {"h: 1", std::nullopt},
      {"h:1 ", std::nullopt},
      {"h:1x", std::nullopt},
      {"h:99999999999999999999", std::nullopt},
      {"1.2.3.4:5:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(ParseAddress(c.text), c.address);
  }
}

// An IPv6 host gets its brackets back, so that the text parses to the same address.
TEST(Address, TextFormParsesBack) {
  struct Case {
    Address address;
    std::string text;
  };
  for (const Case& c : {Case{{"h", 1}, "h:1"}, Case{{"10.0.0.1", 9090}, "10.0.0.1:9090"},
                        Case{{"::1", 9090}, "[::1]:9090"}, Case{{"fe80::1", 2}, "[fe80::1]:2"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToString(c.address), c.text);
    EXPECT_EQ(ParseAddress(c.text), c.address);
  }
}

TEST(Address, NumbersAreWholeDecimalsInTheirRange) {
  struct Case {
    std::string text;
    long long min;
    long long max;
    std::optional<long long> value;
  };
  const std::vector<Case> cases = {
      {"0", 0, 7, 0},
      {"7", 0, 7, 7},
      {"8", 0, 7, std::nullopt},
      {"-1", 0, 7, std::nullopt},
      {"-5", -5, 5, -5},
      {"-6", -5, 5, std::nullopt},
      {"007", 0, 7, 7},
      {"9223372036854775807", 0, LLONG_MAX, LLONG_MAX},
      {"9223372036854775808", 0, LLONG_MAX, std::nullopt},
      {"", 0, 7, std::nullopt},
      {"-", -5, 5, std::nullopt},
      {"--1", -5, 5, std::nullopt},
      {"1-", -5, 5, std::nullopt},
      {"+1", 0, 7, std::nullopt},
      {" 1", 0, 7, std::nullopt},
      {"1 ", 0, 7, std::nullopt},
      {"1.0", 0, 7, std::nullopt},
      {"0x1", 0, 7, std::nullopt},
      {"1e3", 0, 10000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" in [" + std::to_string(c.min) + ", " +
                 std::to_string(c.max) + "]");
    EXPECT_EQ(ParseNumber(c.text, c.min, c.max), c.value);
  }
}

}  // namespace
}  // namespace ovra::client
