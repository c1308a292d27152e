// brokerctl: registers, unregisters and looks up modules at the broker, and
// pings a module or reads its call statistics (see --help).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <thrift/TOutput.h>
#include <thrift/transport/TTransportException.h>

#include "StatisticInterface.h"
#include "WatchdogInterface.h"
#include "answerserver.h"
#include "changeprinter.h"
#include "failuretext.h"
#include "client/address.h"
#include "host/ops/buildinfo.h"
#include "client/brokerclient.h"
#include "client/registrationjson.h"
#include "client/registrationsource.h"
#include "client/serviceconnection.h"
#include "interrupt.h"
#include "listedrecord.h"
#include "moduleserverlib/transport/clientsockets.h"
#include "moduleserverlib/transport/tlssockets.h"
#include "moduleserver/wire/records.h"
#include "registrywatch.h"
#include "statstable.h"
#include "texttable.h"

namespace {

using ovra::client::Address;
using ovra::moduleserverlib::MakeCaller;
using ovra::tools::Explain;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure to report as one line with exit status 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr const char* kHelp = R"(Usage: brokerctl [--broker HOST:PORT[,HOST:PORT...]] COMMAND
Talks to the broker (default 127.0.0.1:9090); ping and stats talk to the
module served at that address. Given several addresses, the command goes to
the first that answers, in the order given.

Commands:
  register NAME HOST PORT [--hostonly]   register a module's address
  unregister NAME                        withdraw a module's registration
  info NAME [--json]                     show where a module is reached
  list [PREFIX] [--json]                 list the registrations (whose names
                                         start with PREFIX), sorted by name;
                                         HEALTH shows the broker's last check
                                         (-: not checked; (N): N failed in a
                                         row) when it checks them
  ping [--timeout SECONDS]               send a watchdog ping, print the
                                         request id, serve the answer on a
                                         local port and wait for it (default
                                         10 s)
  ping --caller HOST:PORT                send a watchdog ping whose answer goes
                                         to another caller; print the request
                                         id and do not wait
  stats [--json]                         print the call statistics: the calls
                                         that carry a caller (watchdog pings
                                         received, reports sent); the host's
                                         /metrics counts every served call
  watch [PREFIX] [--json] [--after REV]  print each change to the
                                         registrations (whose names start with
                                         PREFIX) as it happens, from now or
                                         after revision REV, until interrupted
                                         (exit status 0); outlives a broker
                                         restart

--json prints JSON for scripts instead of text for people: info an object
{"name","host","port","mode"}, list an array of them (one per line; a checked
record adds "healthy", "failures" and "checked_at", UTC), stats an object,
watch one object per line {"name","removed","host","port","mode","revision"}.
--wait, the default for ping, is accepted as well. Ports range from 1 to
65535.

watch prints "SET NAME HOST:PORT MODE rev=N" or "REMOVED NAME rev=N";
--after with the last N printed goes on where an earlier watch ended. When
the broker no longer has the changes it needs (a restarted broker has none)
watch lists the names again, prints "RELISTED rev=N" ({"relisted":true,
"revision":N}) and then the changes that bring what it printed up to date;
after --after REV that is every listed record. A broker that does not answer
is left for the next one listed; watch retries with a pause of up to 5 s,
telling so on standard error.

TLS (every connection, and the answer port of ping):
  --tls-cert PEM --tls-key PEM   this side's certificate and key
  --tls-ca PEM                   the authority the peer's certificate must be
                                 signed by (default: the system's); the
                                 answer port of ping then asks the module for
                                 its certificate too

--version prints the version, the commit, the TLS library and whether the etcd
registry is built in.

Environment: BROKERCTL_BROKER, BROKERCTL_TLS_CERT, BROKERCTL_TLS_KEY and
BROKERCTL_TLS_CA stand for --broker and the TLS flags; a flag given wins.

Exit status: 0 on success, 1 when the call fails or a module is not
registered, 2 for a bad command line.
)";

struct Command {
  std::vector<Address> brokers{{"127.0.0.1", 9090}};
  std::string name;
  std::vector<std::string> words;  // the command and its positional arguments
  std::vector<std::string> flags;  // the command-specific flags given
  bool hostOnly = false;
  bool waitGiven = false;
  bool json = false;
  std::optional<int> timeoutSeconds;
  std::optional<Address> caller;
  std::optional<int64_t> after;  // watch from the changes after this revision
  ovra::moduleserverlib::TlsFiles tls;  // no certificate: plain TCP
};

Address AddressArgument(const std::string& flag, const std::string& text) {
  std::optional<Address> address = ovra::client::ParseAddress(text);
  if (!address) {
    throw UsageError(flag + " wants HOST:PORT with a port from 1 to 65535, not \"" + text + "\"");
  }
  return *address;
}

std::vector<Address> AddressListArgument(const std::string& flag, const std::string& text) {
  std::vector<Address> addresses;
  for (const std::string& item : ovra::client::SplitAddressList(text)) {
    addresses.push_back(AddressArgument(flag, item));
  }
  return addresses;
}

// The commands each command-specific flag applies to.
struct FlagUse {
  const char* flag;
  std::vector<std::string> commands;
};
const std::vector<FlagUse> kFlagUses = {
    {"--hostonly", {"register"}},
    {"--json", {"info", "list", "stats", "watch"}},
    {"--after", {"watch"}},
    {"--wait", {"ping"}},
    {"--timeout", {"ping"}},
    {"--caller", {"ping"}},
};

// "a", "a and b", "a, b and c".
std::string Enumeration(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

void CheckFlagsApply(const Command& command) {
  const std::string& verb = command.words[0];
  for (const FlagUse& use : kFlagUses) {
    const bool given = std::find(command.flags.begin(), command.flags.end(), use.flag) !=
                       command.flags.end();
    if (given && std::find(use.commands.begin(), use.commands.end(), verb) == use.commands.end()) {
      throw UsageError(std::string(use.flag) + " applies to " + Enumeration(use.commands));
    }
  }
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The defaults the environment gives; flags override them one by one.
Command FromEnvironment() {
  Command command;
  const std::string brokers = Environment("BROKERCTL_BROKER");
  if (!brokers.empty()) command.brokers = AddressListArgument("BROKERCTL_BROKER", brokers);
  command.tls.certificate = Environment("BROKERCTL_TLS_CERT");
  command.tls.privateKey = Environment("BROKERCTL_TLS_KEY");
  command.tls.authority = Environment("BROKERCTL_TLS_CA");
  return command;
}

Command Parse(int argc, char* argv[]) {
  Command command = FromEnvironment();
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(argument + " needs a value");
      return argv[++i];
    };
    if (argument == "--help" || argument == "-h") {
      command.words = {"help"};
      return command;
    } else if (argument == "--version") {
      command.words = {"version"};
      return command;
    }
    for (const FlagUse& use : kFlagUses) {
      if (argument == use.flag) command.flags.push_back(argument);
    }
    if (argument == "--broker") {
      command.brokers = AddressListArgument(argument, value());
    } else if (argument == "--hostonly") {
      command.hostOnly = true;
    } else if (argument == "--json") {
      command.json = true;
    } else if (argument == "--wait") {
      command.waitGiven = true;
    } else if (argument == "--timeout") {
      const std::string text = value();
      std::optional<long long> seconds = ovra::client::ParseNumber(text, 1, 3600);
      if (!seconds) throw UsageError("--timeout wants seconds from 1 to 3600, not \"" + text + "\"");
      command.timeoutSeconds = static_cast<int>(*seconds);
    } else if (argument == "--after") {
      const std::string text = value();
      command.after = ovra::client::ParseNumber(text, 0, std::numeric_limits<int64_t>::max());
      if (!command.after) throw UsageError("--after wants a revision, not \"" + text + "\"");
    } else if (argument == "--tls-cert") {
      command.tls.certificate = value();
    } else if (argument == "--tls-key") {
      command.tls.privateKey = value();
    } else if (argument == "--tls-ca") {
      command.tls.authority = value();
    } else if (argument == "--caller") {
      command.caller = AddressArgument(argument, value());
    } else if (argument.size() > 1 && argument[0] == '-' && command.words.empty()) {
      throw UsageError("unknown option " + argument);
    } else if (argument.rfind("--", 0) == 0) {
      throw UsageError("unknown option " + argument);
    } else {
      command.words.push_back(argument);
    }
  }
  if (command.words.empty()) throw UsageError("no command given");
  const bool tlsGiven = !command.tls.privateKey.empty() || !command.tls.authority.empty();
  if (command.tls.certificate.empty() && tlsGiven) throw UsageError("TLS options need --tls-cert");
  if (!command.tls.certificate.empty() && command.tls.privateKey.empty()) {
    throw UsageError("--tls-cert needs --tls-key");
  }
  return command;
}

void ExpectArguments(const Command& command, size_t count, const char* form) {
  if (command.words.size() != count + 1) throw UsageError(std::string("usage: ") + form);
}

ModuleConnectionInfo Lookup(const Address& broker, const std::string& name) {
  return ovra::client::BrokerGetInfo(broker, name);
}

std::string Describe(const ModuleConnectionInfo& info) {
  const auto mode = _NetworkMode_VALUES_TO_NAMES.find(info.mode);
  return info.name + " at " + info.host + ":" + std::to_string(info.port) + " (" +
         (mode == _NetworkMode_VALUES_TO_NAMES.end() ? std::to_string(info.mode) : mode->second) +
         ")";
}

// The record as the broker stores it: name and host trimmed.
ModuleConnectionInfo AsStored(ModuleConnectionInfo info) {
  info.name = boost::algorithm::trim_copy(info.name);
  info.host = boost::algorithm::trim_copy(info.host);
  return info;
}

bool SameRecord(const ModuleConnectionInfo& a, const ModuleConnectionInfo& b) {
  return a.name == b.name && a.host == b.host && a.port == b.port && a.mode == b.mode;
}

int Register(const Command& command, const Address& broker) {
  ExpectArguments(command, 3, "register NAME HOST PORT [--hostonly]");
  std::optional<long long> port = ovra::client::ParseNumber(command.words[3], 1, 65535);
  if (!port) {
    throw UsageError("PORT must be a whole number from 1 to 65535, not \"" + command.words[3] +
                     "\"");
  }
  ModuleConnectionInfo info;
  info.name = command.words[1];
  info.host = command.words[2];
  info.port = static_cast<int32_t>(*port);
  info.mode = command.hostOnly ? NetworkMode::HOSTONLY_ : NetworkMode::NORMAL_;
  ovra::client::BrokerRegister(broker, info);
  // The broker answers every Register alike; only a lookup tells whether it
  // kept the record. An ignored one leaves an earlier record, if any, in place.
  const ModuleConnectionInfo sent = AsStored(info);
  const ModuleConnectionInfo stored = Lookup(broker, sent.name);
  if (stored.name.empty()) {
    throw Failure("the broker ignored the registration of \"" + info.name + "\" (see its log)");
  }
  if (!SameRecord(stored, sent)) {
    throw Failure("the broker ignored the registration of \"" + info.name + "\"; it holds " +
                  Describe(stored) + " (see its log)");
  }
  std::cout << "registered " << Describe(stored) << "\n";
  return 0;
}

int Unregister(const Command& command, const Address& broker) {
  ExpectArguments(command, 1, "unregister NAME");
  ovra::client::BrokerUnregister(broker, command.words[1]);
  std::cout << "unregistered " << command.words[1] << "\n";
  return 0;
}

int Info(const Command& command, const Address& broker) {
  ExpectArguments(command, 1, "info NAME [--json]");
  const ModuleConnectionInfo info = Lookup(broker, command.words[1]);
  if (info.name.empty()) throw Failure(command.words[1] + ": not registered");
  std::cout << (command.json ? ovra::client::RegistrationJson(info) : Describe(info)) << "\n";
  return 0;
}

// The page's health check of `record`, or null when it is not checked.
const RecordHealth* HealthOf(const RegistrationPage& page, const ModuleConnectionInfo& record) {
  const auto found = page.health.find(record.name);
  return found == page.health.end() ? nullptr : &found->second;
}

// One page of the table for people; the columns fit the page's widest
// entries. `health` adds the HEALTH column.
void PrintTable(const RegistrationPage& page, bool titles, bool health) {
  std::vector<ovra::tools::TableColumn> columns = {{"NAME"}, {"HOST"}, {"PORT", true}, {"MODE"}};
  if (health) columns.push_back({"HEALTH"});
  std::vector<std::vector<std::string>> rows;
  for (const ModuleConnectionInfo& record : page.records) {
    rows.push_back({record.name, record.host, std::to_string(record.port),
                    ovra::client::ModeName(record.mode)});
    if (health) rows.back().push_back(ovra::tools::HealthCell(HealthOf(page, record)));
  }
  std::cout << ovra::tools::TextTable(columns, rows, titles);
}

// Pages of 1000 records from the broker, each printed as it arrives. The
// table has a HEALTH column when the broker sent health checks with the
// first page (it checks none unless told to).
int List(const Command& command, const Address& broker) {
  if (command.words.size() > 2) throw UsageError("usage: list [PREFIX] [--json]");
  const std::string prefix = command.words.size() == 2 ? command.words[1] : "";
  const auto source = ovra::client::RemoteRegistrations({broker});
  std::string after;
  size_t listed = 0;
  bool health = false;
  if (command.json) std::cout << "[";
  for (bool more = true; more;) {
    const RegistrationPage page = source->Page(prefix, after, 1000);
    if (!page.problem.empty()) throw Failure("the broker cannot list: " + page.problem);
    if (command.json) {
      for (const ModuleConnectionInfo& record : page.records) {
        std::cout << (listed++ == 0 ? "\n" : ",\n")
                  << ovra::client::RegistrationJson(record, HealthOf(page, record));
      }
    } else {
      if (listed == 0) health = !page.health.empty();
      PrintTable(page, listed == 0, health);
      listed += page.records.size();
    }
    more = page.more && !page.records.empty();
    if (more) after = page.records.back().name;
  }
  if (command.json) std::cout << "\n]\n";
  return 0;
}

RequestId SendPing(const Address& broker, const Caller& caller) {
  RequestId id;
  ovra::client::CallService<WatchdogInterfaceClient>(
      broker, "WatchdogInterface",
      [&](WatchdogInterfaceClient& client) { client.Ping(id, caller); });
  return id;
}

int Ping(const Command& command, const Address& broker) {
  ExpectArguments(command, 0, "ping [--timeout SECONDS] | ping --caller HOST:PORT");
  if (command.caller) {
    // The answer goes to the given caller; there is nothing to wait for here.
    if (command.waitGiven || command.timeoutSeconds) {
      throw UsageError("--caller sends the answer elsewhere; --wait and --timeout do not apply");
    }
    const RequestId id =
        SendPing(broker, MakeCaller(command.caller->host, command.caller->port));
    std::cout << "request id: " << id.id << "\n";
    return 0;
  }
  const int timeoutSeconds = command.timeoutSeconds.value_or(10);
  const std::string local =
      ovra::tools::LocalAddressTowards(broker.host, broker.port);
  ovra::tools::AnswerServer answers(local, ovra::moduleserverlib::ClientSockets());
  const Caller caller = MakeCaller(local, answers.Port());
  const auto sent = std::chrono::steady_clock::now();
  const RequestId id = SendPing(broker, caller);
  std::cout << "request id: " << id.id << "\n" << std::flush;
  if (!answers.WaitFor(id.id, std::chrono::seconds(timeoutSeconds))) {
    throw Failure("no answer to " + id.id + " at " + caller.host + ":" +
                  std::to_string(caller.port) + " within " + std::to_string(timeoutSeconds) +
                  " s");
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  std::cout << "answer received at " << caller.host << ":" << caller.port << " after "
            << elapsed.count() << " ms\n";
  return 0;
}

int Stats(const Command& command, const Address& broker) {
  ExpectArguments(command, 0, "stats [--json]");
  ModuleStatistics statistics;
  ModuleCallerStatistics callers;
  ovra::client::CallService<StatisticInterfaceClient>(broker, "StatisticInterface",
                                                      [&](StatisticInterfaceClient& client) {
                                                        client.GetStatistics(statistics);
                                                        client.GetCallerStatistics(callers);
                                                      });
  if (command.json) {
    std::cout << ovra::client::StatisticsJson(statistics, callers) << "\n";
    return 0;
  }
  std::cout << "calls that carry a caller (the host's /metrics counts every served call)\n\n"
            << ovra::tools::StatisticsTable(statistics) << "\n"
            << ovra::tools::CallerTable(callers);
  return 0;
}

// Prints the changes until the process is interrupted; fails only when a
// broker answers Watch with an error (one that does not serve it).
int Watch(const Command& command, const Address&) {
  if (command.words.size() > 2) throw UsageError("usage: watch [PREFIX] [--json] [--after REV]");
  const std::string prefix = command.words.size() == 2 ? command.words[1] : "";
  // Shared with the thread that ends the process, which may outlive this call.
  const auto printer = std::make_shared<ovra::tools::ChangePrinter>(command.json);
  ovra::tools::EndOnInterrupt([printer] { printer->Silence(); });
  ovra::tools::RegistryWatch watch(command.brokers, prefix, *printer);
  try {
    watch.Run(command.after);
  } catch (const std::exception& e) {
    throw Failure("call to " + ovra::client::ToString(watch.Current()) + " failed: " + Explain(e));
  }
}

// Every connection of this run, and the answer port, speak TLS when asked.
void UseTls(const ovra::moduleserverlib::TlsFiles& tls) {
  if (tls.certificate.empty()) return;
  try {
    ovra::moduleserverlib::SetClientSockets(
        std::make_shared<ovra::moduleserverlib::TlsSocketMaker>(tls));
  } catch (const std::exception& e) {
    throw Failure(e.what());
  }
}

using CommandFunction = int (*)(const Command&, const Address&);

CommandFunction Function(const std::string& verb) {
  static const std::map<std::string, CommandFunction> functions = {
      {"register", Register}, {"unregister", Unregister}, {"info", Info},
      {"list", List},         {"ping", Ping},             {"stats", Stats},
      {"watch", Watch},
  };
  const auto found = functions.find(verb);
  if (found == functions.end()) throw UsageError("unknown command \"" + verb + "\"");
  return found->second;
}

// Runs the command at the listed addresses in turn until one answers; a
// failure there, or at the last one, is the command's. `tried` is the
// address of the last attempt.
int Run(const Command& command, Address& tried) {
  if (command.words[0] == "help") {
    std::cout << kHelp;
    return 0;
  }
  if (command.words[0] == "version") {
    std::cout << ovra::host::VersionText("brokerctl");
    return 0;
  }
  const CommandFunction run = Function(command.words[0]);
  CheckFlagsApply(command);
  UseTls(command.tls);
  for (size_t next = 0;; ++next) {
    tried = command.brokers[next];
    try {
      return run(command, tried);
    } catch (const apache::thrift::transport::TTransportException& e) {
      if (next + 1 == command.brokers.size()) throw;
      std::cerr << "brokerctl: " << ovra::client::ToString(tried) << " did not answer ("
                << Explain(e) << "); trying " << ovra::client::ToString(command.brokers[next + 1])
                << "\n";
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  // Failures are reported once, as one line; the library's own notes would
  // repeat them in another form.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  Command command;
  Address tried;
  try {
    command = Parse(argc, argv);
    return Run(command, tried);
  } catch (const UsageError& e) {
    std::cerr << "brokerctl: " << e.what() << " (see --help)\n";
    return 2;
  } catch (const Failure& e) {
    std::cerr << "brokerctl: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "brokerctl: call to " << ovra::client::ToString(tried) << " failed: " << Explain(e)
              << "\n";
    return 1;
  }
}
