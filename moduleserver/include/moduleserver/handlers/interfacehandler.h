// InterfaceHandler<If>: the base of every service handler. It carries the
// service name and a weak link to the module's communicator, logs through the
// module's Logger, and runs service work as protected calls that describe and
// swallow every exception, so the remote caller always gets an ordinary reply.
// Failures of asynchronous work, which no caller waits for, are reported with
// ReportException to "RuntimeModule" and to the calling module.
// Thread safe: nothing changes after construction; the weak link is locked
// anew by each use, and each report makes its own clients.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include <thrift/Thrift.h>

#include "moduleserver/diagnostics/caughtexception.h"
#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/exceptionclass.h"
#include "moduleserver/handlers/interfacehandlerinfo.h"
#include "moduleserver/handlers/reportfailure.h"
#include "moduleserver/modulecommunicator.h"
#include "moduleserver/outbound/communicationerror.h"
#include "moduleserver/outbound/errorinterfaceclientbase.h"
#include "moduleserver/outbound/progressinterfaceclientbase.h"
#include "moduleserver/outbound/runtimeerrorinterfaceclientbase.h"

namespace ovra::moduleserverlib {

// Thrown where a handler's communicator no longer exists, in the same form as
// a missing shared object so the usual catch paths handle it.
[[noreturn]] void ThrowNoCommunicator(const std::string& interfaceName);

template <class If>
class InterfaceHandler : public virtual If {
 public:
  InterfaceHandler(std::shared_ptr<ModuleCommunicator> communicator, std::string interfaceName)
      : interfaceName(std::move(interfaceName)), communicator(communicator) {}
  ~InterfaceHandler() override = default;

  const std::string& GetInterfaceName() const { return interfaceName; }

  // Writes to the module's Logger directly: no thread part, no console echo.
  virtual void Log(const std::string& text, int level) {
    LockCommunicator()->GetLogger()->Log(level, text);
  }

  // Reports a failure: a runtime error and a progress reset to
  // "RuntimeModule" (as `info` asks), then the errors to the caller's
  // ErrorInterface. A failed report is logged as a failure record and the
  // next one still runs. Never throws. The other forms report a foreign
  // failure as SERVER_UNKNOWN_ERROR with a "Message" naming it; the
  // exception_ptr form reports whatever it holds in the form for its type.
  void ReportException(const Exception& exception, const RequestId& requestId,
                       const Caller& caller, const InterfaceHandlerInfo& info,
                       ChainId chainId) noexcept;
  void ReportException(const apache::thrift::TException& exception, const RequestId& requestId,
                       const Caller& caller, const InterfaceHandlerInfo& info,
                       ChainId chainId) noexcept;
  void ReportException(const std::exception& exception, const RequestId& requestId,
                       const Caller& caller, const InterfaceHandlerInfo& info,
                       ChainId chainId) noexcept;
  void ReportException(std::exception_ptr exception, const RequestId& requestId,
                       const Caller& caller, const InterfaceHandlerInfo& info,
                       ChainId chainId) noexcept;

  // The three reports. Each throws only when the communicator or one of its
  // objects is missing; a failure of the call itself is logged.
  void ReportRuntimeError(const Exception& exception, const RequestId& requestId,
                          const Caller& caller, const InterfaceHandlerInfo& info,
                          const ChainId& chainId, const ModuleConnection& connection);
  void ResetProgress(const Exception& exception, const RequestId& requestId,
                     const Caller& caller, const InterfaceHandlerInfo& info,
                     const ChainId& chainId, const ModuleConnection& connection);
  void ReportErrorToCaller(const Exception& exception, const RequestId& requestId,
                           const Caller& caller, const ChainId& chainId,
                           const ModuleConnection& connection);

 protected:
  // The communicator; throws when it no longer exists.
  std::shared_ptr<ModuleCommunicator> LockCommunicator() const {
    std::shared_ptr<ModuleCommunicator> locked = communicator.lock();
    if (!locked) ThrowNoCommunicator(interfaceName);
    return locked;
  }

  // Runs `work`; whatever escapes is described in the module log at ERROR_.
  template <typename Work>
  void ProtectedCall(Work&& work) noexcept {
    try {
      std::forward<Work>(work)();
    } catch (...) {
      LogCaughtException();
    }
  }

  std::string interfaceName;
  std::weak_ptr<ModuleCommunicator> communicator;

 private:
  // "ovra::moduleserverlib::InterfaceHandler<class If>::" + operation.
  static std::string OperationName(const char* operation) {
    return OperationText("InterfaceHandler", typeid(If), operation);
  }

  // Reports a foreign failure as UnknownError(kind + text), as ReportException
  // does. Never throws.
  void ReportUnknown(const char* kind, const char* text, const RequestId& requestId,
                     const Caller& caller, const InterfaceHandlerInfo& info,
                     ChainId chainId) noexcept;

  // A reporting client for `target`, with the communicator's broker record,
  // call log, statistics and broker cache.
  template <class Client>
  Client MakeReportClient(const ModuleConnection& target) const {
    std::shared_ptr<ModuleCommunicator> locked = LockCommunicator();
    std::shared_ptr<BrokerCache> cache = locked->GetBrokerCache();
    std::shared_ptr<CallStatistics> statistics = locked->GetCallStatistics();
    std::shared_ptr<Logger> callLog = locked->GetInterfaceCallLog();
    return Client(locked->GetBrokerConnection(), target, callLog, statistics, cache);
  }
};

template <class If>
void InterfaceHandler<If>::ReportException(const Exception& exception,
                                           const RequestId& requestId, const Caller& caller,
                                           const InterfaceHandlerInfo& info,
                                           ChainId chainId) noexcept {
  try {
    ModuleConnectionInfo runtimeInfo;
    runtimeInfo.name = "RuntimeModule";
    runtimeInfo.mode = NetworkMode::NORMAL_;
    const ModuleConnection runtimeModule(runtimeInfo);
    ReportRuntimeError(exception, requestId, caller, info, chainId, runtimeModule);
    ResetProgress(exception, requestId, caller, info, chainId, runtimeModule);

    ModuleConnectionInfo callerInfo;
    callerInfo.host = caller.host;
    callerInfo.port = caller.port;
    callerInfo.mode = NetworkMode::NORMAL_;
    ReportErrorToCaller(exception, requestId, caller, chainId, ModuleConnection(callerInfo));
  } catch (...) {
    PrintUnexpectedFailure(OperationName("ReportException"));
  }
}

template <class If>
void InterfaceHandler<If>::ReportException(const apache::thrift::TException& exception,
                                           const RequestId& requestId, const Caller& caller,
                                           const InterfaceHandlerInfo& info,
                                           ChainId chainId) noexcept {
  ReportUnknown("thrift exception: ", exception.what(), requestId, caller, info,
                std::move(chainId));
}

template <class If>
void InterfaceHandler<If>::ReportException(const std::exception& exception,
                                           const RequestId& requestId, const Caller& caller,
                                           const InterfaceHandlerInfo& info,
                                           ChainId chainId) noexcept {
  ReportUnknown("standard exception: ", exception.what(), requestId, caller, info,
                std::move(chainId));
}

template <class If>
void InterfaceHandler<If>::ReportException(std::exception_ptr exception,
                                           const RequestId& requestId, const Caller& caller,
                                           const InterfaceHandlerInfo& info,
                                           ChainId chainId) noexcept {
  try {
    std::rethrow_exception(exception);
  } catch (...) {
    const ExceptionClass caught = ClassifyCurrentException();
    switch (caught.kind) {
      case ExceptionKind::kFramework:
        return ReportException(*caught.framework, requestId, caller, info, std::move(chainId));
      case ExceptionKind::kThrift:
        return ReportException(*caught.thrift, requestId, caller, info, std::move(chainId));
      case ExceptionKind::kStandard:
        return ReportException(*caught.standard, requestId, caller, info, std::move(chainId));
      case ExceptionKind::kErrorList:
      case ExceptionKind::kOther:
        break;
    }
    ReportUnknown("exception: ", "no information available", requestId, caller, info,
                  std::move(chainId));
  }
}

template <class If>
void InterfaceHandler<If>::ReportUnknown(const char* kind, const char* text,
                                         const RequestId& requestId, const Caller& caller,
                                         const InterfaceHandlerInfo& info,
                                         ChainId chainId) noexcept {
  try {
    ReportException(UnknownError(std::string(kind) + text), requestId, caller, info,
                    std::move(chainId));
  } catch (...) {
    PrintUnexpectedFailure(OperationName("ReportException"));
  }
}

template <class If>
void InterfaceHandler<If>::ReportRuntimeError(const Exception& exception,
                                              const RequestId& requestId, const Caller& caller,
                                              const InterfaceHandlerInfo& info,
                                              const ChainId& chainId,
                                              const ModuleConnection& connection) {
  auto client = MakeReportClient<RuntimeErrorInterfaceClientBase>(connection);
  try {
    RequestId result;
    const ErrorList& errors = exception.GetErrors();
    if (info.dashboard) {
      client.SetDashboardError(result, caller, chainId,
                               info.ProjectUsable() ? info.project.id : std::string(), errors);
    } else if (info.ConcernsProject() && info.ProjectUsable()) {
      client.SetProjectError(result, caller, chainId, info.project, errors);
    } else if (info.ConcernsDevice() && info.ServerUsable()) {
      client.SetDeviceError(result, caller, chainId, info.server, errors);
    }
  } catch (...) {
    LogReportFailure(OperationName("ReportRuntimeError"), exception, requestId, caller, chainId,
                     connection);
  }
}

template <class If>
void InterfaceHandler<If>::ResetProgress(const Exception& exception, const RequestId& requestId,
                                         const Caller& caller, const InterfaceHandlerInfo& info,
                                         const ChainId& chainId,
                                         const ModuleConnection& connection) {
  auto client = MakeReportClient<ProgressInterfaceClientBase>(connection);
  try {
    RequestId result;
    if (info.ConcernsProject() && info.ProjectUsable()) {
      client.SetProjectOperationProgress(result, caller, chainId, info.project,
                                         ProjectProgressOperation::IDLE_);
    } else if (info.ConcernsDevice() && info.ServerUsable()) {
      client.SetDeviceOperationProgress(result, caller, chainId, info.server,
                                        ServerProgressOperation::IDLE_);
    }
  } catch (...) {
    LogReportFailure(OperationName("ResetProgress"), exception, requestId, caller, chainId,
                     connection);
  }
}

template <class If>
void InterfaceHandler<If>::ReportErrorToCaller(const Exception& exception,
                                               const RequestId& requestId, const Caller& caller,
                                               const ChainId& chainId,
                                               const ModuleConnection& connection) {
  auto client = MakeReportClient<ErrorInterfaceClientBase>(connection);
  client.ConnectOnce();  // the caller named this address; one connect per report
  try {
    client.Error(requestId, chainId, exception.GetErrors());
  } catch (...) {
    LogReportFailure(OperationName("ReportErrorToCaller"), exception, requestId, caller, chainId,
                     connection);
  }
}

}  // namespace ovra::moduleserverlib
