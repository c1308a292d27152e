#include "texttable.h"

#include <algorithm>

#include "moduleserver/diagnostics/logescape.h"

namespace ovra::tools {

namespace {

std::string Line(const std::vector<TableColumn>& columns, const std::vector<std::string>& cells,
                 const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& cell = i < cells.size() ? cells[i] : std::string();
    const std::string padding(widths[i] - cell.size(), ' ');
    if (i > 0) line += "  ";
    line += columns[i].alignRight ? padding + cell : cell + padding;
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return line + "\n";
}

}  // namespace

std::string TextTable(const std::vector<TableColumn>& columns,
                      const std::vector<std::vector<std::string>>& rows, bool titles) {
  std::vector<std::vector<std::string>> shown;
  shown.reserve(rows.size());
  std::vector<size_t> widths(columns.size(), 0);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (titles) widths[i] = columns[i].title.size();
  }
  for (const std::vector<std::string>& row : rows) {
    std::vector<std::string>& cells = shown.emplace_back();
    for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      cells.push_back(moduleserverlib::EscapeForLog(row[i]));
      widths[i] = std::max(widths[i], cells.back().size());
    }
  }
  std::string table;
  if (titles) {
    std::vector<std::string> header;
    for (const TableColumn& column : columns) header.push_back(column.title);
    table += Line(columns, header, widths);
  }
  for (const std::vector<std::string>& cells : shown) table += Line(columns, cells, widths);
  return table;
}

}  // namespace ovra::tools
