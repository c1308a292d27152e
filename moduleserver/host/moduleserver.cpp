/*
 * Runs a Thrift server on its own thread and makes its start-up a synchronous result. Listen()
 * opens the socket and returns the bound address; Start() launches the serve loop and blocks on a
 * future, which the loop's thread settles with an empty string once serving begins or with the
 * text of a failure. Stop() ends the loop and joins the thread.
 */
#include "host/moduleserver.h"

#include <sys/resource.h>

#include <algorithm>
#include <future>
#include <mutex>

#include <thrift/server/TServer.h>

#include "host/guardedserversocket.h"
#include "host/startuperror.h"

namespace ovra::host {

using apache::thrift::server::TServerEventHandler;

namespace {
// Descriptors kept for everything but served connections: outbound pools,
// watchdog answers, the log file, the library's own.
constexpr int kReservedDescriptors = 256;
}  // namespace

// Tells Start() whether the serve loop reached listening or failed before.
class ModuleServer::ListenSignal : public TServerEventHandler {
 public:
  void preServe() override { Settle({}); }

  // The first call decides the result of Start(). A promise can be set only once, so a later call
  // just records a failure that came after serving began.
  void Settle(std::string failure) {
    std::lock_guard<std::mutex> guard(lock);
    if (settled) {
      if (!failure.empty()) failedLater = true;
      return;
    }
    settled = true;
    outcome.set_value(std::move(failure));
  }

  // A promise gives out its future once, so Start() can run only once per object.
  std::future<std::string> Outcome() { return outcome.get_future(); }

  bool FailedLater() {
    std::lock_guard<std::mutex> guard(lock);
    return failedLater;
  }

 private:
  std::mutex lock;  // guards settled, failedLater and the promise
  bool settled = false;
  bool failedLater = false;
  std::promise<std::string> outcome;
};

ModuleServer::ModuleServer(const Address& listen, const ServerLimits& limits)
    : listen(listen),
      maxConnections(limits.maxConnections),
      wire(moduleserverlib::MakeServedWire(ToServerWire(limits, listen.host, listen.port))),
      signal(std::make_shared<ListenSignal>()) {
  wire.socket = std::make_shared<GuardedServerSocket>(wire.socket, wire.configuration);
}

ModuleServer::~ModuleServer() { Stop(); }

Address ModuleServer::Listen() {
  try {
    wire.socket->listen();
  } catch (const std::exception& e) {
    throw StartupError("cannot serve on " + ToString(listen) + ": " + e.what());
  }
  const int bound = moduleserverlib::BoundPort(*wire.socket);
  return Address{listen.host, bound > 0 ? bound : listen.port};
}

void ModuleServer::Start(std::shared_ptr<apache::thrift::TProcessor> processor) {
  server = moduleserverlib::MakeThreadedServer(std::move(processor), wire);
  server->setConcurrentClientLimit(maxConnections);
  server->setServerEventHandler(signal);
  std::future<std::string> outcome = signal->Outcome();
  thread = std::thread([this] {
    // Used when serve() returns without an exception; unless a stop was requested, that counts as
    // a failure too.
    std::string failure = "the server stopped";
    try {
      server->serve();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!stopRequested) signal->Settle(failure);
  });
  const std::string failure = outcome.get();
  if (!failure.empty()) {
    thread.join();
    throw StartupError("cannot serve on " + ToString(listen) + ": " + failure);
  }
}

bool ModuleServer::Failed() const { return signal->FailedLater(); }

void ModuleServer::Stop() {
  if (!thread.joinable()) return;
  // Set before stop(), so that the loop's thread does not record the requested end as a failure.
  stopRequested = true;
  server->stop();
  thread.join();
}

int EffectiveConnectionCap(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read again because raising the soft limit may have failed.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  // Tested before the cast below, which would make infinity negative and the result 1.
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  // A limit of 1024 leaves 768, so 500 wanted stays 500 and 2000 becomes 768; a limit of 200 gives
  // 1. The clamp needs `wanted` to be at least 1.
  const long long room = static_cast<long long>(limit.rlim_cur) - kReservedDescriptors;
  return static_cast<int>(std::clamp<long long>(room, 1, wanted));
}

}  // namespace ovra::host
