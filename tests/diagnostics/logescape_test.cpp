#include "moduleserverlib/diagnostics/logescape.h"

#include <gtest/gtest.h>

namespace {

using ovra::moduleserverlib::EscapeForLog;

TEST(EscapeForLog, WritesOutControlCharactersExceptTab) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"alarms 10.1.2.3", "alarms 10.1.2.3"},
           Case{"a\tb", "a\tb"},
           Case{"a\nb", "a\\nb"},
           Case{"\r\n", "\\r\\n"},
           Case{std::string("a\0b", 3), "a\\x00b"},
           Case{"\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},
           Case{"\x7f", "\\x7f"},
           Case{"back\\slash", "back\\slash"},
           Case{"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
       }) {
    EXPECT_EQ(EscapeForLog(c.in), c.out) << "input of " << c.in.size() << " bytes";
  }
}

}  // namespace
