#include "moduleserverlib/handlers/watchdoginterfacehandlerbase.h"

#include <optional>

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/requestid.h"
#include "moduleserverlib/handlers/watchdogaddress.h"
#include "moduleserver/shared/callstatistics.h"
#include "moduleserver/wire/records.h"

namespace ovra::moduleserverlib {

namespace {

constexpr int32_t kMaxPort = 65535;

// The host as a refusal line may name it: escaped, and capped so that a
// huge host costs the log a few hundred bytes.
std::string LoggedAddress(const Caller& caller) {
  return EscapeForLog(caller.host) + ":" + std::to_string(caller.port);
}

// The failure of an answer that waited longer than `maxWait` for a worker.
Exception NotSent(std::chrono::steady_clock::duration maxWait) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(maxWait);
  return Exception(ServerErrorCodes::TIMEOUT, "Reason",
                   "watchdog answer not sent: it waited longer than " +
                       std::to_string(milliseconds.count()) + " ms for a worker",
                   Severity::ERROR_);
}

}  // namespace

WatchdogInterfaceHandlerBase::WatchdogInterfaceHandlerBase(
    std::shared_ptr<ModuleCommunicator> communicator, WatchdogLimits limits)
    : InterfaceHandler(std::move(communicator), "WatchdogInterface"),
      maxAnswerWait(limits.maxAnswerWait),
      rateLimit(limits.rates, *limits.clock),
      failures(limits.maxFailureAddresses, *limits.clock),
      badCallerLog("Watchdog ping refused (caller address not answerable)", *limits.clock),
      rateLimitLog("Watchdog answer refused (rate limit)", *limits.clock),
      queueFullLog("Watchdog answer dropped (queue full)", *limits.clock),
      stoppedLog("Watchdog answer refused (stopped)", *limits.clock),
      answers(WatchdogAnswerQueue::Create(
          [this](const RequestId& requestId, const Caller& caller, bool expired) {
            RunPing(requestId, caller, expired);
          },
          {limits.maxWaitingAnswers, limits.maxAnswerWait, limits.clock})) {}

WatchdogInterfaceHandlerBase::~WatchdogInterfaceHandlerBase() { StopWorkers(); }

void WatchdogInterfaceHandlerBase::StopWorkers() { answers->Stop(); }

void WatchdogInterfaceHandlerBase::Ping(RequestId& result, const Caller& caller) {
  CheckCaller(caller);
  const std::string address = AnswerAddress(caller.host);
  if (!rateLimit.Admit(address)) Refuse(rateLimitLog, "rate limit", LoggedAddress(caller));
  RequestId id = MakeRequestId(NewRequestId());
  switch (answers->Enqueue(id, caller, address)) {
    case WatchdogAnswerQueue::Outcome::kQueued:
      break;
    case WatchdogAnswerQueue::Outcome::kFull:
      Refuse(queueFullLog, "answer queue full");
    case WatchdogAnswerQueue::Outcome::kStopped:
      Refuse(stoppedLog, "stopped");
  }
  result = std::move(id);
}

// Each count is read under its own log's lock, so the four are not one common snapshot.
WatchdogRefusals WatchdogInterfaceHandlerBase::GetRefusals() const {
  return {badCallerLog.GetRefused(), rateLimitLog.GetRefused(), queueFullLog.GetRefused(),
          stoppedLog.GetRefused()};
}

void WatchdogInterfaceHandlerBase::CheckCaller(const Caller& caller) {
  // Checked ahead of the rate limit, so an oversized host never becomes a key in the limiter's
  // table.
  if (caller.host.empty() || caller.host.size() > kMaxHostBytes) {
    badCallerLog.Refuse(LoggedAddress(caller));
    throw Exception(ServerErrorCodes::INVALID_PARAMETER, "Caller",
                    "host empty or longer than " + std::to_string(kMaxHostBytes) + " bytes",
                    Severity::ERROR_);
  }
  if (caller.port <= 0 || caller.port > kMaxPort) {
    badCallerLog.Refuse(LoggedAddress(caller));
    throw Exception(ServerErrorCodes::INVALID_PARAMETER, "Caller", "port outside 1..65535",
                    Severity::ERROR_);
  }
}

void WatchdogInterfaceHandlerBase::Refuse(WatchdogRefusalLog& log, const std::string& reason,
                                          const std::string& detail) {
  log.Refuse(detail);
  throw Exception(ServerErrorCodes::COMMAND_BLOCKED, "Reason",
                  "watchdog answer refused: " + reason, Severity::WARNING_);
}

void WatchdogInterfaceHandlerBase::RunPing(const RequestId& requestId, const Caller& caller,
                                           bool expired) noexcept {
  try {
    LockCommunicator()->GetCallStatistics()->CountReceived("Ping", caller);
    if (expired) throw NotSent(maxAnswerWait);
    HandlePing(requestId, caller);
  } catch (...) {
    Report(std::current_exception(), requestId, caller);
  }
}

void WatchdogInterfaceHandlerBase::Report(std::exception_ptr failure, const RequestId& requestId,
                                          const Caller& caller) noexcept {
  try {
    std::optional<MutedReportFailures> muted;
    if (!failures.Fail(AnswerAddress(caller.host))) muted.emplace();
    // The generated argument record has no copy constructor, so the info
    // gets it behind a shared pointer.
    auto args = std::make_shared<WatchdogInterface_Ping_args>();
    args->caller = caller;
    const std::any arguments = std::shared_ptr<const WatchdogInterface_Ping_args>(std::move(args));
    ReportException(failure, requestId, caller,
                    MakeInterfaceHandlerInfo(arguments, communicator.lock()), ChainId());
  } catch (...) {
    PrintUnexpectedFailure("ovra::moduleserverlib::WatchdogInterfaceHandlerBase::RunPing");
  }
}

}  // namespace ovra::moduleserverlib
