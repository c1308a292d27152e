// The moduleserver command line: what the host is told to load, where it
// serves, where its brokers are, the module's options and arguments, logging,
// and the limits that protect the served port. Parsing is a pure function
// that throws UsageError for anything it cannot accept; the option table it
// runs (flag, check, default and help of every option) is the one --help
// shows.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/address.h"
#include "host/app/argumentreader.h"
#include "host/server/servedstack.h"

namespace ovra::host {

// TLS on the served port and on every connection the host opens; off
// unless a certificate is given.
struct TlsOptions {
  std::string certificate;
  std::string privateKey;
  std::string authority;         // clients must present a certificate it signed
  std::set<std::string> admins;  // certificate CNs that may change any registration

  bool Enabled() const { return !certificate.empty(); }
  bool operator==(const TlsOptions&) const = default;
};

struct HostOptions {
  bool help = false;
  bool version = false;
  std::string modulePath;  // empty: libBrokerModule.so in ../lib beside the executable
  std::string name = "BrokerModule";
  client::Address listen{"127.0.0.1", 9090};
  std::vector<client::Address> brokers;  // in order of preference; the listen address unless given
  std::string advertise;   // the host registered at the broker; empty: the listen host
  std::optional<client::Address> http;  // where the operator endpoints listen; none: nowhere
  std::map<std::string, std::string> moduleOptions;
  std::vector<std::string> moduleArguments;
  std::string logFile;     // empty: standard output
  int logLevel = 7;
  // "plain" or "journal"; empty: journal when standard output is the
  // journal's stream (JOURNAL_STREAM), plain otherwise.
  std::string logFormat;
  int checkIntervalMs = 5000;  // how often the registration at the broker is checked
  bool renew = false;          // register at every check, not only when the record is missing
  bool watchBroker = false;    // keep the broker cache in step with a watch on the broker
  ServerLimits limits;
  TlsOptions tls;

  bool operator==(const HostOptions&) const = default;
};

// The options of the command line, each writing into `options` (which must
// outlive the table) as it is parsed; every help line ends with the option's
// range and its default as `options` holds them when the table is made. An
// option's default_str is that default where it is a value.
std::unique_ptr<CLI::App> MakeOptionTable(HostOptions& options);

// argv[0] is the program name and is skipped.
HostOptions ParseCommandLine(int argc, const char* const argv[]);

// The table as --help shows it, with the defaults of HostOptions, between the
// usage line and the exit statuses.
std::string HelpText();

}  // namespace ovra::host
