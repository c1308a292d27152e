#include "host/app/modulehost.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/app/moduleoptiontable.h"
#include "host/server/startuperror.h"
#include "host/server/thriftoutput.h"
#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/modulelog.h"
#include "moduleserver/moduleoptions.h"
#include "moduleserver/outbound/connectionpool.h"
#include "moduleserverlib/transport/clientsockets.h"

namespace ovra::host {

using namespace ovra::moduleserverlib;

namespace {

bool IsWildcard(const std::string& host) {
  return host == "0.0.0.0" || host == "::" || host == "*";
}

std::string AdvertisedHost(const HostOptions& options) {
  if (!options.advertise.empty()) return options.advertise;
  if (!IsWildcard(options.listen.host)) return options.listen.host;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "127.0.0.1";
  return name;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// "HOST:PORT[,HOST:PORT...]", as --broker takes it.
std::string Listed(const std::vector<client::Address>& addresses) {
  std::string text;
  for (const client::Address& address : addresses)
    text += (text.empty() ? "" : ",") + ToString(address);
  return text;
}

// Journal lines when asked for, or when the log goes to standard output and
// that is the journal's stream, as the service manager names it.
LineFormat LogFormat(const HostOptions& options) {
  if (!options.logFormat.empty()) {
    return options.logFormat == "journal" ? LineFormat::kJournal : LineFormat::kPlain;
  }
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat output {};
  if (!options.logFile.empty() || !stream || fstat(STDOUT_FILENO, &output) != 0) {
    return LineFormat::kPlain;
  }
  const std::string own = std::to_string(output.st_dev) + ":" + std::to_string(output.st_ino);
  return own == stream ? LineFormat::kJournal : LineFormat::kPlain;
}

// The signals the main thread takes in WaitForStop: the stop signals and
// SIGHUP, which reopens the log file.
sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

ModuleHost::ModuleHost(HostOptions options)
    : options(std::move(options)),
      listening(this->options.listen),
      brokerAddresses(this->options.brokers) {
  // The record built here is what ModuleConnection keeps: name and host trimmed.
  ModuleConnectionInfo given;
  given.name = this->options.name;
  given.host = AdvertisedHost(this->options);
  given.port = this->options.listen.port;
  own = ModuleConnection(given).info;
  for (const client::Address& address : brokerAddresses) {
    ModuleConnectionInfo broker;
    // A host that is its own broker knows the broker's name.
    broker.name = address == this->options.listen ? own.name : "BrokerModule";
    broker.host = address.host;
    broker.port = address.port;
    brokers.push_back(broker);
  }
}

ModuleHost::~ModuleHost() { Stop(); }

void ModuleHost::Start() {
  StartLogging();
  try {
    if (options.http) StartHttp();
    StartModule();
  } catch (const std::exception& e) {
    Log(Severity::ERROR_, std::string("Start-up failed: ") + e.what());
    throw;
  }
}

void ModuleHost::StartModule() {
  const std::string path =
      options.modulePath.empty() ? DefaultModulePath() : options.modulePath;
  Log(Severity::INFORMATION_, "Starting " + own.name + " from " + path + " on " +
                                  ToString(options.listen) + ", broker " +
                                  Listed(options.brokers));
  library.emplace(path);
  module = library->CreateModule();
  PrepareTls();
  BindServedPort();
  InitializeModule();
  StartServing();
  keeper = std::make_unique<RegistrationKeeper>(brokerAddresses, own, logs.moduleLog,
                                                std::chrono::milliseconds(options.checkIntervalMs),
                                                options.renew);
  keeper->Start();
  if (options.watchBroker) {
    brokerWatch = std::make_unique<BrokerWatch>(communicator->GetBrokerConnection(),
                                                communicator->GetBrokerCache(),
                                                communicator->StopToken());
  }
  if (http) AttachHttp();
}

void ModuleHost::StartHttp() {
  health = std::make_shared<HealthState>();
  callMetrics = std::make_shared<CallMetrics>();
  http = std::make_unique<HttpEndpoint>(*options.http, health, sink, warnings);
  const client::Address bound = http->Start();
  Log(Severity::INFORMATION_, "Serving HTTP on " + ToString(bound));
  std::printf("HTTP listening on %s\n", ToString(bound).c_str());
  std::fflush(stdout);
}

// The registrations come from this host's own registry when the module is a
// broker, else from the broker over the wire.
void ModuleHost::AttachHttp() {
  HttpSources sources;
  sources.name = own.name;
  sources.served = listening;
  sources.services = served.services;
  sources.calls = callMetrics;
  sources.statistics = communicator->GetCallStatistics();
  sources.ownRegistry = served.admin != nullptr;
  sources.registrations = sources.ownRegistry ? client::LocalRegistrations(served.admin)
                                              : client::RemoteRegistrations(brokerAddresses);
  ModuleServer* moduleServer = server.get();
  sources.openConnections = [moduleServer] { return moduleServer->OpenConnections(); };
  sources.connectionLimit = server->ConnectionLimit();
  sources.closedConnections = [moduleServer](CloseReason reason) {
    return moduleServer->Closed(reason);
  };
  sources.watchdog = served.watchdog;
  sources.subscribers = communicator->GetSubscribers();
  sources.handshakeFailures = handshakeFailures;
  if (sources.ownRegistry) {
    std::shared_ptr<client::RegistrationSource> registry = sources.registrations;
    health->SetRegistryHook([registry] { return registry->Counters().problem; });
  }
  http->Attach(std::move(sources));
  health->SetPhase(HealthState::Phase::kServing);
}

void ModuleHost::StartLogging() {
  sink = std::make_shared<LogSink>(options.logFile);
  if (options.http) warnings = std::make_shared<RecentWarnings>();
  logs = MakeHostLogs(options.logLevel, warnings, LogFormat(options));
  logThread = std::make_unique<LogWritingThread>(logs.writer, sink);
  RouteThriftOutput(logs.moduleLog);
}

void ModuleHost::PrepareTls() {
  if (!options.tls.Enabled()) return;
  const TlsOptions& tls = options.tls;
  handshakeFailures = std::make_shared<HandshakeFailureLog>(logs.moduleLog);
  try {
    tlsSockets = std::make_shared<TlsSocketMaker>(
        TlsFiles{tls.certificate, tls.privateKey, tls.authority},
        [failures = handshakeFailures](const std::string& peer, HandshakeFailure kind,
                                       const std::string& reason) {
          failures->Failed(peer, kind, reason);
        });
  } catch (const std::exception& e) {
    throw StartupError(e.what());
  }
  // The host's own connections: registration, watchdog answers, the broker cache.
  SetClientSockets(tlsSockets);
  tlsCallers = std::make_shared<TlsCallers>(tls.admins);
  Log(Severity::INFORMATION_,
      "TLS with the certificate " + tls.certificate +
          (tlsSockets->MutualTls() ? ", clients' certificates signed by " + tls.authority
                                   : ", no client certificates"));
}

void ModuleHost::InitializeModule() {
  communicator = BuildCommunicator(own, brokers, logs);
  communicator->SetClientSockets(tlsSockets);
  if (tlsSockets && tlsSockets->MutualTls()) communicator->SetCallerIdentities(tlsCallers);
  for (const std::string& name : CheckModuleOptions(options.moduleOptions, KnownOptions(*module))) {
    Log(Severity::WARNING_, "Module option " + EscapeForLog(name) + " is unknown: no one reads it");
  }
  auto moduleOptions = std::make_shared<ModuleOptions>(options.moduleOptions);
  try {
    module->Initialize(communicator, moduleOptions, options.moduleArguments);
    // The host's own copy of the framework makes the watchdog answer clients
    // and owns the broker cache: give it the module's pool limit and log.
    ConnectionPool::Configure(moduleOptions);
    ModuleLog::Instance().Initialize(logs.moduleLog, false);
  } catch (const std::invalid_argument& e) {
    // A module refuses a bad option value so.
    throw ConfigurationError("initialisation failed: " + OneLine(e.what()));
  } catch (const std::out_of_range& e) {
    throw ConfigurationError("initialisation failed: " + OneLine(e.what()));
  } catch (const std::exception& e) {
    throw StartupError("initialisation failed: " + OneLine(e.what()));
  } catch (...) {
    throw StartupError("initialisation failed: unknown exception");
  }
}

// Bound before the module is initialised, so that the module, its
// registration and (when the host is its own broker) the broker record carry
// the real port when port 0 was asked for.
void ModuleHost::BindServedPort() {
  ServerLimits limits = options.limits;
  limits.maxConnections = EffectiveConnectionCap(options.limits.maxConnections);
  if (limits.maxConnections < options.limits.maxConnections) {
    Log(Severity::WARNING_, "Serving at most " + std::to_string(limits.maxConnections) +
                                " connections at once (open file limit)");
  }
  server = std::make_unique<ModuleServer>(options.listen, limits, logs.moduleLog, tlsSockets);
  listening = server->Listen();
  own.port = listening.port;
  for (size_t i = 0; i < brokers.size(); ++i) {
    if (options.brokers[i] != options.listen) continue;
    brokerAddresses[i] = listening;
    brokers[i].port = listening.port;
  }
}

void ModuleHost::StartServing() {
  served = BuildServedHandlers(*module, callMetrics);
  for (int reserved : served.unservedReserved) {
    Log(Severity::WARNING_, "Reserved handler " + std::to_string(reserved) +
                                " of the module has no service here and is not served");
  }
  if (served.services.empty()) throw StartupError("the module has no handler to serve");
  server->Start(served.processor);
  Log(Severity::INFORMATION_, "Serving " + Joined(served.services) + " on " + ToString(listening));
  // Whoever started the host reads the port from this line; it goes to
  // standard output even when the log goes to a file.
  std::printf("Listening on %s\n", ToString(listening).c_str());
  std::fflush(stdout);
}

bool ModuleHost::WaitForStop() {
  const sigset_t set = WaitedSignals();
  const timespec poll{0, 200 * 1000 * 1000};
  while (!server->Failed()) {
    const int signal = sigtimedwait(&set, nullptr, &poll);
    if (signal == SIGHUP) {
      ReopenLog();
    } else if (signal > 0) {
      Log(Severity::INFORMATION_, std::string("Stopping on ") + strsignal(signal));
      return true;
    }
  }
  Log(Severity::ERROR_, "Serving on " + ToString(listening) + " ended unexpectedly");
  return false;
}

void ModuleHost::ReopenLog() {
  if (sink->Path().empty()) return;
  try {
    sink->Reopen();
    Log(Severity::INFORMATION_, "Reopened log file " + sink->Path());
  } catch (const std::exception& e) {
    Log(Severity::ERROR_, std::string("Writing on to the old log file: ") + e.what());
  }
}

void ModuleHost::Stop() noexcept {
  if (stopped) return;
  stopped = true;
  // An output that takes nothing (an unread pipe) holds the stop no longer
  // than calls in progress may; the log gets a second at least.
  if (sink) {
    sink->GiveUpAt(
        std::chrono::steady_clock::now() +
        std::max<std::chrono::milliseconds>(std::chrono::milliseconds(options.limits.stopTimeoutMs),
                                            std::chrono::seconds(1)));
  }
  try {
    if (health) health->SetPhase(HealthState::Phase::kStopping);
    keeper.reset();
    // Calls waiting on purpose (watches) end now rather than at the time-out.
    if (communicator) communicator->RequestStop();
    brokerWatch.reset();
    if (server && !server->Stop()) {
      // Threads still inside the module's handlers: the server, the handlers
      // and the module are kept to the end of the process.
      Log(Severity::WARNING_, "Stopped serving on " + ToString(listening) +
                                  "; the module is kept for calls still in progress");
      static_cast<void>(server.release());
      static_cast<void>(module.release());
    } else if (server) {
      Log(Severity::INFORMATION_, "Stopped serving on " + ToString(listening));
    }
    // Before the handlers it reports on are released.
    http.reset();
    server.reset();
    served = {};
    module.reset();
    if (library) Log(Severity::INFORMATION_, own.name + " stopped");
  } catch (const std::exception& e) {
    Log(Severity::ERROR_, std::string("Stopping failed: ") + e.what());
  } catch (...) {
    Log(Severity::ERROR_, "Stopping failed");
  }
  if (logThread) logThread->Stop();
}

long ModuleHost::LostLogLines() const { return sink ? sink->LostLines() : 0; }

void ModuleHost::Log(int severity, const std::string& text) const {
  if (logs.moduleLog) logs.moduleLog->Log(severity, text);
}

void PrepareSignals() {
  const sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string OneLine(const std::string& text) {
  std::string line;
  bool blank = false;
  for (char c : text) {
    const bool space = c == '\n' || c == '\r' || c == ' ' || c == '\t';
    if (space) {
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  return line;
}

}  // namespace ovra::host
