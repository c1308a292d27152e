// NotificationRegistrationInterfaceHandlerBase: serves
// NotificationRegistrationInterface. Each received call is first written to
// the interface call log, then handed to the matching Handle operation, all
// as one protected call.
#pragma once

#include "NotificationRegistrationInterface.h"
#include "moduleserver/diagnostics/interfacelogger.h"
#include "moduleserver/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

class NotificationRegistrationInterfaceHandlerBase
    : public InterfaceHandler<NotificationRegistrationInterfaceIf> {
 public:
  explicit NotificationRegistrationInterfaceHandlerBase(
      std::shared_ptr<ModuleCommunicator> communicator)
      : InterfaceHandler(std::move(communicator), "NotificationRegistrationInterface") {}

  void Register(const std::string& host, int32_t port) override {
    // Logging shares the lambda with the handler, so an exception from LogReceived skips
    // HandleRegister and reaches ProtectedCall just as a handler failure does.
    ProtectedCall([&] {
      LogReceived("Register", host, port);
      HandleRegister(host, port);
    });
  }
  void Unregister(const std::string& host, int32_t port) override {
    ProtectedCall([&] {
      LogReceived("Unregister", host, port);
      HandleUnregister(host, port);
    });
  }

  // Runs with the arguments as received, once LogReceived has returned; an exception thrown here
  // leaves the lambda into ProtectedCall.
  virtual void HandleRegister(const std::string& host, int32_t port) = 0;
  virtual void HandleUnregister(const std::string& host, int32_t port) = 0;

 private:
  void LogReceived(const std::string& method, const std::string& host, int32_t port) {
    std::shared_ptr<ModuleCommunicator> locked = LockCommunicator();
    std::shared_ptr<BrokerCache> cache = locked->GetBrokerCache();
    // The logger is declared after the two pointers, so it is destroyed before them; the local
    // shared_ptr keeps the communicator alive for the whole record.
    InterfaceLogger record(interfaceName, locked->GetInterfaceCallLog(), cache);
    // The method name goes in first, the parameters follow in signature order, and the flush comes
    // before the Handle operation starts.
    record.LogIncoming(method);
    record.LogParameter("host", host);
    record.LogParameter("port", port);
    record.Flush();
  }
};

}  // namespace ovra::moduleserverlib
