// WatchdogInterfaceHandlerBase: serves WatchdogInterface. Ping answers at
// once with a fresh RequestId and queues the confirmation, which a worker of
// the handler's WatchdogAnswerQueue later sends through HandlePing. Limits
// per caller address apply to the address the caller's host names
// (AnswerAddress), whatever its spelling or port. A ping
// that cannot be answered (a caller address no one can be answered at, a
// rate limit, a full or stopped queue) is refused: Ping throws the framework
// Exception, which the generated processor hands to the caller, and the
// refusal is counted and logged in throttled lines. Every failed
// confirmation is reported through ReportException; the failure records of
// those reports are summarized per caller address (WatchdogFailureSummary).
//
// The workers share only the queue, never the handler. A final class must
// call StopWorkers at the start of its destructor, while HandlePing still
// exists; the base destructor calls it again for safety. Thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

#include "WatchdogInterface.h"
#include "moduleserver/handlers/interfacehandler.h"
#include "moduleserverlib/handlers/watchdoganswerqueue.h"
#include "moduleserverlib/handlers/watchdogfailuresummary.h"
#include "moduleserverlib/handlers/watchdogratelimit.h"
#include "moduleserverlib/handlers/watchdogrefusallog.h"

namespace ovra::moduleserverlib {

struct WatchdogLimits {
  size_t maxWaitingAnswers = WatchdogAnswerQueue::kMaxWaitingAnswers;
  std::chrono::steady_clock::duration maxAnswerWait = WatchdogAnswerQueue::kMaxWait;
  WatchdogRates rates;
  size_t maxFailureAddresses = WatchdogFailureSummary::kMaxAddresses;
  const Clock* clock = &Clock::Steady();  // outlives the handler
};

// Pings refused since the handler was made, by reason.
struct WatchdogRefusals {
  uint64_t badCaller = 0;    // host longer than kMaxHostBytes or port outside 1..65535
  uint64_t rateLimited = 0;  // per address or in total
  uint64_t queueFull = 0;
  uint64_t stopped = 0;
};

class WatchdogInterfaceHandlerBase : public InterfaceHandler<WatchdogInterfaceIf> {
 public:
  explicit WatchdogInterfaceHandlerBase(std::shared_ptr<ModuleCommunicator> communicator,
                                        WatchdogLimits limits = {});
  ~WatchdogInterfaceHandlerBase() override;

  // Not a protected call: a refusal, a failure to make the id or to start a
  // worker reaches the host, and through it the caller.
  void Ping(RequestId& result, const Caller& caller) override;

  virtual void HandlePing(const RequestId& requestId, const Caller& caller) = 0;

  WatchdogRefusals GetRefusals() const;
  // Failed confirmations whose report failures were only summarized.
  uint64_t GetUnloggedFailures() const { return failures.GetUnlogged(); }

 protected:
  // Drops the waiting answers and waits for the running ones; no answer
  // starts afterwards. Idempotent.
  void StopWorkers();

 private:
  // Throws the refusal for a caller that cannot be answered.
  void CheckCaller(const Caller& caller);
  // Counts and logs a refusal, then throws its Exception.
  [[noreturn]] static void Refuse(WatchdogRefusalLog& log, const std::string& reason,
                                  const std::string& detail = std::string());

  // One answer, on a worker thread: counts the received "Ping", runs
  // HandlePing (or, for an answer that waited too long, fails it) and
  // reports whatever escapes.
  void RunPing(const RequestId& requestId, const Caller& caller, bool expired) noexcept;
  // Reports one failed answer; the summary decides whether the records of
  // failed reports are logged.
  void Report(std::exception_ptr failure, const RequestId& requestId,
              const Caller& caller) noexcept;

  const std::chrono::steady_clock::duration maxAnswerWait;
  WatchdogRateLimit rateLimit;
  WatchdogFailureSummary failures;
  WatchdogRefusalLog badCallerLog;
  WatchdogRefusalLog rateLimitLog;
  WatchdogRefusalLog queueFullLog;
  WatchdogRefusalLog stoppedLog;
  std::shared_ptr<WatchdogAnswerQueue> answers;
};

}  // namespace ovra::moduleserverlib
