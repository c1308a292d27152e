/*
 * Turns the command line into HostOptions. MakeOptionTable builds a CLI11 table whose callbacks
 * check each value and write it straight into the options; ParseCommandLine runs the arguments
 * through it and then checks what depends on several options together. HelpText walks the same
 * table, built over default options, so the help and the parser share one list. The callbacks hold
 * references into the HostOptions, which must therefore outlive any parse with the table. A
 * refused value leaves as UsageError.
 */
#include "host/app/commandline.h"

#include <CLI/CLI.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cstdint>
#include <functional>
#include <limits>

#include "host/app/helptext.h"
#include "moduleserver/wire/records.h"

namespace ovra::host {

namespace {

// The served address may ask for port 0 (any free port); a peer's may not.
client::Address AddressValue(const std::string& flag, const std::string& text, int minPort = 1) {
  // The same minPort goes to the check and to the refusal, so that the message states the rule
  // that was applied.
  std::optional<client::Address> address = client::ParseAddress(text, minPort);
  if (!address) throw UsageError(flag + " " + client::AddressRefusal(text, minPort));
  return *address;
}

// "HOST:PORT", or a bare port on the loopback; port 0 is any free port.
client::Address HttpAddressValue(const std::string& text) {
  if (std::optional<long long> port = client::ParseNumber(text, 0, 65535)) {
    return {"127.0.0.1", static_cast<int>(*port)};
  }
  return AddressValue("--http", text, 0);
}

// Text that is no number and a number out of bounds get the same refusal: "9" for --log-level
// throws "--log-level wants a whole number from 0 to 7, not "9"".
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
  // The order of the text is kept, since it is the order of preference. One refused address throws
  // and so refuses the whole list.
  for (const std::string& item : client::SplitAddressList(text))
    addresses.push_back(AddressValue(flag, item));
  return addresses;
}

// "IDLE,INTERVAL,PROBES" within what the system takes for TCP keepalive.
constexpr long long kMaxKeepaliveSeconds = 32767;
constexpr long long kMaxKeepaliveProbes = 127;

void KeepaliveValue(const std::string& text, ServerLimits& limits) {
  const size_t first = text.find(',');
  // Without a first comma the second takes npos too, so the one test below covers both. For
  // "60,10,5" first is 2 and second is 5, which gives the parts "60", "10" and "5"; a further
  // comma would stay in the third part.
  const size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  std::optional<long long> idle, interval, probes;
  if (second != std::string::npos) {
    idle = client::ParseNumber(text.substr(0, first), 1, kMaxKeepaliveSeconds);
    interval =
        client::ParseNumber(text.substr(first + 1, second - first - 1), 1, kMaxKeepaliveSeconds);
    probes = client::ParseNumber(text.substr(second + 1), 1, kMaxKeepaliveProbes);
  }
  // All three numbers are checked before any is stored, so a refused text leaves the limits as
  // they were. They are also still empty here when a comma was lacking.
  if (!idle || !interval || !probes) {
    throw UsageError("--keepalive wants IDLE,INTERVAL,PROBES: seconds from 1 to " +
                     std::to_string(kMaxKeepaliveSeconds) + " twice, then a count from 1 to " +
                     std::to_string(kMaxKeepaliveProbes) + ", not \"" + text + "\"");
  }
  limits.keepaliveIdleSeconds = static_cast<int>(*idle);
  limits.keepaliveIntervalSeconds = static_cast<int>(*interval);
  limits.keepaliveProbes = static_cast<int>(*probes);
}

// Splits at the first "=" only: "a=b=c" keeps "b=c" under "a". Without "=" the substr up to npos
// takes the whole text as the key and the value is empty. A repeated key keeps its last value,
// other keys add up.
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

// Runs after the whole parse, because the TLS options may come in any order. The tests build on
// each other: --tls-admin alone is refused for the lacking certificate before the authority is
// looked at. With no TLS option at all every test passes.
void CheckTls(const TlsOptions& tls) {
  const bool anyGiven = !tls.privateKey.empty() || !tls.authority.empty() || !tls.admins.empty();
  if (!tls.Enabled() && anyGiven) throw UsageError("TLS options need --tls-cert");
  if (tls.Enabled() && tls.privateKey.empty()) throw UsageError("--tls-cert needs --tls-key");
  if (!tls.admins.empty() && tls.authority.empty()) {
    throw UsageError("--tls-admin needs --tls-ca (client certificates)");
  }
}

// The bounds of a number option, each with what it means where it means
// more than itself ("0 (never)").
struct Range {
  // The fields are filled by position, the meanings last and optional: {0, 7, "emergencies only",
  // "debug"} reads "0 (emergencies only) to 7 (debug)", while {10, 86400000} reads "10 to
  // 86400000".
  long long min;
  long long max;
  std::string minMeaning = "";
  std::string maxMeaning = "";

  std::string Text() const {
    const auto bound = [](long long value, const std::string& meaning) {
      return std::to_string(value) + (meaning.empty() ? "" : " (" + meaning + ")");
    };
    return bound(min, minMeaning) + " to " + bound(max, maxMeaning);
  }
};

// Kept as long long, the type of the Range bounds, though its value is that of a 32-bit field.
constexpr long long kMaxInt = std::numeric_limits<int32_t>::max();

// Adds options to a table: each option's callback checks and keeps its value
// as it is parsed (so refusals come in the order of the arguments, and a
// repeated option's last value counts).
class TableBuilder {
 public:
  // The builder lives only while the table is filled, but the callbacks live as long as the table.
  // They must therefore capture the fields they write, not this builder.
  explicit TableBuilder(CLI::App& table) : table(table) {}

  // An option taking a value; `help` says what a missing option means.
  void Value(const std::string& flag, const std::string& valueName, const std::string& help,
             std::function<void(const std::string&)> keep) {
    // The value is taken as a plain string, so that the callback and not CLI11 converts it and
    // words the refusal. Without trigger_on_parse CLI11 would hold the callbacks back until all
    // arguments were read, and refusals would no longer follow the order of the arguments.
    table.add_option_function<std::string>(flag, std::move(keep), help)
        ->type_name(valueName)
        ->trigger_on_parse();
  }

  // An option whose default is a value, shown after `help`.
  void Value(const std::string& flag, const std::string& valueName, const std::string& help,
             const std::string& defaultValue, std::function<void(const std::string&)> keep) {
    Value(flag, valueName, help + " (default: " + defaultValue + ")", std::move(keep));
    // This only records the default's text and does not run the callback; the field already holds
    // the value. The help shows the default through the description above.
    table.get_option(flag)->default_str(defaultValue);
  }

  // A whole number within `range`, kept in `field`, whose value is the default.
  template <typename Number>
  void Whole(const std::string& flag, const std::string& valueName, Number& field,
             const Range& range, const std::string& help) {
    // The range follows the help text directly, which is why the help given to Whole ends in a
    // comma or semicolon. The default is read from the field now, while the table is built. The
    // callback copies the flag and the range, as it outlives this call, but refers to the field.
    Value(flag, valueName, help + " " + range.Text(), std::to_string(field),
          [&field, flag, range](const std::string& text) {
            // The cast is not checked: the range given must fit the field's type, or a large value
            // would be changed without a refusal.
            field = static_cast<Number>(NumberValue(flag, text, range.min, range.max));
          });
  }

  // A switch can only turn its field on; when it is not given, the field keeps the value it had.
  void Switch(const std::string& flag, bool& field, const std::string& help) {
    table.add_flag_callback(
        flag, [&field] { field = true; }, help);
  }

 private:
  CLI::App& table;
};

// Capturing the reference parameter refers to the caller's HostOptions, so the callbacks remain
// valid after this function returns.
void AddServingOptions(TableBuilder& add, HostOptions& o) {
  add.Value("--module", "PATH",
            "module library (default: ../lib/libBrokerModule.so beside this "
            "program)",
            [&o](const std::string& v) { o.modulePath = v; });
  // The length and emptiness are not checked here but in ParseCommandLine, where the name is
  // trimmed first.
  add.Value(
      "--name", "NAME",
      "module name, at most " + std::to_string(moduleserverlib::kMaxModuleNameBytes) + " bytes",
      o.name, [&o](const std::string& v) { o.name = v; });
  add.Value("--listen", "HOST:PORT",
            "address to serve on; port 0: any free port, written as "
            "\"Listening on HOST:PORT\" to standard output",
            client::ToString(o.listen),
            [&o](const std::string& v) { o.listen = AddressValue("--listen", v, 0); });
  // The default cannot be set here, as --listen may still follow; ParseCommandLine fills it in. A
  // repeated --broker replaces the whole list rather than adding to it.
  add.Value("--broker", "HOST:PORT[,HOST:PORT...]",
            "the broker, or brokers in order of "
            "preference: the host registers at the first that answers and moves on when it "
            "stops answering (default: the --listen address)",
            [&o](const std::string& v) { o.brokers = AddressListValue("--broker", v); });
  add.Value("--advertise", "HOST",
            "host registered at the broker (default: the --listen host; "
            "the host name when that is a wildcard)",
            [&o](const std::string& v) { o.advertise = v; });
  add.Value("--http", "[HOST:]PORT",
            "serve /healthz, /metrics, /v1/modules and a status page "
            "over HTTP; a bare PORT listens on 127.0.0.1; port 0: any free port, written as "
            "\"HTTP listening on HOST:PORT\" to standard output (default: off)",
            [&o](const std::string& v) { o.http = HttpAddressValue(v); });
  add.Value("--option", "KEY[=VALUE]", "module option; may repeat",
            [&o](const std::string& v) { AddModuleOption(o, v); });
}

void AddLoggingOptions(TableBuilder& add, HostOptions& o) {
  add.Value("--log-file", "PATH",
            "append log lines to PATH, reopened on SIGHUP (default: "
            "standard output)",
            [&o](const std::string& v) { o.logFile = v; });
  add.Whole("--log-level", "N", o.logLevel, {0, 7, "emergencies only", "debug"},
            "the least urgent severity logged,");
  add.Value("--log-format", "FORMAT",
            "plain, or journal: each line led by its syslog priority, "
            "\"<N>\" (default: journal when standard output is the journal's stream, else plain)",
            [&o](const std::string& v) {
              // Checked before it is stored, so logFormat holds one of the two words or, without
              // the option, whatever HostOptions starts with.
              if (v != "plain" && v != "journal") {
                throw UsageError("--log-format must be plain or journal");
              }
              o.logFormat = v;
            });
}

void AddBrokerOptions(TableBuilder& add, HostOptions& o) {
  // From 10 ms to a day (24 * 3600 * 1000 ms); 0 is refused, so the check cannot be turned off
  // here.
  add.Whole("--check-interval", "MS", o.checkIntervalMs, {10, 86400000},
            "how often the broker registration is checked,");
  add.Switch("--renew", o.renew,
             "register again at every check, not only when the broker lost "
             "the record: for a broker that expires records (its time to live at least three "
             "intervals)");
  add.Switch("--watch-broker", o.watchBroker,
             "watch the broker for changes to the modules this "
             "host has looked up, so that a call after a module moved goes to its new address "
             "even while the old one still answers (without it the address is looked up again "
             "only when it stops answering)");
}

void AddLimitOptions(TableBuilder& add, ServerLimits& l) {
  add.Whole("--max-message-size", "N", l.maxMessageSize, {1024, kMaxInt},
            "bytes one received message may hold,");
  add.Whole("--max-string-size", "N", l.maxStringSize, {1, kMaxInt},
            "bytes of one received string,");
  // This bound is a 64-bit one, since the figure is a sum over all connections and not the size of
  // one message.
  add.Whole("--max-pending-bytes", "N", l.maxPendingBytes,
            {0, std::numeric_limits<int64_t>::max(), "no limit"},
            "bytes all connections may hold in requests arriving and replies not yet sent; "
            "beyond it the one holding the most is closed;");
  add.Whole("--max-container-size", "N", l.maxContainerSize, {1, kMaxInt},
            "elements of one received list, set or map,");
  add.Whole("--max-connections", "N", l.maxConnections, {1, 1000000},
            "connections served at once; more wait, and when all are taken the one idle the "
            "longest is closed to make room;");
  add.Whole("--max-connections-per-peer", "N", l.maxConnectionsPerPeer, {1, 1000000},
            "connections from one peer address; beyond it the address's one idle the longest "
            "is closed, or the new one when none is idle;");
  add.Whole("--idle-timeout", "MS", l.idleTimeoutMs, {0, kMaxInt, "never"},
            "close a connection silent for this long,");
  add.Whole("--message-timeout", "MS", l.messageTimeoutMs, {0, kMaxInt, "never"},
            "close a connection whose message has not arrived whole this long after its first "
            "byte,");
  add.Whole("--send-timeout", "MS", l.sendTimeoutMs, {0, kMaxInt, "never"},
            "close a connection whose reply is not sent whole within this long,");
  // Unlike the time-outs above, 0 does not mean "never" here, so the range gives it no meaning of
  // its own.
  add.Whole("--stop-timeout", "MS", l.stopTimeoutMs, {0, kMaxInt},
            "at a stop, how long calls in progress may finish before every connection is shut "
            "down,");
  // One text fills three fields, so this uses Value and not Whole. The default is joined in the
  // order in which KeepaliveValue takes the parts; the two must stay alike.
  add.Value("--keepalive", "IDLE,INTERVAL,PROBES",
            "TCP keepalive on served connections: the "
            "first probe after IDLE silent seconds, then one every INTERVAL seconds; a peer that "
            "answers none of PROBES probes, or acknowledges nothing sent to it for as long, is "
            "dropped; seconds 1 to " +
                std::to_string(kMaxKeepaliveSeconds) + ", probes 1 to " +
                std::to_string(kMaxKeepaliveProbes),
            std::to_string(l.keepaliveIdleSeconds) + "," +
                std::to_string(l.keepaliveIntervalSeconds) + "," +
                std::to_string(l.keepaliveProbes),
            [&l](const std::string& v) { KeepaliveValue(v, l); });
}

// The callbacks only store the paths: no file is opened here, and which options need each other is
// left to CheckTls.
void AddTlsOptions(TableBuilder& add, TlsOptions& t) {
  add.Value("--tls-cert", "PEM",
            "serve TLS only (1.2 or newer) with this certificate, and "
            "present it on every connection the host opens; a handshake must begin and each of "
            "its steps end within the idle time-out (10000 ms when that is 0)",
            [&t](const std::string& v) { t.certificate = v; });
  add.Value("--tls-key", "PEM", "the certificate's private key",
            [&t](const std::string& v) { t.privateKey = v; });
  add.Value("--tls-ca", "PEM",
            "the authority that peers' certificates must be signed by; "
            "served clients must present one (mutual TLS) and may then change only the "
            "registration their certificate names (CN or DNS name)",
            [&t](const std::string& v) { t.authority = v; });
  add.Value("--tls-admin", "CN",
            "a client certificate CN that may change any registration; may "
            "repeat (needs --tls-ca)",
            [&t](const std::string& v) { AddAdmin(t, v); });
}

}  // namespace

// The returned table writes into the given options whenever it parses, so they must outlive its
// use. The order of the calls below is the order of the entries in the help.
std::unique_ptr<CLI::App> MakeOptionTable(HostOptions& options) {
  auto table = std::make_unique<CLI::App>();
  // CLI11's own help flag would end the parse with an exception that ParseArguments turns into a
  // UsageError, and it would hold the names that --help is added under below.
  table->set_help_flag();  // --help is an option like the others: the program decides
  TableBuilder add(*table);
  AddServingOptions(add, options);
  AddLoggingOptions(add, options);
  AddBrokerOptions(add, options);
  AddLimitOptions(add, options.limits);
  AddTlsOptions(add, options.tls);
  add.Switch("-h,--help", options.help, "this text");
  add.Switch("--version", options.version,
             "the version, the commit, the TLS library and whether "
             "the etcd registry is built in");
  return table;
}

// Checks of one value happen during the parse, checks across options after it, when all of them
// are known. What follows "--" goes to the module unread.
HostOptions ParseCommandLine(int argc, const char* const argv[]) {
  HostOptions options;
  const std::unique_ptr<CLI::App> table = MakeOptionTable(options);
  options.moduleArguments = ParseArguments(*table, argc, argv);
  // The registered name is the trimmed one (as the broker trims it); a name
  // the broker does not keep would be ignored at every check.
  const std::string registered = boost::algorithm::trim_copy(options.name);
  // Only the copy is trimmed, options.name stays as typed. A name of blanks alone is thus refused
  // as empty, and blanks around a name do not count towards its length.
  if (registered.empty()) throw UsageError("--name must not be empty");
  if (registered.size() > moduleserverlib::kMaxModuleNameBytes) {
    throw UsageError("--name must not be longer than " +
                     std::to_string(moduleserverlib::kMaxModuleNameBytes) + " bytes");
  }
  // Has to wait for the parse, because --listen may come after other options. The copied address
  // may hold port 0, which --broker itself refuses.
  if (table->count("--broker") == 0) options.brokers = {options.listen};
  CheckTls(options.tls);
  return options;
}

// Nothing is parsed with this table, so the callbacks never run and the defaults shown are those
// HostOptions starts with.
std::string HelpText() {
  HostOptions defaults;
  const std::unique_ptr<CLI::App> table = MakeOptionTable(defaults);
  std::string text = "Usage: moduleserver [OPTION]... [-- MODULE_ARGS...]\n" +
                     WrapText(
                         "Loads a module library, serves its handlers as Thrift services "
                         "over TCP (or TLS) and registers the module at the broker.") +
                     "\n";
  for (const CLI::Option* option : table->get_options()) {
    // A switch has no value name, and then no blank is added after its flag.
    const std::string valueName = option->get_type_name();
    text += HelpEntry(option->get_name() + (valueName.empty() ? "" : " " + valueName),
                      option->get_description());
  }
  return text + "\n" +
         WrapText(
             "SIGINT or SIGTERM stops the host: it unregisters, stops serving, releases the "
             "module and flushes the log. Exit status: 0 after a stop, 1 when start-up "
             "fails, 2 for a bad command line or a refused module option, 3 after a stop "
             "when log lines could not be written (the first failure and the count are "
             "reported on standard error).");
}

}  // namespace ovra::host
