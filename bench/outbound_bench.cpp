// The framework's outbound path against a raw client: calls/s of
// ProgressInterfaceClientBase::SetDeviceOperationProgress to a target found
// through the broker (with the broker cache and the connection pool, one
// reporting client made per report as the framework does), of a raw generated
// client that holds one open connection to the same target, and of the
// reporting client with the pool disabled (size 0). The three run in short
// alternating slices for about S seconds each; the rates are printed as one
// key=value line. The pool-0 kind goes through a broker cache of its own, so
// its connections come from another pool and closing them leaves the pooled
// kind's connection open, as the raw client's is: a new loopback connection
// runs several times slower for its first tens of milliseconds, which would
// otherwise fall on every pooled slice. The call log (level N, default 7:
// every call is recorded) is written to FILE (default /dev/null) by the
// host's log writing thread, started on CPU C when given: in a host that
// thread runs beside its callers, not on their core.
//
//   bench_outbound --broker H:P --target H:P [--seconds S] [--log-level N]
//                  [--log-file FILE] [--log-cpu C]
// The target must serve ProgressInterface (bench_referenceserver does); the
// broker gets it registered as "BenchProgress".
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "BrokerModuleInterface.h"
#include "ProgressInterface.h"
#include "host/ops/logsink.h"
#include "host/ops/logwritingthread.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/diagnostics/logwriter.h"
#include "moduleserver/moduleoptions.h"
#include "moduleserver/transport/wirestack.h"
#include "moduleserver/outbound/brokercache.h"
#include "moduleserver/outbound/connectionpool.h"
#include "moduleserver/outbound/progressinterfaceclientbase.h"
#include "moduleserver/shared/callstatistics.h"

namespace {

using namespace apache::thrift;
namespace msl = ovra::moduleserverlib;
using Clock = std::chrono::steady_clock;

constexpr const char* kTargetName = "BenchProgress";
constexpr double kSliceSeconds = 0.2;

struct Address {
  std::string host;
  int port = 0;
};

Address ParseAddress(const std::string& text) {
  auto colon = text.rfind(':');
  return {text.substr(0, colon), std::atoi(text.c_str() + colon + 1)};
}

std::shared_ptr<protocol::TProtocol> OpenProtocol(const Address& address, const char* service) {
  ovra::moduleserverlib::ClientWire wire;
  wire.host = address.host;
  wire.port = address.port;
  wire.service = service;
  wire.connectTimeoutMs = wire.sendTimeoutMs = wire.receiveTimeoutMs = 0;  // no limit
  auto protocol = ovra::moduleserverlib::MakeClientProtocol(wire);
  protocol->getTransport()->open();
  return protocol;
}

void RegisterTarget(const Address& broker, const Address& target) {
  BrokerModuleInterfaceClient client(OpenProtocol(broker, "BrokerModuleInterface"));
  ModuleConnectionInfo info;
  info.__set_name(kTargetName);
  info.__set_host(target.host);
  info.__set_port(target.port);
  client.Register(info);
}

// Calls and seconds spent by one kind of call, summed over its slices.
struct Tally {
  int64_t calls = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? calls / seconds : 0; }
};

// Calls `call` as often as it can for `seconds`, adding to `tally`.
void Slice(double seconds, const std::function<void()>& call, Tally& tally) {
  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds));
  auto now = begin;
  while (now < deadline) {
    call();
    ++tally.calls;
    now = Clock::now();
  }
  tally.seconds += std::chrono::duration<double>(now - begin).count();
}

// Runs `start` with the calling thread moved to `cpu` (when it is >= 0), so
// that a thread it starts runs there, and moves the calling thread back.
template <class Start>
auto StartedOn(int cpu, const Start& start) {
  cpu_set_t own;
  pthread_getaffinity_np(pthread_self(), sizeof own, &own);
  if (cpu >= 0) {
    cpu_set_t there;
    CPU_ZERO(&there);
    CPU_SET(cpu, &there);
    pthread_setaffinity_np(pthread_self(), sizeof there, &there);
  }
  auto started = start();
  pthread_setaffinity_np(pthread_self(), sizeof own, &own);
  return started;
}

// The interface call log, written out to `path` by the host's own log
// writing thread. That thread runs beside the callers in a host, so it is
// started on `cpu` when one is given, not on the calling thread's core.
struct CallLog {
  CallLog(int level, const std::string& path, int cpu)
      : writer(std::make_shared<msl::LogWriter>()),
        logger(std::make_shared<msl::Logger>(level, writer)),
        thread(StartedOn(cpu, [&] {
          return std::make_unique<ovra::host::LogWritingThread>(
              writer, std::make_shared<ovra::host::LogSink>(path));
        })) {}
  std::shared_ptr<msl::LogWriter> writer;
  std::shared_ptr<msl::Logger> logger;
  std::unique_ptr<ovra::host::LogWritingThread> thread;
};

void SetPoolSize(const char* size) {
  auto options = std::make_shared<msl::ModuleOptions>();
  options->SetOption("connection_pool_size", size);
  msl::ConnectionPool::Configure(options);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  const Address broker = ParseAddress(args.count("--broker") ? args["--broker"] : "127.0.0.1:9090");
  const Address target = ParseAddress(args.count("--target") ? args["--target"] : "127.0.0.1:9091");
  const double seconds = args.count("--seconds") ? std::atof(args["--seconds"].c_str()) : 4.0;
  const int level = args.count("--log-level") ? std::atoi(args["--log-level"].c_str()) : 7;
  const std::string logFile = args.count("--log-file") ? args["--log-file"] : "/dev/null";
  const int logCpu = args.count("--log-cpu") ? std::atoi(args["--log-cpu"].c_str()) : -1;

  try {
    RegisterTarget(broker, target);
    CallLog callLog(level, logFile, logCpu);
    auto statistics = std::make_shared<msl::CallStatistics>();
    auto cache = std::make_shared<msl::BrokerCache>();
    auto unpooledCache = std::make_shared<msl::BrokerCache>();
    ModuleConnectionInfo brokerInfo;
    brokerInfo.__set_name("Broker");
    brokerInfo.__set_host(broker.host);
    brokerInfo.__set_port(broker.port);
    const msl::ModuleConnection brokerRecord(brokerInfo);
    ModuleConnectionInfo targetInfo;
    targetInfo.__set_name(kTargetName);
    const msl::ModuleConnection targetRecord(targetInfo);

    Caller caller;
    caller.__set_host("127.0.0.1");
    caller.__set_port(9999);
    ChainId chain;
    chain.__set_id("chain-1");
    ServerId server;
    server.__set_id("server-1");
    server.project_id.__set_id("project-1");
    RequestId result;

    const auto report = [&](const std::shared_ptr<msl::BrokerCache>& through) {
      msl::ProgressInterfaceClientBase client(brokerRecord, targetRecord, callLog.logger,
                                              statistics, through);
      client.SetDeviceOperationProgress(result, caller, chain, server,
                                        ServerProgressOperation::STARTING_);
    };
    const auto reporting = [&] { report(cache); };
    const auto unpooledReporting = [&] { report(unpooledCache); };
    ProgressInterfaceClient rawClient(OpenProtocol(target, "ProgressInterface"));
    const auto rawCall = [&] {
      rawClient.SetDeviceOperationProgress(result, caller, chain, server,
                                           ServerProgressOperation::STARTING_);
    };

    // Short alternating slices, so that a drift of the machine's load hits all
    // three kinds alike.
    Tally raw, pooled, unpooled;
    const int slices = std::max(1, static_cast<int>(seconds / kSliceSeconds));
    for (int slice = 0; slice < slices; ++slice) {
      Slice(kSliceSeconds, rawCall, raw);
      SetPoolSize("5");
      Slice(kSliceSeconds, reporting, pooled);
      SetPoolSize("0");
      Slice(kSliceSeconds / 4, unpooledReporting, unpooled);
    }
    std::printf("raw_cps=%.0f pooled_cps=%.0f pool0_cps=%.0f sent=%d\n", raw.Rate(),
                pooled.Rate(), unpooled.Rate(), statistics->GetSentCalls());
  } catch (const std::exception& error) {
    std::cerr << "outbound benchmark failed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
