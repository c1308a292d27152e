#include "commandline.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>

#include "helpformatter.h"
#include "optionchecks.h"
#include "host/ops/buildinfo.h"

namespace ovra::tools {
namespace {

constexpr const char* kDescription =
    "Talks to the broker; ping and stats talk to the module served at that "
    "address. Given several addresses, the command goes to the first that "
    "answers, in the order given.";

constexpr const char* kFooter =
    R"(--json prints JSON for scripts instead of text for people: info an object
{"name","host","port","mode"}, list an array of them (one per line; a checked
record adds "healthy", "failures" and "checked_at", UTC), stats an object,
watch one object per line {"name","removed","host","port","mode","revision"}.

watch prints "SET NAME HOST:PORT MODE rev=N" or "REMOVED NAME rev=N";
--after with the last N printed goes on where an earlier watch ended. When
the broker no longer has the changes it needs (a restarted broker has none)
watch lists the names again, prints "RELISTED rev=N" ({"relisted":true,
"revision":N}) and then the changes that bring what it printed up to date;
after --after REV that is every listed record. A broker that does not answer
is left for the next one listed; watch retries with a pause of up to 5 s,
telling so on standard error.

The TLS options apply to every connection and to the answer port of ping;
with --tls-ca that port asks the module for its certificate too. A flag
given wins over its environment variable.

Exit status: 0 on success, 1 when the call fails or a module is not
registered, 2 for a bad command line.)";

const char* const kCallerExcludes =
    "--caller sends the answer elsewhere; --wait and --timeout do not apply";

// The option's checks (CLI11 tells their number only by refusing an index).
std::vector<CLI::Validator*> Checks(CLI::Option& option) {
  std::vector<CLI::Validator*> checks;
  try {
    for (int i = 0;; ++i) checks.push_back(option.get_validator(i));
  } catch (const CLI::OptionNotFound&) {
  }
  return checks;
}

std::vector<client::Address> Addresses(const std::string& text) {
  std::vector<client::Address> addresses;
  for (const std::string& item : client::SplitAddressList(text)) {
    addresses.push_back(*client::ParseAddress(item));
  }
  return addresses;
}

// "a", "a and b", "a, b and c".
std::string Enumeration(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

// "-x" and "--x", not "-5" (a negative number is a word like others).
bool IsOption(const std::string& word) {
  return word.size() > 1 && word[0] == '-' &&
         std::isdigit(static_cast<unsigned char>(word[1])) == 0;
}

// The option name of "--flag" or "--flag=value".
std::string OptionName(const std::string& word) { return word.substr(0, word.find('=')); }

// The flag of `command` that `word` names, if any.
const CLI::Option* Flag(const CLI::App& command, const std::string& word) {
  if (!IsOption(word)) return nullptr;
  const auto options = command.get_options([&](const CLI::Option* option) {
    return !option->get_positional() && option->check_name(OptionName(word));
  });
  return options.empty() ? nullptr : options.front();
}

bool Knows(const CLI::App& command, const std::string& word) {
  return Flag(command, word) != nullptr;
}

// Every word CLI11 left over, the command's own after the program's.
std::vector<std::string> LeftOver(const CLI::App& app) {
  std::vector<std::string> words = app.remaining();
  for (const CLI::App* command : app.get_subcommands()) {
    for (const std::string& word : command->remaining()) words.push_back(word);
  }
  return words;
}

}  // namespace

CommandLine::CommandLine() : app_(kDescription, "brokerctl") { Build(); }

void CommandLine::Build() {
  app_.formatter(std::make_shared<HelpFormatter>());
  app_.footer(kFooter);
  app_.allow_extras();
  app_.require_subcommand(0, 1);
  app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app_.set_help_flag("-h,--help", "print this help");
  app_.set_version_flag(
      "--version", [] { return host::VersionText("brokerctl"); },
      "print the version, the commit, the TLS library and whether the etcd registry is "
      "built in");

  brokers_ = "127.0.0.1:9090";
  app_.add_option("--broker", brokers_, "the broker, or several to try in turn")
      ->type_name("HOST:PORT[,HOST:PORT...]")
      ->capture_default_str()
      ->envname("BROKERCTL_BROKER")
      ->check(AddressCheck(true));
  app_.add_option("--tls-cert", command_.tls.certificate, "this side's certificate")
      ->type_name("PEM")
      ->envname("BROKERCTL_TLS_CERT");
  app_.add_option("--tls-key", command_.tls.privateKey, "this side's private key")
      ->type_name("PEM")
      ->envname("BROKERCTL_TLS_KEY");
  app_.add_option("--tls-ca", command_.tls.authority,
                  "the authority the peer's certificate must be signed by; without it the "
                  "system's")
      ->type_name("PEM")
      ->envname("BROKERCTL_TLS_CA");

  const auto command = [&](const char* name, const char* description) {
    CLI::App* added = app_.add_subcommand(name, description);
    added->fallthrough();
    added->allow_extras();
    return added;
  };
  const auto json = [&](CLI::App* to) {
    to->add_flag("--json", command_.json, "print JSON for scripts instead of text for people");
  };
  CLI::App* registration = command("register", "register a module's address");
  registration->add_option("NAME", command_.name)->required();
  registration->add_option("HOST", command_.host)->required();
  registration->add_option("PORT", command_.port)
      ->required()
      ->check(Whole("must be a whole number from 1 to 65535", 1, 65535));
  registration->add_flag("--hostonly", command_.hostOnly, "register in mode HOSTONLY_");

  command("unregister", "withdraw a module's registration")
      ->add_option("NAME", command_.name)
      ->required();

  CLI::App* info = command("info", "show where a module is reached");
  info->add_option("NAME", command_.name)->required();
  json(info);

  CLI::App* list = command("list",
                           "list the registrations (whose names start with PREFIX), sorted by "
                           "name; HEALTH shows the broker's last check (-: not checked; (N): N "
                           "failed in a row) when it checks them");
  list->add_option("PREFIX", command_.prefix);
  json(list);

  CLI::App* ping = command("ping",
                           "send a watchdog ping, print the request id, serve the answer on a "
                           "local port and wait for it; with --caller the answer goes to "
                           "another caller and ping does not wait");
  CLI::Option* timeout = InRange(
      ping->add_option("--timeout", command_.timeoutSeconds, "seconds to wait for the answer")
          ->type_name("SECONDS")
          ->capture_default_str(),
      "wants seconds", 1, 3600);
  // The default: accepted for scripts that still give it, shown nowhere.
  CLI::Option* wait = ping->add_flag("--wait", command_.waitGiven)->group("");
  ping->add_option("--caller", caller_, "send the answer to that caller and do not wait")
      ->type_name("HOST:PORT")
      ->check(AddressCheck(false))
      ->excludes(wait)
      ->excludes(timeout);

  CLI::App* stats = command("stats",
                            "print the call statistics: the calls that carry a caller (watchdog "
                            "pings received, reports sent); the host's /metrics counts every "
                            "served call");
  json(stats);

  CLI::App* watch = command("watch",
                            "print each change to the registrations (whose names start with "
                            "PREFIX) as it happens, from now or after revision REV, until "
                            "interrupted (exit status 0); outlives a broker restart");
  watch->add_option("PREFIX", command_.prefix);
  json(watch);
  watch->add_option("--after", after_, "print the changes after this revision")
      ->type_name("REV")
      ->check(Whole("wants a revision", 0, std::numeric_limits<int64_t>::max()));
}

Command CommandLine::Parse(int argc, const char* const argv[]) {
  CheckEnvironment();
  std::vector<std::string> words(argv + 1, argv + argc);
  if (Read(words) && FlagsAfterCommand(words)) Read(words);
  if (!command_.print) CheckLeftOver();
  return command_.print ? command_ : Finish();
}

// False when the help or the version is asked for.
bool CommandLine::Read(const std::vector<std::string>& words) {
  try {
    app_.parse(std::vector<std::string>(words.rbegin(), words.rend()));
  } catch (const CLI::CallForHelp&) {
    // The whole help, also when asked for after a command.
    command_.print = app_.get_formatter()->make_help(&app_, "", CLI::AppFormatMode::Normal);
  } catch (const CLI::CallForVersion& version) {
    command_.print = version.what();
  } catch (const CLI::ParseError& error) {
    Refuse(error);
  }
  return !command_.print;
}

// A flag of the command given before it ("--json list") is read as if it
// followed the command; true when `words` were reordered so.
bool CommandLine::FlagsAfterCommand(std::vector<std::string>& words) const {
  const std::vector<CLI::App*> chosen = app_.get_subcommands();
  if (chosen.empty()) return false;
  const auto verb = std::find(words.begin(), words.end(), chosen.front()->get_name());
  std::vector<std::string> before(words.begin(), verb);
  std::vector<std::string> moved;
  for (size_t i = 0; i < before.size(); ++i) {
    const CLI::Option* flag = Flag(*chosen.front(), before[i]);
    if (flag == nullptr) continue;
    const bool value =
        flag->get_items_expected_min() > 0 && before[i].find('=') == std::string::npos;
    const size_t end = std::min(before.size(), i + (value ? 2 : 1));
    moved.insert(moved.end(), before.begin() + i, before.begin() + end);
    before.erase(before.begin() + i, before.begin() + end);
    --i;
  }
  if (moved.empty()) return false;
  before.insert(before.end(), verb, words.end());
  before.insert(before.end(), moved.begin(), moved.end());
  words = before;
  return true;
}

// A bad variable is named as such, before any flag is read.
void CommandLine::CheckEnvironment() {
  for (CLI::Option* option : app_.get_options()) {
    const char* value =
        option->get_envname().empty() ? nullptr : std::getenv(option->get_envname().c_str());
    if (value == nullptr || *value == '\0') continue;
    for (CLI::Validator* check : Checks(*option)) {
      std::string text = value;
      const std::string refusal = (*check)(text);
      if (!refusal.empty()) throw UsageError(option->get_envname() + " " + refusal);
    }
  }
}

// CLI11's errors in brokerctl's words.
void CommandLine::Refuse(const CLI::ParseError& error) const {
  const std::string what = error.what();
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    const size_t colon = what.find(": ");
    throw UsageError(what.substr(0, colon) + " " + what.substr(colon + 2));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    throw UsageError(what.substr(0, what.find(':')) + " needs a value");
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) throw UsageError(kCallerExcludes);
  const std::vector<CLI::App*> chosen = app_.get_subcommands();
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !chosen.empty()) {
    throw UsageError("usage: " + UsageForm(*chosen.front()));
  }
  throw UsageError(what);
}

// The words no table entry took: an unknown option, no or an unknown
// command, a flag of another command, or a word too many.
void CommandLine::CheckLeftOver() const {
  const std::vector<std::string> words = LeftOver(app_);
  const std::vector<CLI::App*> chosen = app_.get_subcommands();
  const auto commands = app_.get_subcommands([](const CLI::App*) { return true; });
  std::vector<std::vector<std::string>> uses;  // the commands knowing each word
  for (const std::string& word : words) {
    uses.emplace_back();
    if (!IsOption(word)) continue;
    for (const CLI::App* command : commands) {
      if (Knows(*command, word)) uses.back().push_back(command->get_name());
    }
    if (uses.back().empty()) throw UsageError("unknown option " + word);
  }
  if (chosen.empty()) {
    const auto verb = std::find_if(words.begin(), words.end(),
                                   [](const std::string& word) { return !IsOption(word); });
    if (verb != words.end()) throw UsageError("unknown command \"" + *verb + "\"");
    throw UsageError("no command given");
  }
  const auto flag = std::find_if(words.begin(), words.end(), IsOption);
  if (flag != words.end()) {
    throw UsageError(OptionName(*flag) + " applies to " + Enumeration(uses[flag - words.begin()]));
  }
  if (!words.empty()) throw UsageError("usage: " + UsageForm(*chosen.front()));
}

Command CommandLine::Finish() {
  Command command = command_;
  command.verb = app_.get_subcommands().front()->get_name();
  command.brokers = Addresses(brokers_);
  if (app_.get_subcommand("ping")->count("--caller") > 0)
    command.caller = *client::ParseAddress(caller_);
  if (app_.get_subcommand("watch")->count("--after") > 0) command.after = after_;
  const bool tlsGiven = !command.tls.privateKey.empty() || !command.tls.authority.empty();
  if (command.tls.certificate.empty() && tlsGiven) throw UsageError("TLS options need --tls-cert");
  if (!command.tls.certificate.empty() && command.tls.privateKey.empty()) {
    throw UsageError("--tls-cert needs --tls-key");
  }
  return command;
}

}  // namespace ovra::tools
