// The framework's outbound path against a raw client: calls/s of
// ProgressInterfaceClientBase::SetDeviceOperationProgress to a target found
// through the broker (with the broker cache and the connection pool, one
// reporting client made per report as the framework does), of a raw generated
// client that holds one open connection to the same target, and of the
// reporting client with the pool disabled (size 0). The three are run in turn,
// `rounds` times, and the best of each is printed as one key=value line.
//
//   bench_outbound --broker H:P --target H:P [--seconds S] [--rounds R] [--log-level N]
// The target must serve ProgressInterface (bench_referenceserver does); the
// broker gets it registered as "BenchProgress".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "BrokerModuleInterface.h"
#include "ProgressInterface.h"
#include "moduleserverlib/diagnostics/logger.h"
#include "moduleserverlib/diagnostics/logwriter.h"
#include "moduleserverlib/moduleoptions.h"
#include "moduleserverlib/outbound/brokercache.h"
#include "moduleserverlib/outbound/connectionpool.h"
#include "moduleserverlib/outbound/progressinterfaceclientbase.h"
#include "moduleserverlib/shared/callstatistics.h"

namespace {

using namespace apache::thrift;
namespace msl = ovra::moduleserverlib;
using Clock = std::chrono::steady_clock;

constexpr const char* kTargetName = "BenchProgress";

struct Address {
  std::string host;
  int port = 0;
};

Address ParseAddress(const std::string& text) {
  auto colon = text.rfind(':');
  return {text.substr(0, colon), std::atoi(text.c_str() + colon + 1)};
}

std::shared_ptr<protocol::TProtocol> OpenProtocol(const Address& address, const char* service) {
  auto socket = std::make_shared<transport::TSocket>(address.host, address.port);
  auto buffered = std::make_shared<transport::TBufferedTransport>(socket, 512, 512);
  auto binary = std::make_shared<protocol::TBinaryProtocol>(buffered, 0, 0, false, true);
  buffered->open();
  return std::make_shared<protocol::TMultiplexedProtocol>(binary, service);
}

void RegisterTarget(const Address& broker, const Address& target) {
  BrokerModuleInterfaceClient client(OpenProtocol(broker, "BrokerModuleInterface"));
  ModuleConnectionInfo info;
  info.__set_name(kTargetName);
  info.__set_host(target.host);
  info.__set_port(target.port);
  client.Register(info);
}

// Calls `call` as often as it can for `seconds`; returns calls/s.
double Rate(double seconds, const std::function<void()>& call) {
  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds));
  int64_t calls = 0;
  auto now = begin;
  while (now < deadline) {
    call();
    ++calls;
    now = Clock::now();
  }
  return calls / std::chrono::duration<double>(now - begin).count();
}

// The interface call log, emptied by its own thread as the host's writer does.
class CallLog {
 public:
  explicit CallLog(int level)
      : writer(std::make_shared<msl::LogWriter>()),
        logger(std::make_shared<msl::Logger>(level, writer)),
        drain([this] {
          while (!stop) writer->WaitAndTake(std::chrono::milliseconds(5));
        }) {}
  ~CallLog() {
    stop = true;
    drain.join();
  }
  std::shared_ptr<msl::LogWriter> writer;
  std::shared_ptr<msl::Logger> logger;

 private:
  std::atomic<bool> stop{false};
  std::thread drain;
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
  const double seconds = args.count("--seconds") ? std::atof(args["--seconds"].c_str()) : 1.0;
  const int rounds = args.count("--rounds") ? std::atoi(args["--rounds"].c_str()) : 3;
  const int level = args.count("--log-level") ? std::atoi(args["--log-level"].c_str()) : 7;

  try {
    RegisterTarget(broker, target);
    CallLog callLog(level);
    auto statistics = std::make_shared<msl::CallStatistics>();
    auto cache = std::make_shared<msl::BrokerCache>();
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

    const auto reporting = [&] {
      msl::ProgressInterfaceClientBase client(brokerRecord, targetRecord, callLog.logger,
                                              statistics, cache);
      client.SetDeviceOperationProgress(result, caller, chain, server,
                                        ServerProgressOperation::STARTING_);
    };
    ProgressInterfaceClient raw(OpenProtocol(target, "ProgressInterface"));
    const auto rawCall = [&] {
      raw.SetDeviceOperationProgress(result, caller, chain, server,
                                     ServerProgressOperation::STARTING_);
    };

    double best[3] = {0, 0, 0};
    for (int round = 0; round < rounds; ++round) {
      best[0] = std::max(best[0], Rate(seconds, rawCall));
      SetPoolSize("5");
      best[1] = std::max(best[1], Rate(seconds, reporting));
      SetPoolSize("0");
      best[2] = std::max(best[2], Rate(seconds, reporting));
    }
    std::printf("raw_cps=%.0f pooled_cps=%.0f pool0_cps=%.0f sent=%d\n", best[0], best[1], best[2],
                statistics->GetSentCalls());
  } catch (const std::exception& error) {
    std::cerr << "outbound benchmark failed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
