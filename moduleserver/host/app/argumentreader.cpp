#include "host/app/argumentreader.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>

namespace ovra::host {

namespace {

// The arguments as CLI11 should see them: each value an argument of its own
// after its flag (CLI11 reads "--flag=" as a flag still wanting its value),
// nothing after the first refused argument, nothing from "--" on.
struct Arguments {
  std::vector<std::string> forTable;
  std::vector<std::string> afterSeparator;
  std::optional<UsageError> refusal;  // of the argument the table did not get to
};

Arguments SortArguments(const CLI::App& table, int argc, const char* const argv[]) {
  Arguments sorted;
  for (int index = 1; index < argc; ++index) {
    std::string flag = argv[index];
    std::optional<std::string> inlineValue;
    const size_t equals = flag.find('=');
    if (flag.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = flag.substr(equals + 1);
      flag.resize(equals);
    }
    if (flag == "--") {
      sorted.afterSeparator.assign(argv + index + 1, argv + argc);
      break;
    }
    const CLI::Option* option = flag.rfind("-", 0) == 0 ? table.get_option_no_throw(flag) : nullptr;
    if (!option) {
      sorted.refusal = UsageError(flag.rfind("-", 0) == 0 ? "unknown option " + flag
                                                          : "unexpected argument \"" + flag +
                                                                "\" (module arguments follow --)");
      break;
    }
    const bool takesValue = option->get_expected_max() > 0;
    if (!takesValue && inlineValue) {
      sorted.refusal = UsageError(flag + " takes no value");
      break;
    }
    if (takesValue && !inlineValue) {
      if (index + 1 == argc) {
        sorted.refusal = UsageError(flag + " needs a value");
        break;
      }
      inlineValue = argv[++index];
    }
    sorted.forTable.push_back(flag);
    if (inlineValue) sorted.forTable.push_back(*inlineValue);
  }
  return sorted;
}

}  // namespace

std::vector<std::string> ParseArguments(CLI::App& table, int argc, const char* const argv[]) {
  Arguments arguments = SortArguments(table, argc, argv);
  // CLI11 takes the arguments last first.
  std::reverse(arguments.forTable.begin(), arguments.forTable.end());
  try {
    table.parse(arguments.forTable);
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  if (arguments.refusal) throw *arguments.refusal;
  return arguments.afterSeparator;
}

}  // namespace ovra::host
