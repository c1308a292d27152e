// brokerctl's command line: one CLI11 table of the options, the commands and
// their flags, each with its default, check and help, and the reading of
// argv (and the BROKERCTL_* environment) into a Command. Errors are
// UsageErrors in brokerctl's own words. Not thread-safe; one per run.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/address.h"
#include "moduleserverlib/transport/tlssockets.h"

namespace ovra::tools {

// A bad command line: reported with "(see --help)" and exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one run of brokerctl is asked to do.
struct Command {
  std::string verb;  // "register", "info", ...
  std::vector<client::Address> brokers;
  std::string name;    // register, unregister, info
  std::string host;    // register
  int port = 0;        // register
  std::string prefix;  // list, watch
  bool hostOnly = false;
  bool json = false;
  bool waitGiven = false;
  int timeoutSeconds = 10;              // ping
  std::optional<client::Address> caller;  // ping: the answer goes there
  std::optional<int64_t> after;         // watch from the changes after this revision
  moduleserverlib::TlsFiles tls;        // no certificate: plain TCP
  std::optional<std::string> print;     // --help or --version: print this instead
};

class CommandLine {
 public:
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Throws UsageError.
  Command Parse(int argc, const char* const argv[]);

  // The table itself, for the help and for tests.
  const CLI::App& Table() const { return app_; }

 private:
  void Build();
  void CheckEnvironment();
  bool Read(const std::vector<std::string>& words);
  bool FlagsAfterCommand(std::vector<std::string>& words) const;
  [[noreturn]] void Refuse(const CLI::ParseError& error) const;
  void CheckLeftOver() const;
  Command Finish();

  CLI::App app_;
  Command command_;  // the values the table fills
  std::string brokers_;
  std::string caller_;
  int64_t after_ = 0;
};

}  // namespace ovra::tools
