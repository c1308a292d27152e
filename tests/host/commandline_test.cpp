// The host's command line parsed without starting anything. main exits 0
// for --help, 2 for a UsageError (with its text on standard error) and
// otherwise runs the host with the parsed options.
#include "host/app/commandline.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ovra::host {

void PrintTo(const client::Address& address, std::ostream* out) {
  *out << client::ToString(address);
}

namespace {

using Arguments = std::vector<std::string>;

// Puts a program name in front, as main would receive it. The pointers borrow from the arguments,
// which outlive the call. A UsageError passes through to the test.
HostOptions Parse(const Arguments& arguments) {
  std::vector<const char*> argv = {"moduleserver"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The defaults the help text promises; the broker is the listen address.
HostOptions Defaults() {
  HostOptions options;
  // The broker is copied from the listen address here, once. A case that changes listen afterwards
  // has to set brokers again itself.
  options.brokers = {options.listen};
  return options;
}

TEST(CommandLine, NoArgumentsGiveTheDocumentedDefaults) {
  // The values below are written out instead of compared with Defaults(), which takes them from
  // HostOptions itself and would follow any change made there.
  const HostOptions options = Parse({});
  EXPECT_FALSE(options.help);
  EXPECT_EQ(options.modulePath, "");
  EXPECT_EQ(options.name, "BrokerModule");
  EXPECT_EQ(options.listen, (client::Address{"127.0.0.1", 9090}));
  // No broker was given, so the list holds exactly the listen address.
  EXPECT_EQ(options.brokers, (std::vector<client::Address>{{"127.0.0.1", 9090}}));
  EXPECT_EQ(options.advertise, "");
  EXPECT_EQ(options.logFile, "");
  EXPECT_EQ(options.logLevel, 7);
  EXPECT_EQ(options.checkIntervalMs, 5000);
  EXPECT_FALSE(options.renew);
  EXPECT_FALSE(options.watchBroker);
  EXPECT_EQ(options.limits.maxMessageSize, 16 * 1024 * 1024);
  EXPECT_EQ(options.limits.maxStringSize, 16 * 1024 * 1024);
  EXPECT_EQ(options.limits.maxPendingBytes, 64 * 1024 * 1024);
  EXPECT_EQ(options.limits.maxContainerSize, 100000);
  EXPECT_EQ(options.limits.maxConnections, 1024);
  EXPECT_EQ(options.limits.maxConnectionsPerPeer, 8192);
  EXPECT_EQ(options.limits.idleTimeoutMs, 60000);
  EXPECT_EQ(options.limits.messageTimeoutMs, 10000);
  EXPECT_EQ(options.limits.sendTimeoutMs, 10000);
  EXPECT_EQ(options.limits.stopTimeoutMs, 5000);
  EXPECT_EQ(options.limits.keepaliveIdleSeconds, 60);
  EXPECT_EQ(options.limits.keepaliveIntervalSeconds, 10);
  EXPECT_EQ(options.limits.keepaliveProbes, 5);
  EXPECT_TRUE(options.moduleOptions.empty());
  EXPECT_TRUE(options.moduleArguments.empty());
  EXPECT_FALSE(options.tls.Enabled());
}

// Each case compares the whole HostOptions with the defaults plus its change. An option that
// alters something its case does not mention therefore fails too.
TEST(CommandLine, AcceptedCommandLines) {
  struct Case {
    std::string what;
    Arguments arguments;
    std::function<void(HostOptions&)> change;  // applied to Defaults()
  };
  // Exactly the longest name allowed; the refused cases try 257 bytes.
  const std::string longestName(256, 'n');
  const std::vector<Case> cases = {
      {"the broker follows --listen",
       {"--listen", "10.0.0.1:7000"},
       [](HostOptions& o) {
         o.listen = {"10.0.0.1", 7000};
         // Defaults() has already filled brokers with the old listen address, so both fields must
         // change for the expected value to follow.
         o.brokers = {o.listen};
       }},
      {"a given broker stays, before or after --listen",
       {"--broker", "b:1", "--listen", "10.0.0.1:7000"},
       [](HostOptions& o) {
         o.listen = {"10.0.0.1", 7000};
         // The broker comes first on this command line, so the default may only be filled in after
         // all arguments are read, or --listen would replace it.
         o.brokers = {{"b", 1}};
       }},
      {"inline values; brackets off an IPv6 host",
       {"--listen=[::1]:7000", "--broker=b:2"},
       [](HostOptions& o) {
         // The brackets separate the colons of the address from the one before the port, and are
         // not kept in the host.
         o.listen = {"::1", 7000};
         o.brokers = {{"b", 2}};
       }},
      {"several brokers in order, IPv6 among them; the last --broker counts",
       {"--broker", "x:1", "--broker=b:1,[::1]:2,c:3"},
       [](HostOptions& o) {
         // The second --broker replaces the first as a whole, so x:1 is gone. Within one value the
         // commas separate brokers, and their order is kept.
         o.brokers = {{"b", 1}, {"::1", 2}, {"c", 3}};
       }},
      {"--renew", {"--renew"}, [](HostOptions& o) { o.renew = true; }},
      {"--watch-broker", {"--watch-broker"}, [](HostOptions& o) { o.watchBroker = true; }},
      {"a repeated option: the last one counts",
       {"--log-level", "3", "--log-level=5"},
       [](HostOptions& o) { o.logLevel = 5; }},
      {"module options: the last value counts, a value may be empty or hold '='",
       {"--option", "a=1", "--option", "b", "--option=c=d=e", "--option", "a=2", "--option", "f="},
       [](HostOptions& o) {
         // Unlike --broker, repeated --option flags add up, and only a repeated key is
         // overwritten: a ends as 2. The key ends at the first '=', so c=d=e gives c the value
         // d=e, while b and f= both give an empty value.
         o.moduleOptions = {{"a", "2"}, {"b", ""}, {"c", "d=e"}, {"f", ""}};
       }},
      {"everything after -- goes to the module",
       {"--name", "m", "--", "x", "--name", "--"},
       [](HostOptions& o) {
         o.name = "m";
         // Only the first -- is consumed. What follows is not parsed, so --name there does not
         // touch the name m, and the second -- reaches the module.
         o.moduleArguments = {"x", "--name", "--"};
       }},
      {"a lone --", {"--"}, [](HostOptions&) {}},
      {"a value that looks like an option is still the value",
       {"--name", "--listen"},
       [](HostOptions& o) { o.name = "--listen"; }},
      {"the name is kept as given; its trimmed form has the bound",
       {"--name", " " + longestName + "\t"},
       [&](HostOptions& o) { o.name = " " + longestName + "\t"; }},
      {"texts taken as they are",
       {"--module", "/opt/lib/libX.so", "--advertise", "host.example", "--log-file=/tmp/h.log"},
       [](HostOptions& o) {
         o.modulePath = "/opt/lib/libX.so";
         o.advertise = "host.example";
         o.logFile = "/tmp/h.log";
       }},
      {"an empty inline value", {"--log-file="}, [](HostOptions&) {}},
      {"--http with a host",
       {"--http", "0.0.0.0:8080"},
       [](HostOptions& o) {
         o.http = client::Address{"0.0.0.0", 8080};
       }},
      {"--http with a bare port listens on the loopback",
       {"--http=0"},
       [](HostOptions& o) {
         // A value without a host is taken as a port. Port 0 is accepted here, while --broker
         // refuses it.
         o.http = client::Address{"127.0.0.1", 0};
       }},
      {"numbers at their lower bounds",
       {"--log-level",
        "0",
        "--check-interval",
        "10",
        "--max-message-size",
        "1024",
        "--max-string-size",
        "1",
        "--max-container-size",
        "1",
        "--max-connections",
        "1",
        "--max-connections-per-peer",
        "1",
        "--idle-timeout",
        "0",
        "--message-timeout",
        "0",
        "--send-timeout",
        "0",
        "--stop-timeout",
        "0",
        "--keepalive",
        "1,1,1",
        "--max-pending-bytes",
        "0"},
       [](HostOptions& o) {
         o.logLevel = 0;
         o.checkIntervalMs = 10;
         // This replaces all the limits at once. Designated initialisers must follow the order in
         // which the members are declared, which is why maxPendingBytes comes last, and a new
         // limit has to be added in its declared place.
         o.limits = {.maxMessageSize = 1024,
                     .maxStringSize = 1,
                     .maxContainerSize = 1,
                     .maxConnections = 1,
                     .maxConnectionsPerPeer = 1,
                     .idleTimeoutMs = 0,
                     .messageTimeoutMs = 0,
                     .sendTimeoutMs = 0,
                     .stopTimeoutMs = 0,
                     .keepaliveIdleSeconds = 1,
                     .keepaliveIntervalSeconds = 1,
                     .keepaliveProbes = 1,
                     .maxPendingBytes = 0};
       }},
      {"numbers at their upper bounds",
       {"--log-level",
        "7",
        "--check-interval",
        "86400000",
        "--max-message-size",
        "2147483647",
        "--max-string-size",
        "2147483647",
        "--max-container-size",
        "2147483647",
        "--max-connections",
        "1000000",
        "--max-connections-per-peer",
        "1000000",
        "--idle-timeout",
        "2147483647",
        "--message-timeout",
        "2147483647",
        "--send-timeout",
        "2147483647",
        "--stop-timeout",
        "2147483647",
        "--keepalive=32767,32767,127",
        "--max-pending-bytes",
        "9223372036854775807"},
       [](HostOptions& o) {
         o.logLevel = 7;
         // A whole day in milliseconds.
         o.checkIntervalMs = 86400000;
         // Most bounds here are the largest 32-bit signed number, 2147483647. maxPendingBytes goes
         // up to the largest 64-bit one, so its value must not pass through an int on the way.
         o.limits = {.maxMessageSize = 2147483647,
                     .maxStringSize = 2147483647,
                     .maxContainerSize = 2147483647,
                     .maxConnections = 1000000,
                     .maxConnectionsPerPeer = 1000000,
                     .idleTimeoutMs = 2147483647,
                     .messageTimeoutMs = 2147483647,
                     .sendTimeoutMs = 2147483647,
                     .stopTimeoutMs = 2147483647,
                     .keepaliveIdleSeconds = 32767,
                     .keepaliveIntervalSeconds = 32767,
                     .keepaliveProbes = 127,
                     .maxPendingBytes = 9223372036854775807};
       }},
      {"TLS without client certificates",
       {"--tls-cert", "c.pem", "--tls-key=k.pem"},
       [](HostOptions& o) {
         // A certificate and its key are enough. The authority and the administrators stay empty,
         // as in the defaults.
         o.tls.certificate = "c.pem";
         o.tls.privateKey = "k.pem";
       }},
      {"mutual TLS with administrators, a repeated one once",
       {"--tls-admin", "ops", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-ca", "ca.pem",
        "--tls-admin", "root", "--tls-admin=ops"},
       [](HostOptions& o) {
         // --tls-admin adds up over its uses, and the second ops is dropped. One of them stands
         // before --tls-cert and --tls-ca, so the checks between TLS options cannot run until the
         // whole line is read.
         o.tls = {.certificate = "c.pem",
                  .privateKey = "k.pem",
                  .authority = "ca.pem",
                  .admins = {"ops", "root"}};
       }},
      {"-h asks for help", {"-h"}, [](HostOptions& o) { o.help = true; }},
      {"--help with other options parses them too",
       {"--name", "m", "--help"},
       [](HostOptions& o) {
         // Help does not end the parsing: the name given before it is still stored. Likewise, an
         // unknown option after --help is refused below.
         o.help = true;
         o.name = "m";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so that no change carries over into the next.
    HostOptions expected = Defaults();
    c.change(expected);
    // An unexpected refusal is recorded with its message and the loop goes on, so one broken case
    // does not hide the others.
    try {
      EXPECT_EQ(Parse(c.arguments), expected);
    } catch (const UsageError& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

// Each of these makes main exit 2 with the message on standard error.
TEST(CommandLine, RefusedCommandLines) {
  // The message is compared in full, because it is what the user sees. Rewording one in the parser
  // means changing it here as well.
  struct Case {
    Arguments arguments;
    std::string message;
  };
  // The middle part of the port messages; each case adds the flag before it and the quoted text
  // after it. For a list only the failing element is quoted: "a:1,b" gives "b", and "a:1," gives
  // the empty text after the comma.
  const std::string port = " wants HOST:PORT with a port from 1 to 65535, not ";
  // The bounds and the quoted value follow. For --log-level 8 the message reads: --log-level wants
  // a whole number from 0 to 7, not "8".
  const std::string number = " wants a whole number from ";
  // Unlike a broker list, a bad --keepalive is quoted whole, whichever of its three numbers is
  // wrong or missing.
  const std::string keepalive =
      "--keepalive wants IDLE,INTERVAL,PROBES: seconds from 1 to 32767 twice, then a count "
      "from 1 to 127, not ";
  // Most number cases lie one step outside a bound, such as 9 for a minimum of 10. 2147483648 no
  // longer fits a 32-bit int and must be refused, not wrapped. A -1 after a flag is read as its
  // value and not as an unknown option.
  const std::vector<Case> cases = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--frobnicate=1"}, "unknown option --frobnicate"},
      {{"-x"}, "unknown option -x"},
      {{"extra"}, "unexpected argument \"extra\" (module arguments follow --)"},
      {{"--name", "m", "extra", "--"}, "unexpected argument \"extra\" (module arguments follow --)"},
      {{"--broker"}, "--broker needs a value"},
      {{"--http", "h:65536"}, "--http wants HOST:PORT with a port from 0 to 65535, not \"h:65536\""},
      {{"--http", "65536"}, "--http wants HOST:PORT with a port from 0 to 65535, not \"65536\""},
      {{"--http"}, "--http needs a value"},
      {{"--name", "m", "--option"}, "--option needs a value"},
      {{"--help=yes"}, "--help takes no value"},
      {{"--help", "--frobnicate"}, "unknown option --frobnicate"},
      {{"--broker", "127.0.0.1"}, "--broker" + port + "\"127.0.0.1\""},
      {{"--broker=h:0"}, "--broker" + port + "\"h:0\""},
      {{"--broker", "h:65536"}, "--broker" + port + "\"h:65536\""},
      {{"--broker", ":80"}, "--broker" + port + "\":80\""},
      {{"--broker", "a:1,"}, "--broker" + port + "\"\""},
      {{"--broker", "a:1,,b:2"}, "--broker" + port + "\"\""},
      {{"--broker", "a:1,b"}, "--broker" + port + "\"b\""},
      {{"--renew=yes"}, "--renew takes no value"},
      {{"--watch-broker=yes"}, "--watch-broker takes no value"},
      {{"--log-level", "8"}, "--log-level" + number + "0 to 7, not \"8\""},
      {{"--log-level", "-1"}, "--log-level" + number + "0 to 7, not \"-1\""},
      {{"--log-level="}, "--log-level" + number + "0 to 7, not \"\""},
      {{"--check-interval", "9"}, "--check-interval" + number + "10 to 86400000, not \"9\""},
      {{"--max-message-size", "1023"},
       "--max-message-size" + number + "1024 to 2147483647, not \"1023\""},
      {{"--max-string-size", "2147483648"},
       "--max-string-size" + number + "1 to 2147483647, not \"2147483648\""},
      {{"--max-container-size", "0"},
       "--max-container-size" + number + "1 to 2147483647, not \"0\""},
      {{"--max-connections", "1000001"},
       "--max-connections" + number + "1 to 1000000, not \"1000001\""},
      {{"--idle-timeout", "-1"}, "--idle-timeout" + number + "0 to 2147483647, not \"-1\""},
      {{"--max-connections-per-peer", "0"},
       "--max-connections-per-peer" + number + "1 to 1000000, not \"0\""},
      {{"--message-timeout", "-1"}, "--message-timeout" + number + "0 to 2147483647, not \"-1\""},
      {{"--send-timeout", "x"}, "--send-timeout" + number + "0 to 2147483647, not \"x\""},
      {{"--stop-timeout", "-1"}, "--stop-timeout" + number + "0 to 2147483647, not \"-1\""},
      {{"--keepalive", "0,10,5"}, keepalive + "\"0,10,5\""},
      {{"--keepalive", "60,32768,5"}, keepalive + "\"60,32768,5\""},
      {{"--keepalive", "60,10,128"}, keepalive + "\"60,10,128\""},
      {{"--keepalive", "60,10"}, keepalive + "\"60,10\""},
      {{"--keepalive", "60,10,5,1"}, keepalive + "\"60,10,5,1\""},
      {{"--keepalive", "60,,5"}, keepalive + "\"60,,5\""},
      {{"--keepalive="}, keepalive + "\"\""},
      {{"--option", "=1"}, "--option wants KEY=VALUE with a non-empty KEY"},
      {{"--option="}, "--option wants KEY=VALUE with a non-empty KEY"},
      {{"--name", ""}, "--name must not be empty"},
      {{"--name", " \t\n"}, "--name must not be empty"},
      {{"--name", std::string(257, 'n')}, "--name must not be longer than 256 bytes"},
      {{"--tls-key", "k.pem"}, "TLS options need --tls-cert"},
      {{"--tls-ca", "ca.pem"}, "TLS options need --tls-cert"},
      {{"--tls-cert", "c.pem"}, "--tls-cert needs --tls-key"},
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-admin", "ops"},
       "--tls-admin needs --tls-ca (client certificates)"},
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-ca", "ca.pem", "--tls-admin="},
       "--tls-admin wants a certificate CN"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The brackets make empty and blank arguments visible in a failure: an empty name shows as
    // [--name] [].
    for (const std::string& argument : c.arguments) shown += " [" + argument + "]";
    SCOPED_TRACE("arguments" + shown);
    try {
      Parse(c.arguments);
      // Reached only when Parse did not throw. An exception of another type is not caught here and
      // fails the test through googletest.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The options of the table, as the parser and --help see them.
std::vector<const CLI::Option*> TableOptions() {
  // The returned pointers belong to the table, and the table is built on these options, so both
  // are static and outlive every caller. The options are declared first and are therefore
  // destroyed after the table.
  static HostOptions written;
  static const std::unique_ptr<const CLI::App> table = MakeOptionTable(written);
  return table->get_options();
}

// In CLI11 a plain switch expects no values, so its maximum is 0.
bool TakesValue(const CLI::Option* option) { return option->get_expected_max() > 0; }

// The help entry of `flag`, its lines joined by single spaces.
std::string HelpEntryOf(const std::string& flag) {
  const std::string help = HelpText();
  // The newline and two spaces find the entry itself and not a mention of the flag in a sentence.
  // The space after the flag keeps --max-connections from matching --max-connections-per-peer.
  const size_t start = help.find("\n  " + flag + " ");
  if (start == std::string::npos) return "";
  // The entry ends where the next one starts. For the last entry this is npos; the length computed
  // from it below is then too large, and substr cuts it at the end of the text.
  const size_t end = help.find("\n  --", start + 1);
  std::string entry;
  // Remembers a run of blanks or line breaks until the next visible character. A run thus becomes
  // one space, and none is left at the end of the entry.
  bool blank = false;
  for (char c : help.substr(start + 1, end - start - 1)) {
    if (c == ' ' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !entry.empty()) entry += ' ';
    blank = false;
    entry += c;
  }
  return entry;
}

// Every option of the table has its help entry; the default an entry shows
// is the one the options have without the flag, and a switch changes them.
TEST(CommandLine, HelpShowsEveryOptionAndItsDefault) {
  const std::vector<const CLI::Option*> options = TableOptions();
  // Without this an empty table would pass, as the loop would check nothing.
  ASSERT_FALSE(options.empty());
  for (const CLI::Option* option : options) {
    const std::string flag = option->get_name();
    SCOPED_TRACE(flag);
    const std::string entry = HelpEntryOf(flag);
    EXPECT_NE(entry, "");
    // Empty for an option that has no default to show, such as a switch; those skip the
    // comparison.
    const std::string shown = option->get_default_str();
    if (!shown.empty()) {
      EXPECT_NE(entry.find("(default: " + shown + ")"), std::string::npos) << entry;
      // Passing the shown default explicitly must change nothing, which ties the help text to the
      // value the options really start with.
      EXPECT_TRUE(Parse({flag, shown}) == Defaults());
    }
    // A switch that left the options as they were would not be stored anywhere.
    if (!TakesValue(option)) EXPECT_FALSE(Parse({flag}) == Defaults());
  }
}

// Every number option takes its bounds, each giving other options, and
// refuses what lies beyond them; its help entry gives the bounds.
TEST(CommandLine, NumbersKeepTheRangeTheirHelpGives) {
  for (const CLI::Option* option : TableOptions()) {
    const std::string flag = option->get_name();
    if (!TakesValue(option)) continue;
    std::string refusal;
    try {
      // A text that is no number makes a number option name its own bounds, so the test needs no
      // list of them. Options that accept any text do not throw and leave refusal empty.
      Parse({flag, "x"});
    } catch (const UsageError& e) {
      refusal = e.what();
    }
    // "FLAG wants a whole number from MIN to MAX, not ..."
    const std::string lead = flag + " wants a whole number from ";
    // A prefix test: searching backwards from position 0 can only match at the start. Options with
    // an empty or different refusal, such as --broker, are skipped here.
    if (refusal.rfind(lead, 0) != 0) continue;
    SCOPED_TRACE(refusal);
    const size_t to = refusal.find(" to ", lead.size());
    ASSERT_NE(to, std::string::npos);
    const std::string min = refusal.substr(lead.size(), to - lead.size());
    // Skips the four characters of " to " and stops before the comma. From "0 to 7, not" this
    // takes 7, with 0 already in min.
    const std::string max = refusal.substr(to + 4, refusal.find(',', to) - to - 4);
    // Both bounds must be accepted, or Parse throws and the test fails. They must also give
    // different options, which shows that the value is stored.
    EXPECT_FALSE(Parse({flag, min}) == Parse({flag, max}));
    // The lower probe is the minimum less one, so 0 gives -1. The upper one adds a digit as text,
    // so 7 gives 70; this also goes beyond the largest 64-bit number, where adding one would
    // overflow in the test itself.
    for (const std::string& beyond : {std::to_string(std::stoll(min) - 1), max + "0"}) {
      try {
        Parse({flag, beyond});
        ADD_FAILURE() << beyond << " accepted";
      } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), lead + min + " to " + max + ", not \"" + beyond + "\"");
      }
    }
    const std::string entry = HelpEntryOf(flag);
    // The spaces around the number keep a minimum of 1 from matching inside 10. The maximum is
    // then searched from there on, so the two must appear in this order.
    const size_t from = entry.find(" " + min + " ");
    EXPECT_TRUE(from != std::string::npos &&
                entry.find(" to " + max + " ", from) != std::string::npos)
        << entry;
  }
  // --keepalive refuses with a message of its own and is skipped by the loop, so its ranges are
  // checked here.
  EXPECT_NE(HelpEntryOf("--keepalive").find("seconds 1 to 32767, probes 1 to 127"),
            std::string::npos);
}

// Wrapped at words into lines of at most 80 columns: within a paragraph at
// the left margin (the usage line aside) no line stops short, as one did
// when "(or TLS) and" was cut from its sentence.
TEST(CommandLine, HelpIsWrappedAtEightyColumns) {
  std::vector<std::string> lines;
  std::istringstream text(HelpText());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 80u) << lines[i];
    // True when this line and the next are both non-empty and start at the left margin, which
    // makes them one paragraph. Indented option entries and the last line of a paragraph do not
    // count.
    const bool continued = i + 1 < lines.size() && !lines[i + 1].empty() &&
                           lines[i + 1][0] != ' ' && !lines[i].empty() && lines[i][0] != ' ';
    if (i > 0 && continued) {
      // A line may end early only because the next word did not fit. At least 60 characters leaves
      // room for a word of about 20 before the limit of 80.
      EXPECT_GE(lines[i].size(), 60u) << lines[i];
    }
  }
}

}  // namespace
}  // namespace ovra::host
