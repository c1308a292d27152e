#include "moduleserverlib/handlers/watchdoginterfacehandlerbase.h"

#include "moduleserverlib/diagnostics/requestid.h"
#include "moduleserverlib/shared/callstatistics.h"
#include "moduleserverlib/wire/records.h"

namespace ovra::moduleserverlib {

WatchdogInterfaceHandlerBase::WatchdogInterfaceHandlerBase(
    std::shared_ptr<ModuleCommunicator> communicator, size_t maxWaitingAnswers)
    : InterfaceHandler(std::move(communicator), "WatchdogInterface"),
      answers(WatchdogAnswerQueue::Create(
          [this](const RequestId& requestId, const Caller& caller) {
            RunPing(requestId, caller);
          },
          maxWaitingAnswers)) {}

WatchdogInterfaceHandlerBase::~WatchdogInterfaceHandlerBase() { StopWorkers(); }

void WatchdogInterfaceHandlerBase::StopWorkers() { answers->Stop(); }

void WatchdogInterfaceHandlerBase::Ping(RequestId& result, const Caller& caller) {
  result = MakeRequestId(NewRequestId());
  answers->Enqueue(result, caller);
}

void WatchdogInterfaceHandlerBase::RunPing(const RequestId& requestId,
                                           const Caller& caller) noexcept {
  try {
    LockCommunicator()->GetCallStatistics()->CountReceived("Ping", caller);
    HandlePing(requestId, caller);
  } catch (...) {
    // The generated argument record has no copy constructor, so the info
    // gets it behind a shared pointer.
    auto args = std::make_shared<WatchdogInterface_Ping_args>();
    args->caller = caller;
    const std::any arguments = std::shared_ptr<const WatchdogInterface_Ping_args>(std::move(args));
    ReportException(std::current_exception(), requestId, caller,
                    MakeInterfaceHandlerInfo(arguments, communicator.lock()), ChainId());
  }
}

}  // namespace ovra::moduleserverlib
