// moduleserver's command line and start-up failures: exit 2 for usage, 1 for
// a failed start, one line on standard error, never a crash.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/freeport.h"
#include "support/hostprocess.h"

namespace ovra::testing {
namespace {

// One run of moduleserver that must fail. The tests below fill tables of these and pass each entry
// to ExpectFailure, which runs the program and checks how it ended.
struct FailureCase {
  std::string name;
  std::vector<std::string> arguments;
  int exitCode;
  // Only the start is compared, so an entry may leave out the tail of a message, such as the rest
  // of a stated range.
  std::string error;  // the line on standard error starts with this
};

// Runs the host to its end and checks the exit status, the start of the message and the number of
// lines. The trace adds the case's name to each failure, since the checks sit here and not in the
// calling loop.
void ExpectFailure(const FailureCase& c) {
  SCOPED_TRACE(c.name);
  RunResult result = RunProgram(BinaryPath("moduleserver"), c.arguments);
  // The status is empty when the program did not end, so this must come before the dereference
  // below. A failed ASSERT leaves only this function: the caller's loop goes on with its next
  // case.
  ASSERT_TRUE(result.status.has_value()) << "moduleserver did not end";
  // The second member is 0 in each expected status, so a host killed by a signal does not pass for
  // one that exited with the code.
  EXPECT_EQ(*result.status, (ExitStatus{c.exitCode, 0})) << result.err;
  // Searching backwards from position 0 can match only at the very start; text that stands further
  // on gives npos and fails.
  EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
  // Exactly one line feed: a second message fails, and so does a quoted value that brings its own
  // line break unescaped, as "a\nb" in the registry case would.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// Asks for a free port on each call, so that a case fails for the reason it names and not because
// its port is taken.
std::string Listen() { return "127.0.0.1:" + std::to_string(FreePort()); }

TEST(HostCommandLine, UsageErrorsExitTwo) {
  // The long name is 257 letters between two blanks. Even with the blanks trimmed it is one byte
  // over the limit of 256.
  const std::vector<FailureCase> cases = {
      {"unknown option", {"--frobnicate"}, 2, "moduleserver: unknown option --frobnicate"},
      {"missing value", {"--listen"}, 2, "moduleserver: --listen needs a value"},
      {"port out of range", {"--listen", "127.0.0.1:70000"}, 2,
       "moduleserver: --listen wants HOST:PORT"},
      {"no port", {"--broker", "127.0.0.1"}, 2, "moduleserver: --broker wants HOST:PORT"},
      {"bad log level", {"--log-level", "9"}, 2, "moduleserver: --log-level wants a whole number"},
      {"bad limit", {"--max-connections", "many"}, 2,
       "moduleserver: --max-connections wants a whole number"},
      {"option without key", {"--option", "=1"}, 2, "moduleserver: --option wants KEY=VALUE"},
      {"stray argument", {"extra"}, 2, "moduleserver: unexpected argument \"extra\""},
      {"empty name", {"--name", ""}, 2, "moduleserver: --name must not be empty"},
      {"blank name", {"--name", " \t "}, 2, "moduleserver: --name must not be empty"},
      {"long name", {"--name", " " + std::string(257, 'n') + " "}, 2,
       "moduleserver: --name must not be longer than 256 bytes"},
  };
  for (const FailureCase& c : cases) ExpectFailure(c);
}

// A shared library that exists but exports no GetModule.
std::string LibraryWithoutGetModule() {
  // The C maths library serves as the example. The handle stays open, so the link map read below
  // remains valid.
  void* handle = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  link_map* map = nullptr;
  // A null handle ends the test before dlinfo is called with it. The empty string tells the caller
  // that no path was found.
  if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return "";
  return map->l_name;
}

// MAJOR.MINOR of the project's version.
std::string SdkVersion() {
  const std::string version = BROKER_VERSION;
  // Cuts at the last dot: "1.4.2" becomes "1.4". Without a dot rfind gives npos and the whole
  // string is returned.
  return version.substr(0, version.rfind('.'));
}

TEST(HostCommandLine, StartupFailuresExitOne) {
  const std::string withoutGetModule = LibraryWithoutGetModule();
  // An empty path would make the "no GetModule" case test something else, so stop here.
  ASSERT_FALSE(withoutGetModule.empty());
  const std::vector<FailureCase> cases = {
      {"library missing", {"--module", "/nonexistent/libNone.so", "--listen", Listen()}, 1,
       "moduleserver: cannot load module library: /nonexistent/libNone.so"},
      {"no GetModule", {"--module", withoutGetModule, "--listen", Listen()}, 1,
       "moduleserver: module library " + withoutGetModule + " exports no GetModule"},
      {"another SDK", {"--module", OTHER_SDK_MODULE_PATH, "--listen", Listen()}, 1,
       std::string("moduleserver: module library ") + OTHER_SDK_MODULE_PATH +
           " was built against the SDK 0.0-other, this host against " + SdkVersion() +
           ": rebuild the module against the host's SDK"},
      {"log file in a missing directory",
       {"--listen", Listen(), "--log-file", "/nonexistent/dir/host.log"}, 1,
       "moduleserver: cannot open log file /nonexistent/dir/host.log"},
  };
  for (const FailureCase& c : cases) ExpectFailure(c);
}

// A refused value of a module option the framework or the module knows stops
// the start before the module is initialised; exit status 2, on which the
// service unit does not restart the host.
TEST(HostCommandLine, RefusedModuleOptionsExitTwo) {
  const std::vector<FailureCase> cases = {
      {"connection_pool_size no number", {"--option", "connection_pool_size=x"}, 2,
       "moduleserver: module option connection_pool_size wants a whole number from 0 to "
       "2147483647, not \"x\""},
      {"connection_pool_size negative", {"--option", "connection_pool_size=-1"}, 2,
       "moduleserver: module option connection_pool_size wants a whole number"},
      {"max_records zero", {"--option", "max_records=0"}, 2,
       "moduleserver: module option max_records wants a whole number of at least 1"},
      {"ttl above a day", {"--option", "registration_ttl_ms=86400001"}, 2,
       "moduleserver: module option registration_ttl_ms wants a whole number from 0 to "
       "86400000"},
      {"unknown registry", {"--option", "registry=files"}, 2,
       "moduleserver: module option registry wants memory or etcd, not \"files\""},
      // Checked though only registry=etcd reads it.
      {"etcd endpoint without port", {"--option", "etcd_endpoints=nowhere"}, 2,
       "moduleserver: module option etcd_endpoints wants HOST:PORT"},
      // One line however the value reads.
      {"value with a line feed", {"--option", "registry=a\nb"}, 2,
       "moduleserver: module option registry wants memory or etcd, not \"a\\nb\""},
      {"empty etcd prefix", {"--option", "etcd_prefix="}, 2,
       "moduleserver: module option etcd_prefix wants a non-empty prefix"},
  };
  // Taken by value, because the arguments are extended below and the table is const.
  for (FailureCase c : cases) {
    c.arguments.insert(c.arguments.begin(), {"--listen", Listen()});
    ExpectFailure(c);
  }
}

TEST(HostCommandLine, AnOptionNoOneReadsIsWarnedOfByName) {
  HostSettings settings;
  // The first key lacks an "i" and so differs from registration_ttl_ms; max_records is spelt as
  // the host knows it and must draw no warning.
  settings.arguments = {"--log-level", "4", "--option", "registraton_ttl_ms=15000", "--option",
                        "max_records=10"};
  auto host = StartHost(settings);
  // The line feed at the end of the expected text shows that the warning stops there and does not
  // repeat the value 15000.
  ASSERT_TRUE(host->WaitForLog("Module option registraton_ttl_ms is unknown: no one reads it\n"))
      << host->Log();
  EXPECT_EQ(host->Log().find("max_records is unknown"), std::string::npos) << host->Log();
  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0}));
}

TEST(HostCommandLine, APortInUseExitsOne) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t length = sizeof address;
  // Reads back the port the system picked; without it the address would still say port 0. The
  // length goes in as the buffer's size and comes out as the size written.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ExpectFailure({"port in use", {"--listen", taken}, 1,
                 "moduleserver: cannot serve on " + taken + ": Could not bind: Address already in use"});
  // The service port is free this time, so only the HTTP listener can meet the taken one.
  ExpectFailure({"HTTP port in use", {"--listen", Listen(), "--http", taken}, 1,
                 "moduleserver: cannot serve HTTP on " + taken + ": Address already in use"});
  // The socket has to stay open until both runs have ended, as it is what keeps the port in use.
  close(fd);
}

// The help lists every module option of the framework and of the module it
// would load, each with its values; no line is wider than 80 columns.
TEST(HostCommandLine, HelpListsTheModuleOptionsWithinEightyColumns) {
  RunResult result = RunProgram(BinaryPath("moduleserver"), {"--help"});
  EXPECT_EQ(result.status, (ExitStatus{0, 0}));
  EXPECT_EQ(result.out.rfind("Usage: moduleserver", 0), 0u) << result.out;
  EXPECT_EQ(result.err, "");
  std::istringstream lines(result.out);
  // getline strips the line feed, so the size is the width of the text alone, counted in bytes.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  // The leading line feed and two blanks tie a name to the start of its line, and the blank after
  // it keeps a longer name from matching. The last entry is a range of values and may stand
  // anywhere.
  for (const char* entry :
       {"\n  log_to_console ", "\n  connection_pool_size   ", "\n  registry ",
        "\n  max_records ", "\n  registration_ttl_ms ", "\n  etcd_endpoints ",
        "\n  etcd_prefix ", "0 (never) to 86400000 (default: 0)"}) {
    EXPECT_NE(result.out.find(entry), std::string::npos) << entry << " in\n" << result.out;
  }
}

TEST(HostCommandLine, VersionNamesTheCommitAndTheParts) {
  for (const char* program : {"moduleserver", "brokerctl"}) {
    RunResult result = RunProgram(BinaryPath(program), {"--version"});
    EXPECT_EQ(result.status, (ExitStatus{0, 0})) << program;
    // The output must open with the program's name, the version and a second line starting with
    // "commit"; what follows that word is not checked.
    EXPECT_EQ(result.out.rfind(std::string(program) + " " + BROKER_VERSION + "\ncommit ", 0), 0u)
        << result.out;
    EXPECT_NE(result.out.find("\nTLS: OpenSSL "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\netcd registry: yes\n"), std::string::npos) << result.out;
  }
}

TEST(HostCommandLine, OptionsAndArgumentsReachTheModule) {
  HostSettings settings;
  // The options are given as b, a and one joined with "=" that has no value; the log is expected
  // to list them sorted by key. What follows "--" goes to the module, even "-x", which looks like
  // an option.
  settings.arguments = {"--option", "b=2", "--option", "a=1", "--option=log_to_console",
                        "--", "-x", "value with spaces"};
  auto host = StartHost(settings);
  // The log is copied right after this wait, so the lists of options and arguments must already be
  // in it by then.
  ASSERT_TRUE(host->WaitForLog("Initializing BrokerModule...")) << host->Log();
  const std::string log = host->Log();
  const std::vector<std::string> expected = {"3 module options\n", "--a=1\n", "--b=2\n",
                                             "--log_to_console\n", "2 module arguments\n",
                                             "-x\n", "value with spaces\n"};
  size_t at = 0;
  for (const std::string& line : expected) {
    // Each search starts where the previous line was found, so a line that appears only earlier in
    // the log counts as missing. This checks the order as well as the presence.
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " missing or out of order in\n" << log;
  }
  // log_to_console echoes the module's lines on standard output as well.
  EXPECT_NE(host->GetProcess().Stdout().find("Initializing BrokerModule..."), std::string::npos);
  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0}));
}

}  // namespace
}  // namespace ovra::testing
