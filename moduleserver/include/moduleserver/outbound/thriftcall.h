// ThriftCall<Client>: the transport work of one outbound call made through a
// generated Thrift client: takes a connection to `target` from its pool (or
// builds one), opens it, hands it to a fresh Client, and gives it back to the
// pool afterwards. Transport failures leave as the framework's two error forms:
// the bare TIMEOUT list for a time-out, the COMMUNICATION_ERROR Exception for
// everything else. Owned and used by one thread; takes no lock (the pools that
// the copied records share guard themselves).
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/exceptionclass.h"
#include "moduleserver/outbound/communicationerror.h"
#include "moduleserver/outbound/moduleconnection.h"

namespace ovra::moduleserverlib {

template <class Client>
class ThriftCall {
 public:
  // `target` remembers `interfaceName` when it has no interface name yet.
  ThriftCall(const ModuleConnection& broker, const ModuleConnection& target,
             std::string interfaceName);
  virtual ~ThriftCall() = default;

  // Gives `client` a new Client on an open connection to `target`.
  virtual void OpenTransport();

  // Hands the current client's connection back to `target`'s pool; does
  // nothing before the first OpenTransport. The connection stays open.
  virtual void CloseTransport();

  // The interface named in failure messages.
  virtual std::string GetInterfaceName() const { return interfaceName; }

  // False without trying when `target` has no address. Otherwise runs this
  // class's own OpenTransport (never an override): true when it opened; a
  // framework Exception gives false when `swallow`, else is rethrown; anything
  // else (the TIMEOUT list included) propagates.
  bool TryOpenTransport(bool swallow);

  const std::shared_ptr<Client>& GetClient() const { return client; }

  // Whether the last OpenTransport took an idle, already open connection
  // from the pool (which may have gone stale while it waited there).
  bool ReusedConnection() const { return reusedConnection; }
  const ModuleConnection& GetTarget() const { return target; }

 protected:
  // Runs `work` and converts what it throws; `operation` names the operation
  // (for example "OpenTransport") in the failure's text.
  template <class Work>
  void Convert(const char* operation, Work&& work);

  // As this class's OpenTransport, but on a new connection, never a pooled
  // one; fails in the same form.
  void OpenNewTransport();

  std::shared_ptr<Client> client;
  ModuleConnection brokerConnection;
  ModuleConnection target;
  std::string interfaceName;

 private:
  bool reusedConnection = false;
};

template <class Client>
ThriftCall<Client>::ThriftCall(const ModuleConnection& broker, const ModuleConnection& target,
                               std::string interfaceName)
    : brokerConnection(broker), target(target), interfaceName(std::move(interfaceName)) {
  if (this->target.interfaceName.empty()) this->target.interfaceName = this->interfaceName;
}

template <class Client>
void ThriftCall<Client>::OpenTransport() {
  reusedConnection = false;
  Convert("OpenTransport", [this] {
    ProtocolPtr protocol = target.GetConnection(interfaceName);
    const auto transport = protocol->getTransport();
    reusedConnection = transport->isOpen();
    client = std::make_shared<Client>(std::move(protocol));
    if (!reusedConnection) transport->open();
  });
}

template <class Client>
void ThriftCall<Client>::OpenNewTransport() {
  reusedConnection = false;
  Convert("OpenTransport", [this] {
    client = std::make_shared<Client>(target.NewConnection(interfaceName));
    EnsureOpen(client->getOutputProtocol());
  });
}

template <class Client>
void ThriftCall<Client>::CloseTransport() {
  if (!client) return;
  Convert("CloseTransport", [this] { target.ReturnConnection(client->getOutputProtocol()); });
}

template <class Client>
bool ThriftCall<Client>::TryOpenTransport(bool swallow) {
  if (!target.HasAddress()) return false;
  try {
    ThriftCall<Client>::OpenTransport();
    return true;
  } catch (const Exception&) {
    if (swallow) return false;
    throw;
  }
}

template <class Client>
template <class Work>
void ThriftCall<Client>::Convert(const char* operation, Work&& work) {
  const auto fail = [&](const std::string& detail, int line) {
    return CommunicationError(target, GetInterfaceName(), detail,
                              OperationText("ThriftCall", typeid(Client), operation), line);
  };
  try {
    std::forward<Work>(work)();
  } catch (...) {
    const ExceptionClass caught = ClassifyCurrentException();
    if (caught.timedOut) throw TimeoutErrors();
    if (caught.standard) throw fail(DetailText(*caught.standard), __LINE__);
    throw fail("Unknown communication error", __LINE__);
  }
}

}  // namespace ovra::moduleserverlib
