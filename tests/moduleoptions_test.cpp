// ModuleOptions: exact names, empty values, ascending byte-wise order.
#include "moduleserver/moduleoptions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ovra::moduleserverlib {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Map = std::map<std::string, std::string>;

// Pins ModuleOptions as a set of texts by name, filled from a map or through SetOption. GetOption
// returns an empty text both for a missing option and for one with an empty value, so HasOption is
// the call that tells the two apart.
TEST(ModuleOptions, EmptyValueStillCounts) {
  const ModuleOptions options(Map{{"log_to_console", ""}});
  EXPECT_TRUE(options.HasOption("log_to_console"));
  EXPECT_EQ(options.GetOption("log_to_console"), "");
}

TEST(ModuleOptions, MissingOptionIsNoError) {
  const ModuleOptions options;
  EXPECT_FALSE(options.HasOption("connection_pool_size"));
  EXPECT_EQ(options.GetOption("connection_pool_size"), "");
  EXPECT_TRUE(options.GetOptions().empty());
}

TEST(ModuleOptions, NamesCompareExactly) {
  const ModuleOptions options(Map{{"log_to_console", "1"}});
  // The variants cover case, surrounding white space, a mere prefix and the empty name; no
  // trimming or folding may make one of them match.
  for (const char* other : {"LOG_TO_CONSOLE", "log_to_console ", " log_to_console", "log_to",
                            "log_to_console\n", ""}) {
    EXPECT_FALSE(options.HasOption(other)) << '"' << other << '"';
    EXPECT_EQ(options.GetOption(other), "") << '"' << other << '"';
  }
}

TEST(ModuleOptions, ListedInAscendingByteOrder) {
  ModuleOptions options;
  options.SetOption("b", "2");
  options.SetOption("a", "1");
  options.SetOption("B", "upper");
  options.SetOption("\xc3\xa9", "high byte");
  options.SetOption("ab", "longer");
  // "B" (0x42) comes before "a" (0x61), and "a" before the longer "ab". Byte 0xc3 sorts last
  // because std::string compares bytes as unsigned, even where char is signed.
  EXPECT_EQ(options.GetOptions(), (Pairs{{"B", "upper"}, {"a", "1"}, {"ab", "longer"},
                                         {"b", "2"}, {"\xc3\xa9", "high byte"}}));
}

TEST(ModuleOptions, HostSideReplaceKeepsOneEntry) {
  ModuleOptions options(Map{{"connection_pool_size", "4"}});
  // Replaces the value in place, so the list below holds one pair with "8", not two.
  options.SetOption("connection_pool_size", "8");
  EXPECT_EQ(options.GetOption("connection_pool_size"), "8");
  EXPECT_EQ(options.GetOptions(), (Pairs{{"connection_pool_size", "8"}}));
}

}  // namespace
}  // namespace ovra::moduleserverlib
