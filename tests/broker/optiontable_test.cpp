// The module option tables of the framework and of the broker: each row's
// check takes the row's default and refuses what the broker refuses, and the
// README's table of module options is the tables, row for row.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "broker/options.h"
#include "moduleserver/optiondescription.h"

namespace ovra::brokermodule {
namespace {

using moduleserverlib::OptionDescription;
using moduleserverlib::OptionTable;

// Framework rows come first and broker rows after them. The README test joins the rows in this
// order and looks for them as one block, so a change of order here needs the same change there.
OptionTable AllOptions() {
  OptionTable all = moduleserverlib::FrameworkOptions();
  for (const OptionDescription& option : BrokerOptions()) all.push_back(option);
  return all;
}

// The table is static so that the returned reference stays valid after the call. If two rows share
// a name, the first one is returned. A name in no row throws, so a misspelt case fails instead of
// passing unchecked.
const OptionDescription& Row(const std::string& name) {
  static const OptionTable all = AllOptions();
  for (const OptionDescription& option : all) {
    if (option.name == name) return option;
  }
  throw std::logic_error("no row " + name);
}

TEST(OptionTable, EveryCheckTakesItsDefault) {
  for (const OptionDescription& option : AllOptions()) {
    SCOPED_TRACE(option.name);
    // A row may come without a check, and then there is nothing to call.
    if (!option.check) continue;
    const std::string value = option.defaultValue;
    EXPECT_NO_THROW(option.check(value));
  }
}

TEST(OptionTable, ChecksRefuseWithTheOptionsName) {
  struct Case {
    std::string name;
    std::string value;
    bool accepted;
  };
  // Most limits are tried on both sides: 2147483647, the largest signed 32-bit number, passes and
  // 2147483648 does not; 86400000 ms, which is 24 hours, passes and one more does not.
  const std::vector<Case> cases = {
      {"connection_pool_size", "0", true},
      {"connection_pool_size", "2147483647", true},
      {"connection_pool_size", "2147483648", false},
      {"connection_pool_size", "-1", false},
      {"connection_pool_size", "5abc", false},
      {"connection_pool_size", "", false},
      {"max_records", "1", true},
      {"max_records", "0", false},
      {"registration_ttl_ms", "86400000", true},
      {"registration_ttl_ms", "86400001", false},
      {"registry", "etcd", true},
      {"registry", "Memory", false},
      {"etcd_endpoints", "a:1,b:65535", true},
      {"etcd_endpoints", "a:1,", false},
      {"etcd_endpoints", ":1", false},
      {"etcd_prefix", "/", true},
      {"etcd_prefix", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=\"" + c.value + "\"");
    const OptionDescription& option = Row(c.name);
    ASSERT_TRUE(option.check);
    if (c.accepted) {
      EXPECT_NO_THROW(option.check(c.value));
    } else {
      // Caught by hand because the message is examined too. An exception of another type passes
      // this handler and fails the test in the framework.
      try {
        option.check(c.value);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        // Searching backwards from position 0 can match only at the start, so 0 means the message
        // begins with, say, "max_records wants ". A name further on gives npos.
        EXPECT_EQ(std::string(e.what()).rfind(c.name + " wants ", 0), 0u) << e.what();
      }
    }
  }
}

TEST(OptionTable, TheReadmeListsEveryRow) {
  std::ifstream file(BROKER_SOURCE_DIR "/README.md");
  std::stringstream readme;
  // A README that cannot be opened leaves the text empty, so the search below fails.
  readme << file.rdbuf();
  std::string rows;
  for (const OptionDescription& option : AllOptions()) {
    rows += "| `" + option.name + "` | " + option.defaultValue + " | " + option.range + " | " +
            option.meaning + " |\n";
  }
  // The separator line in front and the empty line behind fix both ends of the table: an extra,
  // missing or reordered README row breaks the match.
  EXPECT_NE(readme.str().find("|---|---|---|---|\n" + rows + "\n"), std::string::npos)
      << "README.md wants the table of module options as:\n" << rows;
}

}  // namespace
}  // namespace ovra::brokermodule
