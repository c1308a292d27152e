// The text tables brokerctl prints for people. Every cell is escaped as a log
// field is, so that a peer's text cannot start a line, move the cursor or
// colour the terminal; each column is as wide as its widest cell. Pure.
#pragma once

#include <string>
#include <vector>

namespace ovra::tools {

struct TableColumn {
  std::string title;
  bool alignRight = false;  // for numbers
};

// The rows under a line of column titles (without it when `titles` is false),
// each line ending in a line feed, trailing blanks dropped.
std::string TextTable(const std::vector<TableColumn>& columns,
                      const std::vector<std::vector<std::string>>& rows, bool titles = true);

}  // namespace ovra::tools
