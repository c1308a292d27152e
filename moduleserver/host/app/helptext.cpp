/*
 * Lays out help text by greedy word wrapping; HelpEntry wraps first, then fits the flag into the
 * first line's indent.
 */
#include "host/app/helptext.h"

#include <sstream>

namespace ovra::host {

namespace {

constexpr size_t kTextColumn = 25;

}  // namespace

std::string WrapText(const std::string& text, size_t indent) {
  std::istringstream words(text);
  std::string out;
  std::string line;
  for (std::string word; words >> word;) {
    // A word too long for the width still gets a line, unbroken.
    if (!line.empty() && indent + line.size() + 1 + word.size() > kHelpWidth) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + std::string(indent, ' ') + line + "\n";
}

std::string HelpEntry(const std::string& name, const std::string& text) {
  const std::string flag = "  " + name;
  const std::string body = WrapText(text, kTextColumn);
  if (flag.size() + 1 > kTextColumn) return flag + "\n" + body;
  // Drops as many indent spaces as the flag fills: "  --port" takes 8, leaving 17.
  return flag + body.substr(flag.size());
}

}  // namespace ovra::host
