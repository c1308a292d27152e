// WatchdogInterfaceHandlerBase: serves WatchdogInterface. Ping answers at
// once with a fresh RequestId and queues the confirmation, which a worker of
// the handler's WatchdogAnswerQueue later sends through HandlePing; a failed
// confirmation is reported through ReportException.
//
// The workers share only the queue, never the handler. A final class must
// call StopWorkers at the start of its destructor, while HandlePing still
// exists; the base destructor calls it again for safety. Thread safe.
#pragma once

#include <memory>

#include "WatchdogInterface.h"
#include "moduleserverlib/handlers/interfacehandler.h"
#include "moduleserverlib/handlers/watchdoganswerqueue.h"

namespace ovra::moduleserverlib {

class WatchdogInterfaceHandlerBase : public InterfaceHandler<WatchdogInterfaceIf> {
 public:
  explicit WatchdogInterfaceHandlerBase(std::shared_ptr<ModuleCommunicator> communicator,
                                        size_t maxWaitingAnswers =
                                            WatchdogAnswerQueue::kMaxWaitingAnswers);
  ~WatchdogInterfaceHandlerBase() override;

  // Not a protected call: a failure to make the id or to start a worker
  // reaches the host.
  void Ping(RequestId& result, const Caller& caller) override;

  virtual void HandlePing(const RequestId& requestId, const Caller& caller) = 0;

 protected:
  // Drops the waiting answers and waits for the running ones; no answer
  // starts afterwards. Idempotent.
  void StopWorkers();

 private:
  // One answer, on a worker thread: counts the received "Ping", runs
  // HandlePing and reports whatever escapes.
  void RunPing(const RequestId& requestId, const Caller& caller) noexcept;

  std::shared_ptr<WatchdogAnswerQueue> answers;
};

}  // namespace ovra::moduleserverlib
