/*
 * Answers Register, Unregister and GetInfo in one pattern: trim the input, refuse a bad or
 * forbidden call, run the registry operation, and turn a RegistryError into a count and a log line
 * while the caller sees an ordinary return. Warn throttles the lines a peer can provoke, one
 * throttle per reason, so a flood of one kind does not silence another. In the other direction the
 * registry calls this object about expiry, from the end of the constructor to the start of the
 * destructor. The counters are relaxed atomics, as nothing else is ordered by them.
 */
#include "broker/brokermoduleinterfacehandler.h"

#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/wire/records.h"

namespace ovra::brokermodule {

namespace {

using moduleserverlib::EscapeForLog;
using moduleserverlib::kMaxHostBytes;
using moduleserverlib::kMaxModuleNameBytes;

// White space as the global locale classifies it, at both ends.
std::string Trimmed(const std::string& text) { return boost::algorithm::trim_copy(text); }

// How a certificate is named in the log: its CN, else its first DNS name.
std::string CertificateName(const moduleserverlib::PeerIdentity& peer) {
  // The result is empty when the certificate has neither name, and the log then shows empty
  // brackets.
  if (!peer.commonName.empty()) return peer.commonName;
  return peer.dnsNames.empty() ? std::string() : peer.dnsNames.front();
}

// A record as the log shows it: NAME:HOST:PORT, escaped.
std::string Described(const ModuleConnectionInfo& record) {
  // Name and host come from callers and are escaped, so they cannot break up the log line; the
  // port is a number and needs none. For example alpha:host1:9000.
  return EscapeForLog(record.name) + ":" + EscapeForLog(record.host) + ":" +
         std::to_string(record.port);
}

}  // namespace

BrokerModuleInterfaceHandler::BrokerModuleInterfaceHandler(
    std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
    std::shared_ptr<Registry> registry, const moduleserverlib::Clock& clock)
    : BrokerModuleInterfaceHandlerBase(std::move(communicator)),
      registry(std::move(registry)),
      emptyName(clock),
      longName(clock),
      emptyHost(clock),
      longHost(clock),
      badPort(clock),
      emptyUnregisterName(clock),
      emptyLookupName(clock),
      refusedRegister(clock),
      refusedUnregister(clock),
      replaced(clock),
      failedRegister(clock),
      failedUnregister(clock),
      failedLookup(clock) {
  // The parameter of the same name was moved from above and is empty by now, so the check must go
  // through this->.
  if (!this->registry) throw std::invalid_argument("BrokerModuleInterfaceHandler needs a registry");
  // The last step, as the registry may call back from its own thread from here on and the members
  // must be complete. A throw above leaves no listener behind.
  this->registry->SetExpiryListener(this);
}

BrokerModuleInterfaceHandler::~BrokerModuleInterfaceHandler() {
  // The registry is shared and may outlive this handler, so it must drop the pointer while the
  // members still exist.
  registry->SetExpiryListener(nullptr);
}

void BrokerModuleInterfaceHandler::Expired(const ModuleConnectionInfo& record) {
  Log("Expired [" + Described(record) + "]", Severity::INFORMATION_);
}

void BrokerModuleInterfaceHandler::ExpiryPaused(size_t due, size_t held) {
  Log("Expiry paused: " + std::to_string(due) + " of " + std::to_string(held) +
          " records are due, too many at once (the broker may be cut off from their hosts);"
          " keeping them until registrations come back",
      Severity::WARNING_);
}

void BrokerModuleInterfaceHandler::ExpiryResumed(size_t due, size_t held) {
  Log("Expiry resumed: " + std::to_string(due) + " of " + std::to_string(held) +
          " records are due",
      Severity::INFORMATION_);
}

void BrokerModuleInterfaceHandler::RegistryFailed(moduleserverlib::LogThrottle& reason,
                                                  const char* operation, const std::string& name,
                                                  const RegistryError& error) {
  // Counted before the throttle is asked, so RegistryFailures() includes the failures whose line
  // is held back.
  failures.fetch_add(1, std::memory_order_relaxed);
  Warn(
      reason,
      [&] {
        return std::string("Registry failed in ") + operation + " [" + EscapeForLog(name) +
               "]: " + EscapeForLog(error.what());
      },
      Severity::ERROR_);
}

template <class Text>
void BrokerModuleInterfaceHandler::Warn(moduleserverlib::LogThrottle& reason, Text&& text,
                                        Severity::type severity) {
  // Count() returns zero when no line is due, and then text() is not run, so a suppressed warning
  // costs no string building. Otherwise its number goes into the line. The callers' lambdas
  // capture by reference, which holds because text() runs before Warn returns.
  if (const uint64_t events = reason.Count()) {
    Log(moduleserverlib::ThrottledText(text(), events), severity);
  }
}

// The three fields are checked without an early return, so that one log pass shows what is wrong
// with a call: a blank name, a blank host and port 0 give three warnings and one false. The caller
// must go on with the trimmed `info`, not with what it received.
bool BrokerModuleInterfaceHandler::CheckRegistration(ModuleConnectionInfo& info) {
  info.name = Trimmed(info.name);
  info.host = Trimmed(info.host);
  bool valid = true;
  if (info.name.empty()) {
    Warn(emptyName, [] { return "Empty module name passed to Register (call ignored)"; });
    // The lengths are taken in bytes after trimming, and a name of exactly kMaxModuleNameBytes
    // still passes.
    valid = false;
  } else if (info.name.size() > kMaxModuleNameBytes) {
    Warn(longName, [&] {
      return "Module name longer than " + std::to_string(kMaxModuleNameBytes) +
             " bytes passed to Register (call ignored): " + EscapeForLog(info.name);
    });
    valid = false;
  }
  if (info.host.empty()) {
    Warn(emptyHost, [] { return "Empty module host passed to Register (call ignored)"; });
    valid = false;
  } else if (info.host.size() > kMaxHostBytes) {
    Warn(longHost, [&] {
      return "Module host longer than " + std::to_string(kMaxHostBytes) +
             " bytes passed to Register (call ignored): " + EscapeForLog(info.host);
    });
    valid = false;
  }
  // A negative port is refused here too, under the same throttle and with the same text.
  if (info.port <= 0) {
    Warn(badPort, [] { return "Zero module port passed to Register (call ignored)"; });
    valid = false;
  }
  return valid;
}

bool BrokerModuleInterfaceHandler::MayChange(const char* operation, const std::string& name) {
  // A handler made before its module was initialised has no communicator to
  // name a caller's certificate: it serves as without TLS.
  const std::shared_ptr<moduleserverlib::ModuleCommunicator> locked = communicator.lock();
  // The locked pointer keeps the communicator alive for the length of this check. No communicator
  // and no caller certificate both end as nullopt.
  const std::optional<moduleserverlib::PeerIdentity> caller =
      locked ? locked->CurrentCaller() : std::nullopt;
  // The order matters: the first test lets calls without a certificate through and protects the
  // dereferences after it.
  if (!caller || caller->admin || caller->Names(name)) return true;
  refusedChanges.fetch_add(1, std::memory_order_relaxed);
  // Compares the text, not the pointers, so `operation` must be spelled exactly "Register" to pick
  // that throttle; another text counts as Unregister.
  const bool registering = std::string_view(operation) == "Register";
  Warn(registering ? refusedRegister : refusedUnregister, [&] {
    return "Certificate [" + EscapeForLog(CertificateName(*caller)) + "] may not " + operation +
           " [" + EscapeForLog(name) + "] (call ignored)";
  });
  return false;
}

// fetch_add returns the count before this call, so exactly one thread sees 0 and logs, even when
// several are refused at once. Later refusals show in RefusedRegistrations() alone.
void BrokerModuleInterfaceHandler::RegistryFull(const std::string& name) {
  // Only the first refusal is logged: a flood of new names would flood the log.
  if (refused.fetch_add(1, std::memory_order_relaxed) != 0) return;
  Log("Module register full (" + std::to_string(registry->MaxRecords()) +
          " records): new module names passed to Register are ignored, first [" +
          EscapeForLog(name) + "] (call ignored)",
      Severity::WARNING_);
}

void BrokerModuleInterfaceHandler::HandleRegister(const ModuleConnectionInfo& info) {
  // CheckRegistration trims in place and `info` is const, so the work is done on a copy.
  ModuleConnectionInfo record = info;
  // The check comes first so that the certificate is compared with the trimmed name, the very one
  // that is stored.
  if (!CheckRegistration(record) || !MayChange("Register", record.name)) return;
  ModuleConnectionInfo earlier;
  bool stored = false;
  try {
    // Must come before Store, which puts the new address in place of the old one. `earlier` keeps
    // its empty name when nothing was held, which the test for a replacement relies on; it serves
    // the log and does not decide whether the record is stored.
    registry->Find(record.name, earlier);
    stored = registry->Store(record);
  } catch (const RegistryError& error) {
    RegistryFailed(failedRegister, "Register", record.name, error);
    return;
  }
  if (!stored) {
    RegistryFull(record.name);
    return;
  }
  // Another address taking a held name is worth seeing: a second host that
  // was started under a name already in use.
  if (!earlier.name.empty() && (earlier.host != record.host || earlier.port != record.port)) {
    // A module that repeats its own registration stays out of this: alpha:host1:9000 sent twice
    // logs nothing here, while alpha:host1:9001 after it does.
    Warn(replaced,
         [&] { return "Replaced [" + Described(earlier) + "] by [" + Described(record) + "]"; });
  }
  Log("Registered [" + Described(record) + "]", Severity::DEBUG_);
}

void BrokerModuleInterfaceHandler::HandleUnregister(const std::string& module_name) {
  const std::string name = Trimmed(module_name);
  if (name.empty()) {
    Warn(emptyUnregisterName,
            [] { return "Empty module name passed to Unregister (call ignored)"; });
    return;
  }
  if (!MayChange("Unregister", name)) return;
  try {
    registry->Remove(name);
  } catch (const RegistryError& error) {
    RegistryFailed(failedUnregister, "Unregister", name, error);
    return;
  }
  // Logged whether or not a record was held under the name, as Remove is not asked.
  Log("Unregistered [" + EscapeForLog(module_name) + "]", Severity::DEBUG_);
}

// Find writes straight into `result`. A blank name returns before that and leaves `result` as the
// caller passed it.
void BrokerModuleInterfaceHandler::HandleGetInfo(ModuleConnectionInfo& result,
                                                 const std::string& module_name) {
  const std::string name = Trimmed(module_name);
  if (name.empty()) {
    Warn(emptyLookupName, [] { return "Empty module name passed to GetInfo (call ignored)"; });
    return;
  }
  try {
    registry->Find(name, result);
  } catch (const RegistryError& error) {
    // Find may have thrown after filling part of `result`; the reset keeps a half-read record from
    // reaching the caller.
    result = ModuleConnectionInfo();
    RegistryFailed(failedLookup, "GetInfo", name, error);
  }
}

}  // namespace ovra::brokermodule
