// ModuleHost: one run of the host program. Start loads the module library,
// binds the served port, builds the communicator, initialises the module,
// serves its handlers (writing "Listening on HOST:PORT" to standard output
// once the port accepts) and starts keeping the registration at the broker
// (and, with --watch-broker, the broker cache in step with the broker);
// with --http it first starts the HTTP endpoint (writing "HTTP listening on
// HOST:PORT") and hands it what to report once serving;
// WaitForStop blocks until SIGINT or SIGTERM and reopens the log file on each
// SIGHUP; Stop unregisters, stops serving, releases the handlers, destroys the
// module and flushes the logs, in that order, from whatever state Start
// reached, within the stop time-out even when the log output takes nothing.
// All three are called from the program's main thread, which must
// have SIGINT, SIGTERM and SIGHUP blocked before Start (so that every thread
// inherits the mask and the signals wait for WaitForStop, which takes them in
// the main thread rather than in a signal handler).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/app/commandline.h"
#include "host/server/callmetrics.h"
#include "host/app/communicatorbuilder.h"
#include "host/server/handshakefailurelog.h"
#include "host/ops/healthstate.h"
#include "host/ops/httpendpoint.h"
#include "host/ops/logsink.h"
#include "host/ops/logwritingthread.h"
#include "host/app/modulelibrary.h"
#include "host/server/moduleserver.h"
#include "host/app/registrationkeeper.h"
#include "host/server/servedstack.h"
#include "host/server/tlscallers.h"
#include "moduleserver/modulebase.h"
#include "moduleserverlib/outbound/brokerwatch.h"
#include "moduleserverlib/transport/tlssockets.h"

namespace ovra::host {

class ModuleHost {
 public:
  explicit ModuleHost(HostOptions options);
  ~ModuleHost();  // stops, as Stop()
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Throws StartupError with the line to show the user.
  void Start();

  // True after a stop signal; false when serving ended by itself.
  bool WaitForStop();

  // Once; later calls do nothing.
  void Stop() noexcept;

  // Log lines that could not be written (see LogSink).
  long LostLogLines() const;

 private:
  void StartLogging();
  void StartModule();
  void PrepareTls();
  void BindServedPort();
  void InitializeModule();
  void StartServing();
  void ReopenLog();
  void StartHttp();
  void AttachHttp();
  void Log(int severity, const std::string& text) const;

  const HostOptions options;
  client::Address listening;  // the served address, with the bound port once bound
  // The brokers in order; one at the listen address is this host itself,
  // with the bound port once bound.
  std::vector<client::Address> brokerAddresses;
  ModuleConnectionInfo own;
  std::vector<ModuleConnectionInfo> brokers;

  std::shared_ptr<LogSink> sink;
  HostLogs logs;
  std::unique_ptr<LogWritingThread> logThread;

  // With TLS: the sockets of the served port and of every outbound
  // connection, the log of failed handshakes and the served callers.
  std::shared_ptr<moduleserverlib::TlsSocketMaker> tlsSockets;
  std::shared_ptr<HandshakeFailureLog> handshakeFailures;
  std::shared_ptr<TlsCallers> tlsCallers;

  std::optional<ModuleLibrary> library;
  // Kept to the end of the process: detached watchdog workers lock it
  // through their handler's weak reference.
  std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator;
  std::unique_ptr<moduleserverlib::ModuleBase> module;
  ServedHandlers served;
  // Set with --http only.
  std::shared_ptr<HealthState> health;
  std::shared_ptr<RecentWarnings> warnings;
  std::shared_ptr<CallMetrics> callMetrics;
  std::unique_ptr<HttpEndpoint> http;
  std::unique_ptr<ModuleServer> server;
  std::unique_ptr<RegistrationKeeper> keeper;
  // Set with --watch-broker only.
  std::unique_ptr<moduleserverlib::BrokerWatch> brokerWatch;
  bool stopped = false;
};

// SIGINT, SIGTERM and SIGHUP blocked in the calling thread (and so in the threads it
// starts later); SIGPIPE ignored.
void PrepareSignals();

// The text of a caught exception as one line: line breaks and the indents
// after them become single blanks.
std::string OneLine(const std::string& text);

}  // namespace ovra::host
