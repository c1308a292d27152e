// brokerctl: registers, unregisters and looks up modules at the broker, and
// pings a module or reads its call statistics (see --help).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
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
#include "commandline.h"
#include "failuretext.h"
#include "client/address.h"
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
using ovra::tools::Command;
using ovra::tools::Explain;
using ovra::tools::UsageError;

// A failure to report as one line with exit status 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// Compares every field a registration sends, so a difference in port or mode alone already shows
// that the broker holds some other record. The sent side must have passed through AsStored, or
// surrounding blanks would count as a difference.
bool SameRecord(const ModuleConnectionInfo& a, const ModuleConnectionInfo& b) {
  return a.name == b.name && a.host == b.host && a.port == b.port && a.mode == b.mode;
}

int Register(const Command& command, const Address& broker) {
  ModuleConnectionInfo info;
  info.name = command.name;
  info.host = command.host;
  info.port = command.port;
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
  ovra::client::BrokerUnregister(broker, command.name);
  std::cout << "unregistered " << command.name << "\n";
  return 0;
}

int Info(const Command& command, const Address& broker) {
  const ModuleConnectionInfo info = Lookup(broker, command.name);
  if (info.name.empty()) throw Failure(command.name + ": not registered");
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
  const std::string& prefix = command.prefix;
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
  if (command.caller) {
    // The answer goes to the given caller; there is nothing to wait for here.
    const RequestId id =
        SendPing(broker, MakeCaller(command.caller->host, command.caller->port));
    std::cout << "request id: " << id.id << "\n";
    return 0;
  }
  const int timeoutSeconds = command.timeoutSeconds;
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
  ModuleStatistics statistics;
  ModuleCallerStatistics callers;
  ovra::client::CallService<StatisticInterfaceClient>(
      broker, "StatisticInterface", [&](StatisticInterfaceClient& client) {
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
  // Shared with the thread that ends the process, which may outlive this call.
  const auto printer = std::make_shared<ovra::tools::ChangePrinter>(command.json);
  ovra::tools::EndOnInterrupt([printer] { printer->Silence(); });
  ovra::tools::RegistryWatch watch(command.brokers, command.prefix, *printer);
  try {
    watch.Run(command.after);
  } catch (const std::exception& e) {
    throw Failure("call to " + ovra::client::ToString(watch.Current()) + " failed: " + Explain(e));
  }
}

// Every connection of this run, and the answer port, speak TLS when asked.
void UseTls(const ovra::moduleserverlib::TlsFiles& tls) {
  // Without a certificate the default sockets stay in place. Parse has already made sure that a
  // certificate comes with a key.
  if (tls.certificate.empty()) return;
  try {
    ovra::moduleserverlib::SetClientSockets(
        std::make_shared<ovra::moduleserverlib::TlsSocketMaker>(tls));
  } catch (const std::exception& e) {
    // Turned into a Failure because main would otherwise report it as a failed call to a broker,
    // though none has been contacted yet.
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
  return functions.at(verb);
}

// Runs the command at the listed addresses in turn until one answers; a
// failure there, or at the last one, is the command's. `tried` is the
// address of the last attempt.
int Run(const Command& command, Address& tried) {
  if (command.print) {
    std::cout << *command.print;
    return 0;
  }
  const CommandFunction run = Function(command.verb);
  UseTls(command.tls);
  for (size_t next = 0;; ++next) {
    tried = command.brokers[next];
    try {
      return run(command, tried);
    } catch (const apache::thrift::transport::TTransportException& e) {
      if (next + 1 == command.brokers.size()) throw;
      std::cerr << "brokerctl: " << ovra::client::ToString(tried) << " did not answer (" << Explain(e)
                << "); trying " << ovra::client::ToString(command.brokers[next + 1]) << "\n";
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
    ovra::tools::CommandLine commandLine;
    command = commandLine.Parse(argc, argv);
    return Run(command, tried);
  } catch (const UsageError& e) {
    std::cerr << "brokerctl: " << e.what() << " (see --help)\n";
    return 2;
  } catch (const Failure& e) {
    std::cerr << "brokerctl: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "brokerctl: call to " << ovra::client::ToString(tried)
              << " failed: " << Explain(e) << "\n";
    return 1;
  }
}
