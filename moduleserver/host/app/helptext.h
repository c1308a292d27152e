// Help text laid out for an 80-column terminal: paragraphs wrapped at word
// boundaries, and entries with the flag on the left and its text indented
// beside it. Pure functions.
#pragma once

#include <string>

namespace ovra::host {

constexpr size_t kHelpWidth = 80;

// `text` wrapped at spaces into lines of at most kHelpWidth columns, each
// begun with `indent` spaces; ends with a line feed.
std::string WrapText(const std::string& text, size_t indent = 0);

// "  NAME" and, from column 25, `text` wrapped; NAME on a line of its own when
// it reaches that column.
std::string HelpEntry(const std::string& name, const std::string& text);

}  // namespace ovra::host
