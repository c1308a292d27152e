// InterfaceClient<Client>: what every reporting client does the same way
// around one generated call: up to `attempts` tries with the target's idle
// connections dropped in between (a later try of a named target asks the
// broker first, see BrokerThriftCall::RequireLookup), the caller's address
// rewritten for targets on a host-only network, and, once the peer has
// answered, the connection handed back, the call written to the interface
// call log and counted.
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
#include "moduleserver/shared/callstatistics.h"

namespace ovra::moduleserverlib {

// The caller's address as a target on a host-only network sees it.
inline constexpr const char* kHostOnlyCallerHost = "192.168.56.1";

template <class Client>
class InterfaceClient : public BrokerThriftCall<Client> {
 public:
  // `callLog`, `statistics` and `brokerCache` may be empty: then nothing is
  // logged, counted or cached.
  InterfaceClient(const ModuleConnection& broker, const ModuleConnection& target,
                  std::string interfaceName, std::shared_ptr<Logger> callLog,
                  std::shared_ptr<CallStatistics> statistics,
                  std::shared_ptr<BrokerCache> brokerCache);

 protected:
  // The caller as sent: for a target that was HOSTONLY_ when this client was
  // made, its host is kHostOnlyCallerHost; the port is kept.
  Caller SentCaller(const Caller& caller) const;

  // Opens the transport and runs `send` (called with the Client&) at most
  // `attempts` times; then completes the call (CloseTransport, `record`
  // (called with an InterfaceLogger&) into the call log unless it is
  // nullptr, count under the service and `name`). The last failure is
  // thrown as the TIMEOUT list (a receive time-out) or the
  // COMMUNICATION_ERROR Exception naming `operation`. A failure after the peer answered is logged, never
  // repeated: the peer has acted on the call.
  template <class Send, class Record>
  void Call(const char* operation, const char* name, const Send& send, const Record& record);

  std::shared_ptr<Logger> callLog;
  std::shared_ptr<CallStatistics> statistics;

 private:
  // True when the attempt succeeded; false when another attempt is due.
  template <class Send>
  bool Attempt(int remaining, const char* operation, const Send& send);
  template <class Record>
  void Complete(const char* operation, const char* name, const Record& record);

  Exception Failure(const std::string& detail, const char* operation, int line) const;

  const bool hostOnlyTarget;
};

template <class Client>
InterfaceClient<Client>::InterfaceClient(const ModuleConnection& broker,
                                         const ModuleConnection& target,
                                         std::string interfaceName,
                                         std::shared_ptr<Logger> callLog,
                                         std::shared_ptr<CallStatistics> statistics,
                                         std::shared_ptr<BrokerCache> brokerCache)
    : BrokerThriftCall<Client>(broker, target, std::move(interfaceName), std::move(brokerCache)),
      callLog(std::move(callLog)),
      statistics(std::move(statistics)),
      hostOnlyTarget(target.info.mode == NetworkMode::HOSTONLY_) {}

template <class Client>
Caller InterfaceClient<Client>::SentCaller(const Caller& caller) const {
  Caller sent = caller;
  if (hostOnlyTarget) sent.host = kHostOnlyCallerHost;
  return sent;
}

template <class Client>
template <class Send, class Record>
void InterfaceClient<Client>::Call(const char* operation, const char* name, const Send& send,
                                   const Record& record) {
  for (int remaining = this->attempts - 1; remaining >= 0; --remaining) {
    if (Attempt(remaining, operation, send)) {
      Complete(operation, name, record);
      return;
    }
    this->target.ClearConnections();
    this->RequireLookup();
  }
}

template <class Client>
template <class Send>
bool InterfaceClient<Client>::Attempt(int remaining, const char* operation, const Send& send) {
  try {
    this->OpenTransport();
    send(*this->client);
    return true;
  } catch (...) {
    // Whether this failure leaves another attempt due.
    if (remaining > 0 && (!this->retryOnlyStale || this->ReusedConnection())) return false;
    const ExceptionClass caught = ClassifyCurrentException();
    if (caught.timedOut) throw TimeoutErrors();
    if (caught.standard) throw Failure(DetailText(*caught.standard), operation, __LINE__);
    throw Failure("Unknown communication error", operation, __LINE__);
  }
}

template <class Client>
template <class Record>
void InterfaceClient<Client>::Complete(const char* operation, const char* name,
                                       const Record& record) {
  const auto guarded = [operation](const char* step, const auto& work) {
    try {
      work();
    } catch (...) {
      ModuleLog::Instance().Log(Severity::ERROR_, std::string(operation) +
                                                      ": the peer answered, but " + step +
                                                      " failed; the call is not sent again");
      LogCaughtException();
    }
  };
  guarded("returning the connection", [this] { this->CloseTransport(); });
  if constexpr (!std::is_null_pointer_v<Record>) {
    guarded("the call log record", [&] {
      InterfaceLogger log(this->interfaceName, callLog);
      record(log);
      log.Flush();
    });
  }
  if (statistics) guarded("counting", [&] { statistics->CountSent(this->interfaceName, name); });
}

template <class Client>
Exception InterfaceClient<Client>::Failure(const std::string& detail, const char* operation,
                                           int line) const {
  return CommunicationError(this->target, this->GetInterfaceName(), detail, operation, line);
}

}  // namespace ovra::moduleserverlib
