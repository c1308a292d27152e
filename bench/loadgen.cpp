// Load generator for BrokerModuleInterface: N connections, each on its own
// thread and built like a peer's (socket, buffered transport, binary
// protocol, multiplexed protocol "BrokerModuleInterface"), calling as fast as
// answers come, bounded by a call count and a time. Prints one line of
// key=value figures: calls/s and p50/p99 latency.
//
//   bench_loadgen MODE [OPTIONS]   (the modes and options: bench_loadgen --help)
//
// The names are module-0000000 ... (benchrecords.h); getinfo and register visit them in a
// per-thread pseudo-random order, so 100,000 names are not read in sequence.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "benchrecords.h"
#include "BrokerAdminInterface.h"
#include "BrokerModuleInterface.h"
#include "moduleserverlib/transport/tlssockets.h"
#include "moduleserver/transport/wirestack.h"

namespace {

using namespace apache::thrift;
using Clock = std::chrono::steady_clock;

// Filled by Parse, then passed on as const, so the worker threads read it without a lock.
struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 9090;
  std::string observeHost = "127.0.0.1";  // visible: the second broker
  int observePort = 0;
  int samples = 200;
  // Subtracted from the wall clock in Answers, so it must be a CLOCK_REALTIME value; left at 0,
  // the printed time counts from the epoch.
  int64_t sinceNs = 0;
  int names = 100;
  int connections = 1;
  // The length of a load run, and also the deadline of the answers and wait modes.
  double seconds = 2.0;
  // Shared out in Drive, which rounds each share up, so the total can pass this number by as much
  // as the number of connections.
  int64_t maxCalls = 10'000'000;
  bool moving = false;  // register: every call with a new port
  std::shared_ptr<const ovra::moduleserverlib::SocketMaker> sockets;  // null: plain TCP
};

// Splits HOST:PORT.
void Address(const std::string& text, std::string& host, int& port) {
  // The last colon divides the text, so a host that has colons itself stays whole: "::1:9090"
  // gives "::1" and 9090.
  const auto colon = text.rfind(':');
  host = text.substr(0, colon);
  port = std::atoi(text.c_str() + colon + 1);
}

// The modes, each a subcommand; every option may follow the mode.
const struct {
  // Both the subcommand's name and the string that main, Workload and Call compare with their
  // literals. A mode added here needs a branch in main too, or the program ends with status 2 and
  // does nothing.
  const char* name;
  const char* help;
} kModes[] = {
    {"getinfo", "GetInfo calls on --connections connections for --seconds or --max-calls"},
    {"register", "Register calls, as getinfo; with --moving 1 every call a new port (a write "
                 "that changes the record)"},
    {"handshake", "each call on a new connection: connect (and TLS handshake), one GetInfo, "
                  "close; calls/s are new connections per second"},
    {"preload", "registers the --names names"},
    {"answers", "waits until the server answers GetInfo for every name, and prints the "
                "milliseconds from --since-ns"},
    {"visible", "registers --samples new names at --connect and times each from the call "
                "until --observe answers it: p50/p99 of the delay"},
    {"watch-reach", "--connections watchers, each on its own BrokerAdminInterface connection "
                    "waiting in Watch; --samples rounds of one Register once all wait: p50/p99 "
                    "of the time from the Register to each watcher's answer"},
    {"watch-idle", "--connections watchers waiting in Watch for changes that never come; "
                   "prints a line once the broker counts them all, and on SIGTERM wakes them "
                   "(one Register under their prefix) and ends"},
    {"wait", "waits up to --seconds until the server answers"},
    {"free-port", "prints a free loopback port"},
};

// Reads the command line into `options`; false after printing why it is
// refused (or the help), with `status` the exit status.
bool Parse(int argc, char** argv, Options& options, int& status) {
  // The options all belong to the app and the subcommands have none, so every mode accepts the
  // same set and ignores those it has no use for.
  CLI::App app("Load generator for BrokerModuleInterface; prints one line of key=value figures.",
               "bench_loadgen");
  // Exactly one mode must be given; reading front() of the parsed subcommands below depends on it.
  app.require_subcommand(1, 1);
  // A repeated option takes its last value ("--names 5 --names 9" gives 9) instead of being
  // refused, so a script can append overrides. Defaults reach just the options added later, so
  // this has to come before the add_option calls.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // fallthrough hands an option that the subcommand doesn't know up to the app; without it
  // "getinfo --names 5" would be refused, because --names is defined on the app.
  for (const auto& mode : kModes) app.add_subcommand(mode.name, mode.help)->fallthrough();
  std::string connect = options.host + ":" + std::to_string(options.port);
  std::string observe;
  ovra::moduleserverlib::TlsFiles tls;
  app.add_option("--connect", connect, "the server")->type_name("H:P")->capture_default_str();
  app.add_option("--observe", observe, "visible: the second broker")->type_name("H:P");
  app.add_option("--names", options.names, "how many names (module-0000000 ...)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--connections", options.connections, "connections (or watchers)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--seconds", options.seconds, "how long")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--max-calls", options.maxCalls, "at most this many calls in all")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--samples", options.samples, "visible, watch-reach: samples (or rounds)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--since-ns", options.sinceNs,
                 "answers: the start, in CLOCK_REALTIME ns as date +%s%N prints it")
      ->type_name("T");
  app.add_option("--moving", options.moving, "register: 1 gives every call a new port")
      ->type_name("0|1");
  app.add_option("--tls-cert", tls.certificate, "make every connection TLS, with this certificate")
      ->type_name("PEM");
  app.add_option("--tls-key", tls.privateKey, "this side's private key")->type_name("PEM");
  app.add_option("--tls-ca", tls.authority, "the authority the server's certificate is signed by")
      ->type_name("PEM");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // exit prints the help or the error and returns 0 for the help. The library's various error
    // codes are folded into 2, which leaves 1 to mean a run that failed.
    status = app.exit(error);
    if (status != 0) status = 2;
    return false;
  }
  options.mode = app.get_subcommands().front()->get_name();
  Address(connect, options.host, options.port);
  if (!observe.empty()) Address(observe, options.observeHost, options.observePort);
  // The handshake is made once per connection, before the timed calls, except
  // in handshake mode.
  if (!tls.certificate.empty()) {
    // One maker is shared by all the connections of the run. The certificate option alone decides:
    // a key or an authority without it leaves the connections plain TCP.
    options.sockets = std::make_shared<ovra::moduleserverlib::TlsSocketMaker>(tls);
  }
  return true;
}

// One peer connection to `Service`, built as the framework builds its
// outbound ones.
template <class Client>
struct ServiceConnection {
  // The same transport that the client's protocol writes to, kept here because opening, closing
  // and reopening go through it and not through the client.
  std::shared_ptr<transport::TTransport> transport;
  std::unique_ptr<Client> client;

  // Connects before it returns and throws when that fails, so an object that exists has been
  // opened. Callers rely on this: RunLoad to stop before it starts threads, AnswerShare and Wait
  // to try again.
  ServiceConnection(const Options& options, const std::string& host, int port,
                    const std::string& service, int receiveMs = 10000) {
    ovra::moduleserverlib::ClientWire wire;
    wire.host = host;
    wire.port = port;
    wire.service = service;
    wire.connectTimeoutMs = 5000;
    wire.sendTimeoutMs = 10000;
    // The longest silence accepted while an answer is read; a call that waits at the server needs
    // more than the default, as AdminConnection shows.
    wire.receiveTimeoutMs = receiveMs;
    wire.sockets = options.sockets;
    const auto multiplexed = ovra::moduleserverlib::MakeClientProtocol(wire);
    transport = multiplexed->getTransport();
    client = std::make_unique<Client>(multiplexed);
    transport->open();
  }
};

struct Connection : ServiceConnection<BrokerModuleInterfaceClient> {
  explicit Connection(const Options& options) : Connection(options, options.host, options.port) {}
  Connection(const Options& options, const std::string& host, int port)
      : ServiceConnection(options, host, port, "BrokerModuleInterface") {}
};

// A watcher's connection: its answers may take the whole wait.
constexpr int32_t kWatchWaitMs = 30000;
// The receive timeout is 30000 + 10000 = 40000 ms. A Watch that uses its whole 30 s wait can then
// still answer before the socket gives up, and isn't mistaken for a failure.
struct AdminConnection : ServiceConnection<BrokerAdminInterfaceClient> {
  explicit AdminConnection(const Options& options)
      : ServiceConnection(options, options.host, options.port, "BrokerAdminInterface",
                          kWatchWaitMs + 10000) {}
};

// Each thread writes its own element and RunLoad adds them up after the joins, so no field needs
// to be atomic.
struct ThreadResult {
  // Calls that were answered; failed ones go to errors alone. With --moving it also supplies the
  // next port.
  int64_t calls = 0;
  int64_t errors = 0;
  // Answers with an empty name. They count as calls and have a latency as well, and do not change
  // the exit status.
  int64_t misses = 0;
  // Nanoseconds in 32 bits keep millions of samples small; the range ends at about 4.29 s, and
  // longer calls are capped there.
  std::vector<uint32_t> latencyNs;
  Clock::time_point end;
};

// The names and records that the threads call with, built once and shared read-only.
struct Workload {
  std::vector<std::string> names;
  std::vector<ModuleConnectionInfo> records;

  // Fills one of the two vectors: records in register mode, names in the others. Call has to index
  // the one that belongs to the mode. Building the strings here keeps their formatting out of the
  // timed calls.
  explicit Workload(const Options& options) {
    for (int i = 0; i < options.names; ++i) {
      if (options.mode == "register") {
        records.push_back(BenchRecord(i));
      } else {
        names.push_back(BenchName(i));
      }
    }
  }
};

// One call of the mode: on `connection`, or on a new one in handshake mode
// (`connection` null), closed after the call. `answer` is reused from call to call.
void Call(const Options& options, const Workload& work, size_t index, Connection* connection,
          ModuleConnectionInfo& answer, ThreadResult& result) {
  // Works on a copy, since the workload is shared by all threads. The port runs from 1024 (call 0)
  // to 61023 (call 59999) and starts again at 1024, so it stays within the valid range.
  if (options.mode == "register" && options.moving) {
    ModuleConnectionInfo record = work.records[index];
    record.__set_port(static_cast<int32_t>(1024 + result.calls % 60000));
    connection->client->Register(record);
  } else if (options.mode == "register") {
    connection->client->Register(work.records[index]);
  } else if (connection) {
    connection->client->GetInfo(answer, work.names[index]);
  } else {
    // Connecting and closing both happen inside the caller's timing, so the latency in this mode
    // is that of a whole connection and not of the GetInfo alone.
    Connection fresh(options);
    fresh.client->GetInfo(answer, work.names[index]);
    fresh.transport->close();
  }
  if (options.mode != "register" && answer.name.empty()) ++result.misses;
}

// Makes calls until the deadline or the thread's share of the call count.
void Drive(const Options& options, const Workload& work, int thread, Connection* connection,
           std::latch& start, Clock::time_point& deadline, ThreadResult& result) {
  // The + 1 makes up for the integer division and gives every thread at least one call: 10 calls
  // on 4 connections are 10 / 4 + 1 = 3 each, at most 12 in all.
  const int64_t share = options.maxCalls / options.connections + 1;
  // Reserved ahead so that the vector doesn't have to grow between timed calls. The cap of
  // 4,000,000 entries is 16 MB a thread; with the default call limit and one connection the share
  // is 10,000,001, and the vector grows if it gets past the cap.
  result.latencyNs.reserve(static_cast<size_t>(std::min<int64_t>(share, 4'000'000)));
  const int count = options.names;
  // The factor thread + 1 gives each thread its own starting state, never zero for thread 0, and
  // the same order of names in every run, so runs can be compared.
  uint64_t state = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(thread + 1);
  ModuleConnectionInfo answer;
  start.arrive_and_wait();
  // May be read only after the latch: RunLoad sets the deadline before it arrives there itself,
  // and the latch makes that write visible to this thread.
  const auto stop = deadline;
  while (result.calls < share) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the upper 31 bits, because the low bits of such a generator repeat with short periods
    // and a remainder by a small count would show that.
    const auto index = static_cast<size_t>((state >> 33) % static_cast<uint64_t>(count));
    const auto before = Clock::now();
    // Checked before a call and not during it, so a call begun just before the deadline is
    // finished and counted, and the run can last a little longer than --seconds.
    if (before >= stop) break;
    try {
      Call(options, work, index, connection, answer, result);
    } catch (const std::exception& error) {
      // Prints the first failure of each thread; a dead server would otherwise flood the output.
      // The count still goes on.
      if (++result.errors == 1) std::cerr << "call failed: " << error.what() << "\n";
      // In handshake mode there is nothing to reopen, as the next call makes its own connection.
      if (!connection) continue;
      try {
        // A call that failed midway can leave part of a message or a late answer in the stream,
        // which the next call would read as its own; a new connection starts clean.
        connection->transport->close();
        connection->transport->open();
      } catch (const std::exception&) {
        // When the server can't be reached again the thread ends early. Its results so far still
        // count, and the error recorded above makes the run return 1.
        break;
      }
      continue;
    }
    const auto after = Clock::now();
    ++result.calls;
    result.latencyNs.push_back(static_cast<uint32_t>(
        std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count(),
                          UINT32_MAX)));
  }
  result.end = Clock::now();
}

// Returns microseconds from nanosecond samples, and 0 for none. The position is rounded down: of
// 200 samples, 0.99 * 199 = 197.01 picks index 197, and a fraction of 1.0 picks the largest.
// nth_element reorders the caller's vector, which does no harm to a further call on it.
double Percentile(std::vector<uint32_t>& values, double fraction) {
  if (values.empty()) return 0;
  auto position = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(position), values.end());
  return values[position] / 1000.0;
}

// Order matters here: connections, workload, threads, deadline, latch. A failure to connect
// returns before a thread exists that would wait at the latch for good.
int RunLoad(const Options& options) {
  // In handshake mode every call opens its own connection.
  std::vector<std::unique_ptr<Connection>> connections(static_cast<size_t>(options.connections));
  try {
    if (options.mode != "handshake") {
      for (auto& connection : connections) connection = std::make_unique<Connection>(options);
    }
  } catch (const std::exception& error) {
    std::cerr << "cannot connect: " << error.what() << "\n";
    return 1;
  }
  const Workload work(options);
  // One place for each thread and one for this function, so that nobody passes until the deadline
  // below is set.
  std::latch start(options.connections + 1);
  Clock::time_point deadline;
  // Sized once and not resized, because the threads hold references to its elements.
  std::vector<ThreadResult> results(static_cast<size_t>(options.connections));
  std::vector<std::thread> threads;
  for (int i = 0; i < options.connections; ++i) {
    threads.emplace_back(Drive, std::cref(options), std::cref(work), i, connections[i].get(),
                         std::ref(start), std::ref(deadline),
                         std::ref(results[static_cast<size_t>(i)]));
  }
  // Every connection is open before the clock starts.
  const auto begin = Clock::now();
  // Written while the threads are held at the latch; setting it after arriving would race with
  // their read.
  deadline = begin + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(options.seconds));
  start.arrive_and_wait();
  for (auto& thread : threads) thread.join();

  ThreadResult total;
  // The run ends with the last thread's own end time, not with the joins; begin is just the lower
  // bound for the max.
  Clock::time_point end = begin;
  for (auto& result : results) {
    total.calls += result.calls;
    total.errors += result.errors;
    total.misses += result.misses;
    end = std::max(end, result.end);
    total.latencyNs.insert(total.latencyNs.end(), result.latencyNs.begin(), result.latencyNs.end());
  }
  const double elapsed = std::chrono::duration<double>(end - begin).count();
  std::printf("mode=%s connections=%d names=%d calls=%lld seconds=%.3f cps=%.0f p50_us=%.1f "
              "p99_us=%.1f errors=%lld misses=%lld\n",
              options.mode.c_str(), options.connections, options.names,
              static_cast<long long>(total.calls), elapsed, total.calls / elapsed,
              Percentile(total.latencyNs, 0.50), Percentile(total.latencyNs, 0.99),
              static_cast<long long>(total.errors), static_cast<long long>(total.misses));
  // Misses are printed but don't fail the run; an error does.
  return total.errors == 0 ? 0 : 1;
}

// Registers every name once, the names split among the connections.
int Preload(const Options& options) {
  const auto begin = Clock::now();
  // Hands out the indexes: next++ gives each number to one thread, so no name is registered twice
  // and a fast connection takes more of them. A thread whose call fails stops, and its name isn't
  // tried again; the others carry on with the rest.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < options.connections; ++t) {
    threads.emplace_back([&] {
      try {
        Connection connection(options);
        for (int i = next++; i < options.names; i = next++) connection.client->Register(BenchRecord(i));
      } catch (const std::exception& error) {
        if (failures++ == 0) std::cerr << "preload failed: " << error.what() << "\n";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("mode=preload names=%d seconds=%.3f\n", options.names, elapsed);
  return failures == 0 ? 0 : 1;
}

Clock::time_point Deadline(const Options& options) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(options.seconds));
}

// Asks for names i, i + step, ... until each is answered, on a connection
// opened again after each failure; false when the deadline came first.
bool AnswerShare(const Options& options, int first, int step, Clock::time_point deadline) {
  // Opened lazily inside the try below, so a refused connect is handled like a failed call.
  std::unique_ptr<Connection> connection;
  ModuleConnectionInfo answer;
  // Thread `first` of `step` takes every step-th name: with 4 connections, thread 1 asks for 1, 5,
  // 9 and so on, and together the threads cover each name once.
  for (int i = first; i < options.names; i += step) {
    const std::string name = BenchName(i);
    do {
      if (Clock::now() >= deadline) return false;
      try {
        if (!connection) connection = std::make_unique<Connection>(options);
        connection->client->GetInfo(answer, name);
      } catch (const std::exception&) {
        connection.reset();
        // The answer may still hold the previous name's record; without clearing it the loop would
        // end and take the failed call for an answer.
        answer.name.clear();
        // Pauses after failures only. A server that answers but doesn't know the name yet is asked
        // again at once, which keeps the measured time close to the real one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } while (answer.name.empty());
  }
  return true;
}

// Waits until every name is answered, the names split among the
// connections, and prints the time since --since-ns.
int Answers(const Options& options) {
  // Refused connects are expected until the server listens.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  const auto deadline = Deadline(options);
  // Counts threads that ran out of time, not names.
  std::atomic<int> late{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < options.connections; ++t) {
    threads.emplace_back([&, t] {
      if (!AnswerShare(options, t, options.connections, deadline)) ++late;
    });
  }
  for (auto& thread : threads) thread.join();
  // The wall clock, unlike the other timings here, because the start was taken by another process
  // and a steady clock's zero means nothing outside the system it runs on.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::printf("mode=answers names=%d complete=%s ms=%.1f\n", options.names,
              late == 0 ? "yes" : "no", static_cast<double>(now - options.sinceNs) / 1e6);
  return late == 0 ? 0 : 1;
}

// Registers new names at one server and times each until the other answers it.
int Visible(const Options& options) {
  Connection writer(options);
  Connection reader(options, options.observeHost, options.observePort);
  std::vector<uint32_t> delays;
  std::vector<uint32_t> registers;
  int64_t misses = 0;
  // Caps at UINT32_MAX, about 4.29 s, so a name given up after 5 s appears as roughly 4294967 us
  // and still weighs on the percentiles.
  const auto ns = [](Clock::duration d) {
    return static_cast<uint32_t>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), UINT32_MAX));
  };
  for (int i = 0; i < options.samples; ++i) {
    ModuleConnectionInfo record = BenchRecord(i);
    // The process id makes the names new in each run, as in visible-4242-module-0000003; a name
    // left by an earlier run would be answered at once and show no delay.
    record.__set_name("visible-" + std::to_string(getpid()) + "-" + BenchName(i));
    ModuleConnectionInfo answer;
    const auto before = Clock::now();
    writer.client->Register(record);
    registers.push_back(ns(Clock::now() - before));
    const auto limit = before + std::chrono::seconds(5);
    // Polls without a pause, so the resolution is one GetInfo round trip. The delay starts before
    // the Register and therefore includes it; register_p50_us shows that part by itself.
    do {
      reader.client->GetInfo(answer, record.name);
    } while (answer.name.empty() && Clock::now() < limit);
    if (answer.name.empty()) ++misses;
    delays.push_back(ns(Clock::now() - before));
  }
  std::printf("mode=visible samples=%d p50_us=%.1f p99_us=%.1f register_p50_us=%.1f "
              "register_p99_us=%.1f misses=%lld\n",
              options.samples, Percentile(delays, 0.50), Percentile(delays, 0.99),
              Percentile(registers, 0.50), Percentile(registers, 0.99),
              static_cast<long long>(misses));
  return misses == 0 ? 0 : 1;
}

// A plain number, so that a time point can be held in an atomic; it is good for differences within
// this process.
int64_t Nanoseconds(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Takes just the revision from the page. It is read before the watchers start, so that they all
// begin from the same point.
int64_t Revision(AdminConnection& admin, const std::string& prefix) {
  RegistrationPage page;
  admin.client->List(page, prefix, "", 1);
  return page.revision;
}

// Until the broker counts `count` watches waiting (false after 20 s).
bool AllWaiting(AdminConnection& admin, int64_t count) {
  // At least one query is made, then one every 200 us; the short pause keeps the polling from
  // loading the broker under test.
  const auto limit = Clock::now() + std::chrono::seconds(20);
  RegistryCounters counters;
  do {
    admin.client->GetCounters(counters);
    if (counters.watchers >= count) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  } while (Clock::now() < limit);
  return false;
}

// Opened one after the other, before any watcher thread is started, so a failed connect throws
// while there is nothing to join.
std::vector<std::unique_ptr<AdminConnection>> Watchers(const Options& options) {
  std::vector<std::unique_ptr<AdminConnection>> watchers;
  for (int i = 0; i < options.connections; ++i) {
    watchers.push_back(std::make_unique<AdminConnection>(options));
  }
  return watchers;
}

// Every round: once all watchers wait, one Register under their prefix (a
// new port each round, so that it is a change); each watcher notes when its
// answer came, then watches again from the answer's revision.
int WatchReach(const Options& options) {
  const std::string prefix = "reach-" + std::to_string(getpid()) + "-";
  // Separate from the watchers' connections, which are taken up by a waiting Watch and can't carry
  // the counter queries meanwhile.
  AdminConnection admin(options);
  Connection writer(options);
  auto watchers = Watchers(options);
  const int rounds = options.samples;
  const int64_t start = Revision(admin, prefix);
  std::atomic<int64_t> sentNs{0};  // when this round's Register was sent
  // Runs on over the rounds and isn't reset, hence the growing target below.
  std::atomic<int> answered{0};
  std::atomic<int64_t> errors{0};
  // One vector per watcher, so the threads add samples without a lock; they are merged after the
  // joins.
  std::vector<std::vector<uint32_t>> delays(watchers.size());
  std::vector<std::thread> threads;
  for (size_t w = 0; w < watchers.size(); ++w) {
    threads.emplace_back([&, w] {
      int64_t revision = start;
      for (int round = 0; round < rounds; ++round) {
        WatchAnswer answer;
        try {
          watchers[w]->client->Watch(answer, prefix, revision, kWatchWaitMs);
        } catch (const std::exception&) {
          // A watcher that fails leaves for good. The target is then out of reach, so the round
          // loop below stops at its 20 s limit and reports complete=no.
          ++errors;
          break;
        }
        const int64_t now = Nanoseconds(Clock::now());
        // An answer without changes means that the wait ended with nothing to report; it counts as
        // an error, though also as an answer, so that the rounds stay in step.
        if (answer.changes.empty()) ++errors;
        // Kept at 0 or above, because a negative difference cast to unsigned would become a huge
        // delay.
        delays[w].push_back(static_cast<uint32_t>(std::max<int64_t>(0, now - sentNs.load())));
        revision = answer.revision;
        // Must come after sentNs is read: once the count reaches the target the main loop may
        // store the next round's time there, and this sample would be measured against it.
        ++answered;
      }
    });
  }
  bool complete = true;
  for (int round = 0; round < rounds && complete; ++round) {
    // A Register sent while a watcher is still on its way back into Watch would measure that trip
    // too, so each round begins when all are waiting.
    complete = AllWaiting(admin, options.connections);
    ModuleConnectionInfo record = BenchRecord(0);
    record.__set_name(prefix + "record");
    record.__set_port(1024 + round);
    // Stored before the call, so the delay includes the Register's way to the broker and a watcher
    // can't be answered before the time is set.
    sentNs = Nanoseconds(Clock::now());
    writer.client->Register(record);
    // With 4 watchers the third round (round = 2) is done at (2 + 1) * 4 = 12 answers.
    const int target = (round + 1) * options.connections;
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (answered < target && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    complete = complete && answered >= target;
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (const auto& some : delays) all.insert(all.end(), some.begin(), some.end());
  std::printf("mode=watch-reach watchers=%d rounds=%d samples=%zu p50_us=%.0f p99_us=%.0f "
              "max_us=%.0f errors=%lld complete=%s\n",
              options.connections, rounds, all.size(), Percentile(all, 0.50),
              Percentile(all, 0.99), Percentile(all, 1.0),
              static_cast<long long>(errors.load()), complete ? "yes" : "no");
  return complete && errors == 0 ? 0 : 1;
}

// Watchers that wait for nothing until SIGTERM; then one Register under
// their prefix wakes them, so that the broker's threads are free at once.
int WatchIdle(const Options& options) {
  // SIGINT is handled like SIGTERM. Both have to be blocked before sigwait, or their default
  // action would end the process without waking the watchers.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigaddset(&terminate, SIGINT);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);  // the threads below inherit it
  const std::string prefix = "idle-" + std::to_string(getpid()) + "-";
  AdminConnection admin(options);
  auto watchers = Watchers(options);
  const int64_t start = Revision(admin, prefix);
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> errors{0};
  std::vector<std::thread> threads;
  for (auto& watcher : watchers) {
    // Captures the pointer by value, since the loop's reference changes with each pass; the
    // watchers vector outlives the threads, which are joined below.
    threads.emplace_back([&, connection = watcher.get()] {
      int64_t revision = start;
      // A Watch that comes back after its 30 s without a change is simply started again; the flag
      // is looked at between watches, not during one.
      while (!stopping) {
        WatchAnswer answer;
        try {
          connection->client->Watch(answer, prefix, revision, kWatchWaitMs);
        } catch (const std::exception&) {
          ++errors;
          return;
        }
        revision = answer.revision;
      }
    });
  }
  const bool ready = AllWaiting(admin, options.connections);
  std::printf("mode=watch-idle watchers=%d ready=%s\n", options.connections, ready ? "yes" : "no");
  // The process now sleeps until a signal, and output to a pipe is buffered, so a script waiting
  // for this line would not see it without the flush.
  std::fflush(stdout);
  int signal = 0;
  sigwait(&terminate, &signal);
  // Set before the wake-up: a watcher woken first could still read false, begin another Watch and
  // hold up the join for as long as 30 s.
  stopping = true;
  ModuleConnectionInfo wake = BenchRecord(0);
  wake.__set_name(prefix + "wake");
  // The temporary connection lives until the end of this statement, long enough for the one call.
  Connection(options).client->Register(wake);
  for (auto& thread : threads) thread.join();
  return ready && errors == 0 ? 0 : 1;
}

// Waits until a GetInfo is answered, or the time is up.
int Wait(const Options& options) {
  // Refused connects are expected until the server listens.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  const auto deadline = Deadline(options);
  while (Clock::now() < deadline) {
    try {
      Connection connection(options);
      ModuleConnectionInfo answer;
      // The name needn't exist: a call that returns without throwing proves that the server
      // answers, and the record is not looked at.
      connection.client->GetInfo(answer, "ping");
      return 0;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::cerr << "no answer from " << options.host << ":" << options.port << "\n";
  return 1;
}

// Leaves the port at 0 in the bind, which makes the kernel choose a free one, and reads the choice
// back with getsockname. The socket is closed before the return, so the port is not held for the
// caller.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("free-port");
    return 1;
  }
  // The port is in network byte order; printed without ntohs, 8080 would read 36895 on a
  // little-endian machine.
  std::printf("%d\n", ntohs(address.sin_port));
  ::close(fd);
  return 0;
}

}  // namespace

// Exit status: 0 for a complete run, 1 for one with errors or out of time, 2 for a refused command
// line.
int main(int argc, char** argv) {
  Options options;
  int status = 0;
  if (!Parse(argc, argv, options, status)) return status;
  if (options.mode == "getinfo" || options.mode == "register" || options.mode == "handshake") {
    return RunLoad(options);
  }
  if (options.mode == "preload") return Preload(options);
  if (options.mode == "answers") return Answers(options);
  if (options.mode == "visible") return Visible(options);
  if (options.mode == "watch-reach") return WatchReach(options);
  if (options.mode == "watch-idle") return WatchIdle(options);
  if (options.mode == "wait") return Wait(options);
  if (options.mode == "free-port") return FreePort();
  // Reached when a mode listed in kModes has no branch above; unknown names are already refused in
  // Parse.
  return 2;
}
