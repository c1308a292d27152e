#include "moduleserverlib/outbound/brokerwatch.h"

#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "BrokerAdminInterface.h"
#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/modulelog.h"
#include "moduleserver/outbound/brokerlist.h"
#include "moduleserver/wire/records.h"

namespace ovra::moduleserverlib {

using apache::thrift::transport::TSocket;

namespace {

constexpr const char* kAdminInterfaceName = "BrokerAdminInterface";

// Makes the sockets of `inner` and remembers the last one, so that the
// watch can hand it to Interrupt. Used by the watch thread alone.
class RememberingSockets final : public SocketMaker {
 public:
  explicit RememberingSockets(std::shared_ptr<const SocketMaker> inner)
      : inner(inner ? std::move(inner) : PlainSockets()) {}

  std::shared_ptr<TSocket> MakeClientSocket(const std::string& host, int port) const override {
    made = inner->MakeClientSocket(host, port);
    return made;
  }
  std::shared_ptr<apache::thrift::transport::TServerSocket> MakeServerSocket(
      const std::string& host, int port) const override {
    return inner->MakeServerSocket(host, port);
  }

  std::shared_ptr<TSocket> Made() const { return made; }

 private:
  const std::shared_ptr<const SocketMaker> inner;
  mutable std::shared_ptr<TSocket> made;
};

// What a broker answered instead of changes; retried like a failure.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends a round when the watch is stopped.
struct Stopped {};

void Log(int severity, const std::string& text) { ModuleLog::Instance().Log(severity, text); }

std::string Shown(const ModuleConnection& broker) { return EscapeForLog(ToString(broker)); }

}  // namespace

BrokerWatch::BrokerWatch(ModuleConnection broker, std::shared_ptr<BrokerCache> cache,
                         std::stop_token hostStop, BrokerWatchTiming timing)
    : brokerRecord(std::move(broker)),
      cache(std::move(cache)),
      timing(timing),
      retry(timing.firstRetry),
      thread([this](std::stop_token stop) { Run(std::move(stop)); }) {
  onHostStop.emplace(std::move(hostStop), [this] { thread.request_stop(); });
}

BrokerWatch::~BrokerWatch() { Stop(); }

void BrokerWatch::Stop() {
  thread.request_stop();
  if (thread.joinable()) thread.join();
}

void BrokerWatch::Run(std::stop_token stop) {
  const std::stop_callback interrupt(stop, [this] { Interrupt(); });
  while (!stop.stop_requested()) {
    bool connecting = !connection;
    try {
      if (!connection) Connect(stop);
      connecting = false;
      if (!Step(stop)) continue;
    } catch (const Stopped&) {
      break;
    } catch (const std::exception& failure) {
      if (stop.stop_requested()) break;
      Failed(EscapeForLog(failure.what(), kLoggedMessageBytes), connecting);
    }
    if (!Pause(retry, stop)) break;
    retry = std::min(retry * 2, timing.maxRetry);
  }
  Disconnect();
}

bool BrokerWatch::Step(const std::stop_token& stop) {
  if (!revision) Begin();
  BrokerAdminInterfaceClient broker(connection);
  WatchAnswer answer;
  const auto asked = std::chrono::steady_clock::now();
  broker.Watch(answer, "", *revision, static_cast<int32_t>(timing.wait.count()));
  if (stop.stop_requested()) throw Stopped();
  if (!answer.problem.empty()) throw Refused("refused: " + BoundedText(answer.problem));
  if (failingSince) {
    Log(Severity::INFORMATION_, "Broker watch at " + Shown(watched) + " answers again");
    failingSince.reset();
  }
  // Nothing long before the wait was over: the broker is stopping (or does
  // not wait), so asking again at once would only spin.
  if (answer.changes.empty() && !answer.reset &&
      std::chrono::steady_clock::now() - asked < timing.wait / 2) {
    return true;
  }
  retry = timing.firstRetry;
  if (answer.reset) {
    Log(Severity::INFORMATION_, "Broker watch at " + Shown(watched) +
                                    ": the broker no longer has the changes after revision " +
                                    std::to_string(*revision) + "; starting again");
    revision.reset();
    return false;
  }
  Apply(answer);
  return false;
}

void BrokerWatch::Connect(const std::stop_token& stop) {
  const std::shared_ptr<BrokerList> list = brokerRecord.brokerList;
  const ModuleConnection inUse = list ? list->InUse() : brokerRecord;
  if (inUse.pool != watched.pool) {
    watched = inUse;
    watched.interfaceName = kAdminInterfaceName;
    revision.reset();
  }
  ClientWire wire = watched.Wire(kAdminInterfaceName);
  // The reply comes when the wait is over: the receive time-out counts from then.
  if (wire.receiveTimeoutMs > 0) {
    wire.receiveTimeoutMs = static_cast<int>(std::min<int64_t>(
        int64_t{wire.receiveTimeoutMs} + timing.wait.count(), std::numeric_limits<int>::max()));
  }
  const auto sockets = std::make_shared<RememberingSockets>(wire.sockets);
  wire.sockets = sockets;
  ProtocolPtr opened = MakeClientProtocol(wire);
  EnsureOpen(opened);
  Lock<Mutex> guard(lock);
  if (stop.stop_requested()) {
    opened->getTransport()->close();
    throw Stopped();
  }
  waitingOn = sockets->Made();
  connection = std::move(opened);
}

void BrokerWatch::Begin() {
  BrokerAdminInterfaceClient broker(connection);
  RegistrationPage page;
  broker.List(page, "", "", 1);
  if (!page.problem.empty()) throw Refused("cannot list: " + BoundedText(page.problem));
  revision = page.revision;
  cache->DropNamed();
  Log(Severity::INFORMATION_, "Broker watch at " + Shown(watched) + " from revision " +
                                  std::to_string(*revision));
}

void BrokerWatch::Apply(const WatchAnswer& answer) {
  for (const RegistryChange& change : answer.changes) {
    if (change.removed) {
      cache->Drop(change.name);
    } else {
      cache->Follow(change.record);
    }
  }
  revision = answer.revision;
}

void BrokerWatch::Disconnect() {
  if (!connection) return;
  {
    Lock<Mutex> guard(lock);
    waitingOn.reset();
  }
  try {
    connection->getTransport()->close();
  } catch (const std::exception&) {
    // Closing a broken connection has nothing left to tell.
  }
  connection.reset();
}

void BrokerWatch::Failed(const std::string& what, bool connecting) {
  Disconnect();
  const auto now = std::chrono::steady_clock::now();
  if (!failingSince) {
    failingSince = now;
    Log(Severity::WARNING_,
        "Broker watch at " + Shown(watched) + " failed: " + what + "; trying again");
  } else if (revision && now - *failingSince >= timing.forgetAfter) {
    revision.reset();
  }
  // A broker that takes no connection is given up as a lookup gives it up.
  if (connecting && brokerRecord.brokerList) brokerRecord.brokerList->MoveOn(watched);
}

bool BrokerWatch::Pause(std::chrono::milliseconds pause, const std::stop_token& stop) {
  const Clock& clock = Clock::Steady();
  return clock.SleepUntil(clock.Now() + pause, stop);
}

void BrokerWatch::Interrupt() {
  Lock<Mutex> guard(lock);
  if (waitingOn) ::shutdown(waitingOn->getSocketFD(), SHUT_RDWR);
}

}  // namespace ovra::moduleserverlib
