#include "host/app/commandline.h"

#include <functional>
#include <limits>

#include <boost/algorithm/string/trim.hpp>

#include "moduleserver/wire/records.h"

namespace ovra::host {

namespace {

// Walks the arguments; a long option's value is either "--flag=value" or the
// next argument.
class ArgumentReader {
 public:
  ArgumentReader(int argc, const char* const argv[]) : arguments(argv + 1, argv + argc) {}

  bool AtEnd() const { return index >= arguments.size(); }

  // The next argument, split into flag and inline value.
  std::string NextFlag() {
    std::string argument = arguments[index++];
    inlineValue.reset();
    const size_t equals = argument.find('=');
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = argument.substr(equals + 1);
      argument.resize(equals);
    }
    return argument;
  }

  std::string Value(const std::string& flag) {
    if (inlineValue) return *inlineValue;
    if (AtEnd()) throw UsageError(flag + " needs a value");
    return arguments[index++];
  }

  bool HasInlineValue() const { return inlineValue.has_value(); }

  std::vector<std::string> Rest() {
    std::vector<std::string> rest(arguments.begin() + index, arguments.end());
    index = arguments.size();
    return rest;
  }

 private:
  std::vector<std::string> arguments;
  size_t index = 0;
  std::optional<std::string> inlineValue;
};

// The served address may ask for port 0 (any free port); a peer's may not.
client::Address AddressValue(const std::string& flag, const std::string& text, int minPort = 1) {
  std::optional<client::Address> address = client::ParseAddress(text, minPort);
  if (!address) {
    throw UsageError(flag + " wants HOST:PORT with a port from " + std::to_string(minPort) +
                     " to 65535, not \"" + text + "\"");
  }
  return *address;
}

// "HOST:PORT", or a bare port on the loopback; port 0 is any free port.
client::Address HttpAddressValue(const std::string& text) {
  if (std::optional<long long> port = client::ParseNumber(text, 0, 65535)) {
    return {"127.0.0.1", static_cast<int>(*port)};
  }
  return AddressValue("--http", text, 0);
}

long long NumberValue(const std::string& flag, const std::string& text, long long min,
                      long long max) {
  std::optional<long long> value = client::ParseNumber(text, min, max);
  if (!value) {
    throw UsageError(flag + " wants a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\"");
  }
  return *value;
}

// "HOST:PORT[,HOST:PORT...]", each address as AddressValue wants it.
std::vector<client::Address> AddressListValue(const std::string& flag, const std::string& text) {
  std::vector<client::Address> addresses;
  for (const std::string& item : client::SplitAddressList(text))
    addresses.push_back(AddressValue(flag, item));
  return addresses;
}

// "IDLE,INTERVAL,PROBES" within what the system takes for TCP keepalive.
void KeepaliveValue(const std::string& text, ServerLimits& limits) {
  constexpr long long kMaxSeconds = 32767;
  constexpr long long kMaxProbes = 127;
  const size_t first = text.find(',');
  const size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  std::optional<long long> idle, interval, probes;
  if (second != std::string::npos) {
    idle = client::ParseNumber(text.substr(0, first), 1, kMaxSeconds);
    interval = client::ParseNumber(text.substr(first + 1, second - first - 1), 1, kMaxSeconds);
    probes = client::ParseNumber(text.substr(second + 1), 1, kMaxProbes);
  }
  if (!idle || !interval || !probes) {
    throw UsageError("--keepalive wants IDLE,INTERVAL,PROBES: seconds from 1 to " +
                     std::to_string(kMaxSeconds) + " twice, then a count from 1 to " +
                     std::to_string(kMaxProbes) + ", not \"" + text + "\"");
  }
  limits.keepaliveIdleSeconds = static_cast<int>(*idle);
  limits.keepaliveIntervalSeconds = static_cast<int>(*interval);
  limits.keepaliveProbes = static_cast<int>(*probes);
}

void AddModuleOption(HostOptions& options, const std::string& text) {
  const size_t equals = text.find('=');
  const std::string key = text.substr(0, equals);
  if (key.empty()) throw UsageError("--option wants KEY=VALUE with a non-empty KEY");
  options.moduleOptions[key] = equals == std::string::npos ? "" : text.substr(equals + 1);
}

void AddAdmin(TlsOptions& tls, const std::string& name) {
  if (name.empty()) throw UsageError("--tls-admin wants a certificate CN");
  tls.admins.insert(name);
}

void CheckTls(const TlsOptions& tls) {
  const bool anyGiven = !tls.privateKey.empty() || !tls.authority.empty() || !tls.admins.empty();
  if (!tls.Enabled() && anyGiven) throw UsageError("TLS options need --tls-cert");
  if (tls.Enabled() && tls.privateKey.empty()) throw UsageError("--tls-cert needs --tls-key");
  if (!tls.admins.empty() && tls.authority.empty()) {
    throw UsageError("--tls-admin needs --tls-ca (client certificates)");
  }
}

}  // namespace

HostOptions ParseCommandLine(int argc, const char* const argv[]) {
  HostOptions options;
  bool brokerGiven = false;
  ArgumentReader reader(argc, argv);
  constexpr long long kMaxInt = 2147483647;

  const std::map<std::string, std::function<void(const std::string&)>> valued = {
      {"--module", [&](const std::string& v) { options.modulePath = v; }},
      {"--name", [&](const std::string& v) { options.name = v; }},
      {"--listen", [&](const std::string& v) { options.listen = AddressValue("--listen", v, 0); }},
      {"--broker",
       [&](const std::string& v) {
         options.brokers = AddressListValue("--broker", v);
         brokerGiven = true;
       }},
      {"--advertise", [&](const std::string& v) { options.advertise = v; }},
      {"--http", [&](const std::string& v) { options.http = HttpAddressValue(v); }},
      {"--option", [&](const std::string& v) { AddModuleOption(options, v); }},
      {"--log-file", [&](const std::string& v) { options.logFile = v; }},
      {"--log-level",
       [&](const std::string& v) { options.logLevel = NumberValue("--log-level", v, 0, 7); }},
      {"--log-format",
       [&](const std::string& v) {
         if (v != "plain" && v != "journal") {
           throw UsageError("--log-format must be plain or journal");
         }
         options.logFormat = v;
       }},
      {"--check-interval",
       [&](const std::string& v) {
         options.checkIntervalMs = NumberValue("--check-interval", v, 10, 86400000);
       }},
      {"--max-message-size",
       [&](const std::string& v) {
         options.limits.maxMessageSize = NumberValue("--max-message-size", v, 1024, kMaxInt);
       }},
      {"--max-string-size",
       [&](const std::string& v) {
         options.limits.maxStringSize = NumberValue("--max-string-size", v, 1, kMaxInt);
       }},
      {"--max-pending-bytes",
       [&](const std::string& v) {
         options.limits.maxPendingBytes =
             NumberValue("--max-pending-bytes", v, 0, std::numeric_limits<int64_t>::max());
       }},
      {"--max-container-size",
       [&](const std::string& v) {
         options.limits.maxContainerSize = NumberValue("--max-container-size", v, 1, kMaxInt);
       }},
      {"--max-connections",
       [&](const std::string& v) {
         options.limits.maxConnections = NumberValue("--max-connections", v, 1, 1000000);
       }},
      {"--tls-cert", [&](const std::string& v) { options.tls.certificate = v; }},
      {"--tls-key", [&](const std::string& v) { options.tls.privateKey = v; }},
      {"--tls-ca", [&](const std::string& v) { options.tls.authority = v; }},
      {"--tls-admin", [&](const std::string& v) { AddAdmin(options.tls, v); }},
      {"--idle-timeout",
       [&](const std::string& v) {
         options.limits.idleTimeoutMs = NumberValue("--idle-timeout", v, 0, kMaxInt);
       }},
      {"--max-connections-per-peer",
       [&](const std::string& v) {
         options.limits.maxConnectionsPerPeer =
             NumberValue("--max-connections-per-peer", v, 1, 1000000);
       }},
      {"--message-timeout",
       [&](const std::string& v) {
         options.limits.messageTimeoutMs = NumberValue("--message-timeout", v, 0, kMaxInt);
       }},
      {"--send-timeout",
       [&](const std::string& v) {
         options.limits.sendTimeoutMs = NumberValue("--send-timeout", v, 0, kMaxInt);
       }},
      {"--stop-timeout",
       [&](const std::string& v) {
         options.limits.stopTimeoutMs = NumberValue("--stop-timeout", v, 0, kMaxInt);
       }},
      {"--keepalive", [&](const std::string& v) { KeepaliveValue(v, options.limits); }},
  };

  while (!reader.AtEnd()) {
    const std::string flag = reader.NextFlag();
    if (flag == "--") {
      options.moduleArguments = reader.Rest();
    } else if (flag == "--help" || flag == "-h") {
      if (reader.HasInlineValue()) throw UsageError("--help takes no value");
      options.help = true;
    } else if (flag == "--version") {
      if (reader.HasInlineValue()) throw UsageError("--version takes no value");
      options.version = true;
    } else if (flag == "--renew") {
      if (reader.HasInlineValue()) throw UsageError("--renew takes no value");
      options.renew = true;
    } else if (flag == "--watch-broker") {
      if (reader.HasInlineValue()) throw UsageError("--watch-broker takes no value");
      options.watchBroker = true;
    } else if (auto handler = valued.find(flag); handler != valued.end()) {
      handler->second(reader.Value(flag));
    } else if (flag.rfind("-", 0) == 0) {
      throw UsageError("unknown option " + flag);
    } else {
      throw UsageError("unexpected argument \"" + flag + "\" (module arguments follow --)");
    }
  }
  // The registered name is the trimmed one (as the broker trims it); a name
  // the broker does not keep would be ignored at every check.
  const std::string registered = boost::algorithm::trim_copy(options.name);
  if (registered.empty()) throw UsageError("--name must not be empty");
  if (registered.size() > moduleserverlib::kMaxModuleNameBytes) {
    throw UsageError("--name must not be longer than " +
                     std::to_string(moduleserverlib::kMaxModuleNameBytes) + " bytes");
  }
  if (!brokerGiven) options.brokers = {options.listen};
  CheckTls(options.tls);
  return options;
}

std::string HelpText() {
  return R"(Usage: moduleserver [OPTION]... [-- MODULE_ARGS...]
Loads a module library, serves its handlers as Thrift services over TCP (or
TLS) and registers the module at the broker.

  --module PATH          module library (default: ../lib/libBrokerModule.so
                         beside this program)
  --name NAME            module name, at most 256 bytes (default: BrokerModule)
  --listen HOST:PORT     address to serve on; port 0: any free port, written
                         as "Listening on HOST:PORT" to standard output
                         (default: 127.0.0.1:9090)
  --broker HOST:PORT[,HOST:PORT...]
                         the broker, or brokers in order of preference: the
                         host registers at the first that answers and moves
                         on when it stops answering (default: the --listen
                         address)
  --advertise HOST       host registered at the broker (default: the --listen
                         host; the host name when that is a wildcard)
  --http [HOST:]PORT     serve /healthz, /metrics, /v1/modules and a status
                         page over HTTP (default: off; a bare PORT listens
                         on 127.0.0.1; port 0: any free port, written as
                         "HTTP listening on HOST:PORT" to standard output)
  --option KEY[=VALUE]   module option; may repeat
  --log-file PATH        append log lines to PATH, reopened on SIGHUP
                         (default: standard output)
  --log-level N          0 (emergencies only) to 7 (debug, the default)
  --log-format FORMAT    plain, or journal: each line led by its syslog
                         priority, "<N>" (default: journal when standard
                         output is the journal's stream, else plain)
  --check-interval MS    how often the broker registration is checked, 10 to
                         86400000 (default: 5000)
  --renew                register again at every check, not only when the
                         broker lost the record: for a broker that expires
                         records (its time to live at least three intervals)
  --watch-broker         watch the broker for changes to the modules this host
                         has looked up, so that a call after a module moved
                         goes to its new address even while the old one still
                         answers (default: off; the address is looked up again
                         only when it stops answering)
  --max-message-size N   bytes one received message may hold, 1024 to
                         2147483647 (default: 16777216)
  --max-string-size N    bytes of one received string, 1 to 2147483647
                         (default: 16777216)
  --max-pending-bytes N  bytes all connections may hold in requests arriving
                         and replies not yet sent; beyond it the one holding
                         the most is closed; 0 (no limit) to
                         9223372036854775807 (default: 67108864)
  --max-container-size N elements of one received list, set or map, 1 to
                         2147483647 (default: 100000)
  --max-connections N    connections served at once, 1 to 1000000; more wait,
                         and when all are taken the one idle the longest is
                         closed to make room (default: 1024)
  --max-connections-per-peer N
                         connections from one peer address, 1 to 1000000;
                         beyond it the address's one idle the longest is
                         closed, or the new one when none is idle
                         (default: 8192)
  --idle-timeout MS      close a connection silent for this long, 0 (never)
                         to 2147483647 (default: 60000)
  --message-timeout MS   close a connection whose message has not arrived
                         whole this long after its first byte, 0 (never) to
                         2147483647 (default: 10000)
  --send-timeout MS      close a connection whose reply is not sent whole
                         within this long, 0 (never) to 2147483647
                         (default: 10000)
  --stop-timeout MS      at a stop, how long calls in progress may finish
                         before every connection is shut down, 0 to
                         2147483647 (default: 5000)
  --keepalive IDLE,INTERVAL,PROBES
                         TCP keepalive on served connections: the first probe
                         after IDLE silent seconds, then one every INTERVAL
                         seconds; a peer that answers none of PROBES probes,
                         or acknowledges nothing sent to it for as long, is
                         dropped; seconds 1 to 32767, probes 1 to 127
                         (default: 60,10,5)
  --tls-cert PEM         serve TLS only (1.2 or newer) with this certificate,
                         and present it on every connection the host opens;
                         a handshake must begin and each of its steps end
                         within the idle time-out (10000 ms when that is 0)
  --tls-key PEM          the certificate's private key
  --tls-ca PEM           the authority that peers' certificates must be signed
                         by; served clients must present one (mutual TLS) and
                         may then change only the registration their
                         certificate names (CN or DNS name)
  --tls-admin CN         a client certificate CN that may change any
                         registration; may repeat (needs --tls-ca)
  --help                 this text
  --version              the version, the commit, the TLS library and whether
                         the etcd registry is built in

SIGINT or SIGTERM stops the host: it unregisters, stops serving, releases the
module and flushes the log. Exit status: 0 after a stop, 1 when start-up
fails, 2 for a bad command line or a refused module option, 3 after a stop
when log lines could not be written (the first failure and the count are
reported on standard error).
)";
}

}  // namespace ovra::host
