// Runs a CLI11 option table over a command line the way this system's
// programs take one: "--flag=value" or "--flag value", where the argument
// after a flag that takes a value is that value whatever it looks like (an
// empty one too); a switch given a value, a flag lacking its value, an
// unknown option and a stray argument are refused in the order they come;
// the arguments after a "--" that is no value are passed on untouched. The
// table's callbacks check the values and throw UsageError for those they
// refuse. Uses nothing of the host, so that any program's table can run on it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace ovra::host {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// argv[0] is the program name and is skipped. Returns the arguments after
// "--"; throws UsageError for the first argument refused.
std::vector<std::string> ParseArguments(CLI::App& table, int argc, const char* const argv[]);

}  // namespace ovra::host
