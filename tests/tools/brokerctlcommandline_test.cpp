// brokerctl's command-line table read the way its users meet it: every
// entry named in the help, a flag given to a command it does not apply to
// refused with the commands it applies to, the defaults and the environment.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "commandline.h"
#include "helpformatter.h"

namespace ovra::tools {
namespace {

// Parses `words` as brokerctl's arguments.
Command Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "brokerctl");
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  CommandLine commandLine;
  return commandLine.Parse(static_cast<int>(argv.size()), argv.data());
}

// The text of the UsageError that parsing `words` throws ("" for none).
std::string Refusal(const std::vector<std::string>& words) {
  try {
    Parse(words);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

std::vector<const CLI::App*> Commands(const CLI::App& table) {
  std::vector<const CLI::App*> commands;
  for (const CLI::App* command : table.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back(command);
  }
  return commands;
}

// Words that satisfy the positional arguments of `command`.
std::vector<std::string> ValidCall(const CLI::App& command) {
  std::vector<std::string> words = {command.get_name()};
  for (const CLI::Option* option : command.get_options()) {
    if (option->get_positional() && option->get_required()) words.push_back("1");
  }
  return words;
}

// The long name of a flag, hidden ones too (CLI11 names those "").
std::string LongName(const CLI::Option& flag) { return "--" + flag.get_lnames().front(); }

class BrokerctlCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"BROKERCTL_BROKER", "BROKERCTL_TLS_CERT", "BROKERCTL_TLS_KEY", "BROKERCTL_TLS_CA"}) {
      unsetenv(name);
    }
  }

  CommandLine table;
};

TEST_F(BrokerctlCommandLine, TheHelpNamesEveryEntryWithinEightyColumns) {
  const std::string help = *Parse({"--help"}).print;
  EXPECT_EQ(help, *Parse({"info", "x", "-h"}).print);
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;

  // The help as one line of words, for texts that may wrap.
  std::string words;
  std::istringstream in(help);
  for (std::string word; in >> word;) words += word + " ";

  std::vector<const CLI::Option*> options = table.Table().get_options();
  for (const CLI::App* command : Commands(table.Table())) {
    EXPECT_NE(help.find("\n  " + UsageForm(*command)), std::string::npos) << command->get_name();
    for (const CLI::Option* option : command->get_options()) options.push_back(option);
  }
  for (const CLI::Option* option : options) {
    if (option->get_group().empty() || option->get_positional()) continue;  // hidden, or in a form
    const std::string name = option->get_name();
    SCOPED_TRACE(name);
    EXPECT_NE(help.find("\n  " + OptionForm(*option)), std::string::npos) << help;
    if (!option->get_default_str().empty()) {
      EXPECT_NE(words.find("default " + option->get_default_str()), std::string::npos);
    }
    if (!option->get_envname().empty()) {
      EXPECT_NE(words.find("environment " + option->get_envname()), std::string::npos);
    }
  }
}

// Every flag of a command, given to each command that lacks it, is refused
// with the commands that take it.
TEST_F(BrokerctlCommandLine, AFlagOfAnotherCommandNamesTheCommandsItAppliesTo) {
  const std::vector<const CLI::App*> commands = Commands(table.Table());
  for (const CLI::App* owner : commands) {
    for (const CLI::Option* flag : owner->get_options()) {
      if (flag->get_positional() || flag == owner->get_help_ptr()) continue;
      const std::string name = LongName(*flag);
      std::vector<std::string> users;
      for (const CLI::App* command : commands) {
        if (command->get_option_no_throw(name) != nullptr) {
          users.push_back(command->get_name());
        }
      }
      for (const CLI::App* command : commands) {
        if (command->get_option_no_throw(name) != nullptr) continue;
        std::vector<std::string> words = ValidCall(*command);
        words.push_back(name);
        SCOPED_TRACE(::testing::PrintToString(words));
        const std::string refusal = Refusal(words);
        EXPECT_EQ(refusal.rfind(name + " applies to " + users.front(), 0), 0u) << refusal;
        EXPECT_NE(refusal.find(users.back()), std::string::npos) << refusal;
      }
    }
  }
}

TEST_F(BrokerctlCommandLine, DefaultsComeFromTheTableAndTheEnvironmentYieldsToFlags) {
  const Command plain = Parse({"ping"});
  EXPECT_EQ(plain.brokers, (std::vector<client::Address>{{"127.0.0.1", 9090}}));
  EXPECT_EQ(plain.timeoutSeconds, 10);
  EXPECT_FALSE(plain.caller);
  EXPECT_FALSE(Parse({"watch"}).after);
  EXPECT_EQ(Parse({"watch", "--after", "0"}).after, 0);

  setenv("BROKERCTL_BROKER", "10.0.0.1:1,10.0.0.2:2", 1);
  EXPECT_EQ(Parse({"stats"}).brokers,
            (std::vector<client::Address>{{"10.0.0.1", 1}, {"10.0.0.2", 2}}));
  EXPECT_EQ(Parse({"stats", "--broker", "h:3"}).brokers, (std::vector<client::Address>{{"h", 3}}));
  // Given after the command as well; the last one given wins.
  EXPECT_EQ(Parse({"--broker", "h:3", "stats", "--broker", "h:4"}).brokers,
            (std::vector<client::Address>{{"h", 4}}));
  setenv("BROKERCTL_BROKER", "10.0.0.1", 1);
  EXPECT_EQ(Refusal({"stats", "--broker", "h:3"}),
            "BROKERCTL_BROKER wants HOST:PORT with a port from 1 to 65535, not \"10.0.0.1\"");
}

// Words are kept as given (the broker trims them); a negative number is a
// word, checked as one; flags may come before or after their command.
TEST_F(BrokerctlCommandLine, ArgumentsReachTheCommandAsGiven) {
  const Command registration = Parse({"register", " n ", "", "7000", "--hostonly"});
  EXPECT_EQ(registration.verb, "register");
  EXPECT_EQ(registration.name, " n ");
  EXPECT_EQ(registration.host, "");
  EXPECT_EQ(registration.port, 7000);
  EXPECT_TRUE(registration.hostOnly);
  EXPECT_EQ(Refusal({"register", "n", "h", "-5"}),
            "PORT must be a whole number from 1 to 65535, not \"-5\"");

  const Command ping = Parse({"ping", "--caller", "[::1]:5"});
  EXPECT_EQ(ping.caller, (client::Address{"::1", 5}));
  EXPECT_TRUE(Parse({"ping", "--wait", "--timeout", "3600"}).waitGiven);
  EXPECT_EQ(Parse({"list", "al", "--json"}).prefix, "al");
  EXPECT_TRUE(Parse({"list", "al", "--json"}).json);

  // A command's flags may come before it too.
  EXPECT_TRUE(Parse({"--json", "list"}).json);
  EXPECT_EQ(Parse({"--timeout", "5", "--broker", "h:1", "ping"}).timeoutSeconds, 5);
  const Command watch = Parse({"--after=3", "watch", "p"});
  EXPECT_EQ(watch.after, 3);
  EXPECT_EQ(watch.prefix, "p");
  EXPECT_EQ(Refusal({"--timeout", "0", "ping"}),
            "--timeout wants seconds from 1 to 3600, not \"0\"");
}

}  // namespace
}  // namespace ovra::tools
