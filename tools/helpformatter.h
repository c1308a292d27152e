// brokerctl's --help, made from its CLI11 table: the usage line, the
// description, each command's usage form and help, the flags of the commands
// (with the commands each applies to), the options, and the footer; every
// line within 80 columns, so help2man reads it as it does a hand-written one.
// Stateless and thread-safe.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace ovra::tools {

// A command's usage form: "register NAME HOST PORT [--hostonly]"; a flag
// that excludes every other flag of the command is an alternative form
// ("ping [--timeout SECONDS] | ping --caller HOST:PORT"). Hidden flags
// (in no group) are left out.
std::string UsageForm(const CLI::App& command);

// "--timeout SECONDS", "--json", "-h, --help", "NAME".
std::string OptionForm(const CLI::Option& option);

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;
};

}  // namespace ovra::tools
