// CallPolicy<Client>: how a reporting client makes each call, held by value
// in the client: the call's route (a BrokerThriftCall: the target found
// through the cache or the broker, its pooled connection and the generated
// Client made on it), up to two attempts with the target's idle connections
// dropped in between (a later attempt of a named target asks the broker
// first, see BrokerThriftCall::RequireLookup), the caller's address rewritten
// for targets on a host-only network, and, once the peer has answered, the
// connection handed back, the call written to the interface call log and
// counted under its service and method.
// Made for one report and used by one thread; the call log, the statistics,
// the cache and the pools it shares guard themselves.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "moduleserver/diagnostics/caughtexception.h"
#include "moduleserver/diagnostics/exceptionclass.h"
#include "moduleserver/diagnostics/interfacelogger.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/diagnostics/modulelog.h"
#include "moduleserver/outbound/brokerthriftcall.h"
#include "moduleserver/outbound/callrecord.h"
#include "moduleserver/shared/callstatistics.h"

namespace ovra::moduleserverlib {

// The caller's address as a target on a host-only network sees it.
inline constexpr const char* kHostOnlyCallerHost = "192.168.56.1";

// What a call is logged and counted under, and what its failures name:
// `reporter`::`method` (the reporting client's qualified class).
struct CallName {
  const char* service;
  const char* reporter;
  const char* method;

  std::string Operation() const { return std::string(reporter) + "::" + method; }
};

template <class Client>
class CallPolicy {
 public:
  // `service` and `reporter` (see CallName) must outlive the policy (string
  // literals do). `callLog`, `statistics` and `brokerCache` may be empty:
  // then nothing is logged, counted or cached.
  CallPolicy(const ModuleConnection& broker, const ModuleConnection& target, const char* service,
             const char* reporter, std::shared_ptr<Logger> callLog,
             std::shared_ptr<CallStatistics> statistics,
             std::shared_ptr<BrokerCache> brokerCache);

  // The caller as sent: for a target that was HOSTONLY_ when this policy was
  // made, its host is kHostOnlyCallerHost; the port is kept.
  Caller SentCaller(const Caller& caller) const;

  // Calls `method` (a member of Client, named `name`) with `args`, as Call
  // does; the call log record follows from the arguments (callrecord.h).
  template <class Method, class... Args>
  void Send(const char* name, Method method, Args&&... args);

  // Opens the transport and runs `send` (called with the Client&) at most
  // kAttempts times; then completes the call (CloseTransport, `record`
  // (called with an InterfaceLogger&) into the call log unless it is
  // nullptr, count under the service and `name`). The last failure is
  // thrown as the TIMEOUT list (a receive time-out) or the
  // COMMUNICATION_ERROR Exception naming the operation. A failure after the
  // peer answered is logged, never repeated: the peer has acted on the call.
  template <class SendCall, class Record>
  void Call(const char* name, const SendCall& send, const Record& record);

  // From now on a call connects once: a second attempt is made only when the
  // first ran on a pooled connection that had gone stale. For reports to an
  // address the calling party chose, where a new connection fails as the
  // one before it did.
  void ConnectOnce() { retryOnlyStale = true; }

 private:
  // True when the attempt succeeded; false when another attempt is due.
  template <class SendCall>
  bool Attempt(int remaining, const CallName& name, const SendCall& send);
  template <class Record>
  void Complete(const CallName& name, const Record& record);

  Exception Failure(const std::string& detail, const CallName& name, int line) const;

  BrokerThriftCall<Client> route;
  const char* const service;
  const char* const reporter;
  const std::shared_ptr<Logger> callLog;
  const std::shared_ptr<CallStatistics> statistics;
  const bool hostOnlyTarget;
  static constexpr int kAttempts = 2;
  // When set, an attempt after the first is made only when the one before
  // ran on a reused connection: a new connection to the same address fails
  // like the one before it, so only a stale connection is worth another try.
  bool retryOnlyStale = false;
};

template <class Client>
CallPolicy<Client>::CallPolicy(const ModuleConnection& broker, const ModuleConnection& target,
                               const char* service, const char* reporter,
                               std::shared_ptr<Logger> callLog,
                               std::shared_ptr<CallStatistics> statistics,
                               std::shared_ptr<BrokerCache> brokerCache)
    : route(broker, target, service, std::move(brokerCache)),
      service(service),
      reporter(reporter),
      callLog(std::move(callLog)),
      statistics(std::move(statistics)),
      hostOnlyTarget(target.info.mode == NetworkMode::HOSTONLY_) {}

template <class Client>
Caller CallPolicy<Client>::SentCaller(const Caller& caller) const {
  Caller sent = caller;
  if (hostOnlyTarget) sent.host = kHostOnlyCallerHost;
  return sent;
}

template <class Client>
template <class Method, class... Args>
void CallPolicy<Client>::Send(const char* name, Method method, Args&&... args) {
  Call(
      name, [&](Client& client) { (client.*method)(args...); },
      [&](InterfaceLogger& log) { RecordCall(log, name, args...); });
}

template <class Client>
template <class SendCall, class Record>
void CallPolicy<Client>::Call(const char* name, const SendCall& send, const Record& record) {
  const CallName call{service, reporter, name};
  for (int remaining = kAttempts - 1; remaining >= 0; --remaining) {
    if (Attempt(remaining, call, send)) {
      Complete(call, record);
      return;
    }
    route.GetTarget().ClearConnections();
    route.RequireLookup();
  }
}

template <class Client>
template <class SendCall>
bool CallPolicy<Client>::Attempt(int remaining, const CallName& name, const SendCall& send) {
  try {
    route.OpenTransport();
    send(*route.GetClient());
    return true;
  } catch (...) {
    // Whether this failure leaves another attempt due.
    if (remaining > 0 && (!retryOnlyStale || route.ReusedConnection())) return false;
    const ExceptionClass caught = ClassifyCurrentException();
    if (caught.timedOut) throw TimeoutErrors();
    if (caught.standard) throw Failure(DetailText(*caught.standard), name, __LINE__);
    throw Failure("Unknown communication error", name, __LINE__);
  }
}

template <class Client>
template <class Record>
void CallPolicy<Client>::Complete(const CallName& name, const Record& record) {
  const auto guarded = [&name](const char* step, const auto& work) {
    try {
      work();
    } catch (...) {
      ModuleLog::Instance().Log(Severity::ERROR_, name.Operation() + ": the peer answered, but " +
                                                      step + " failed; the call is not sent again");
      LogCaughtException();
    }
  };
  guarded("returning the connection", [this] { route.CloseTransport(); });
  if constexpr (!std::is_null_pointer_v<Record>) {
    if (callLog) {
      guarded("the call log record", [&] {
        InterfaceLogger log(name.service, callLog);
        record(log);
        log.Flush();
      });
    }
  }
  if (statistics) guarded("counting", [&] { statistics->CountSent(name.service, name.method); });
}

template <class Client>
Exception CallPolicy<Client>::Failure(const std::string& detail, const CallName& name,
                                      int line) const {
  return CommunicationError(route.GetTarget(), route.GetInterfaceName(), detail, name.Operation(),
                            line);
}

}  // namespace ovra::moduleserverlib
