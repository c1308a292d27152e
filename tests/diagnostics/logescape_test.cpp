#include "moduleserver/diagnostics/logescape.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using ovra::moduleserverlib::AppendForLog;
using ovra::moduleserverlib::BoundedText;
using ovra::moduleserverlib::EscapeForLog;
using ovra::moduleserverlib::kLoggedFieldBytes;

TEST(EscapeForLog, WritesOutControlCharactersAndBackslashExceptTab) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length, since a plain literal would end at the NUL. Bytes from 0x80 up
  // pass unchanged, even 0xff, which is not valid UTF-8.
  for (const Case& c : {
           Case{"", ""},
           Case{"alarms 10.1.2.3", "alarms 10.1.2.3"},
           Case{"a\tb", "a\tb"},
           Case{"a\nb", "a\\nb"},
           Case{"\r\n", "\\r\\n"},
           Case{std::string("a\0b", 3), "a\\x00b"},
           Case{"\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},
           Case{"\x7f", "\\x7f"},
           Case{"back\\slash", "back\\\\slash"},
           Case{"\\n", "\\\\n"},
           Case{"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
       }) {
    EXPECT_EQ(EscapeForLog(c.in), c.out) << "input of " << c.in.size() << " bytes";
  }
}

// Text is scanned a word at a time, a short tail padded: a byte to escape is
// found at any offset of a text of any length, and bytes beside it (a tab,
// UTF-8) stay as they are.
TEST(EscapeForLog, FindsTheByteToEscapeAtEveryOffset) {
  const std::vector<std::pair<char, std::string>> escapes = {
      {'\n', "\\n"}, {'\\', "\\\\"}, {'\x7f', "\\x7f"}, {'\0', "\\x00"}, {'\x1f', "\\x1f"},
      {'\t', "\t"}, {'\xc3', "\xc3"}, {' ', " "}};
  for (const auto& [byte, shown] : escapes) {
    for (size_t length = 1; length <= 20; ++length) {
      for (size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = byte;
        SCOPED_TRACE(testing::Message() << "byte " << int(byte) << " at " << at << " of " << length);
        EXPECT_EQ(EscapeForLog(text),
                  std::string(at, 'a') + shown + std::string(length - 1 - at, 'a'));
      }
    }
  }
}

// A real line feed and the two characters '\' 'n' must not log alike, nor
// any other pair of distinct short texts.
TEST(EscapeForLog, DistinctTextsStayDistinct) {
  // If backslashes were left alone, a line feed and the second text would both give \n, and the
  // set would hold fewer than ten entries.
  const std::vector<std::string> texts = {"\n", "\\n", "\\\n", "\\\\n", "\x01", "\\x01",
                                          "\\", "\\\\", "a\\", "a\\\\"};
  std::set<std::string> escaped;
  for (const std::string& text : texts) escaped.insert(EscapeForLog(text));
  EXPECT_EQ(escaped.size(), texts.size());
}

TEST(EscapeForLog, CapsLongTextsAndNamesTheirLength) {
  struct Case {
    std::string in;
    size_t maxBytes;
    std::string out;
  };
  const std::string suffix = "\xe2\x80\xa6(";
  // The limit counts input bytes, not escaped ones: three line feeds capped at 2 give four
  // characters, and the note still names all 3 bytes.
  for (const Case& c : {
           Case{"abcdef", 6, "abcdef"},
           Case{"abcdefg", 6, "abcdef" + suffix + "7 bytes)"},
           Case{"\n\n\n", 2, "\\n\\n" + suffix + "3 bytes)"},
           // A cut inside a two-byte character keeps the whole character out.
           Case{"ab\xc3\xa9z", 3, "ab" + suffix + "5 bytes)"},
           Case{"ab\xc3\xa9z", 4, "ab\xc3\xa9" + suffix + "5 bytes)"},
       }) {
    EXPECT_EQ(EscapeForLog(c.in, c.maxBytes), c.out);
  }
  const std::string huge(4 << 20, '\n');
  std::string shown;
  for (size_t i = 0; i < kLoggedFieldBytes; ++i) shown += "\\n";
  EXPECT_EQ(EscapeForLog(huge), shown + suffix + std::to_string(huge.size()) + " bytes)");
}

// What AppendForLog adds is EscapeForLog's text; what was there stays.
TEST(EscapeForLog, AppendForLogAddsTheSameText) {
  for (const std::string& text : {std::string(""), std::string("plain"),
                                  std::string("a\nb\\c\x7f"), std::string(300, '\r')}) {
    std::string out = "kept ";
    AppendForLog(out, text, 100);
    EXPECT_EQ(out, "kept " + EscapeForLog(text, 100));
  }
}

// Texts passed on to other modules keep their bytes; only the size is bounded,
// at a whole UTF-8 character.
TEST(BoundedText, KeepsTheBytesAndCutsLongTextsAtACharacter) {
  struct Case {
    std::string what;
    std::string text;
    size_t maxBytes;
    std::string bounded;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::vector<Case> cases = {
      {"control bytes and backslashes stay", "a\\b\nc\r\x01", 10, "a\\b\nc\r\x01"},
      {"at the bound", std::string(8, 'x'), 8, std::string(8, 'x')},
      {"one over", std::string(9, 'x'), 8, std::string(8, 'x') + "\u2026(9 bytes)"},
      {"inside a character", "1234567" + euro, 8, "1234567\u2026(10 bytes)"},
      {"empty", "", 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BoundedText(c.text, c.maxBytes), c.bounded);
  }
  EXPECT_EQ(BoundedText(std::string(5000, 'y')).size(),
            ovra::moduleserverlib::kPassedOnBytes + std::string("\u2026(5000 bytes)").size());
}

}  // namespace
