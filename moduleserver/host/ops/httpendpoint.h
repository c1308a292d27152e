// HttpEndpoint: the host's opt-in operator endpoints over HTTP/1.1 (an
// HttpServer with its default limits): GET /healthz, /metrics (Prometheus
// text format 0.0.4), /v1/modules[?prefix=P] (the broker's registrations as
// a JSON array, streamed in pages of 1000, with the revision they are
// consistent with in the header X-Registry-Revision),
// /v1/watch?prefix=P&after=REV&wait=SEC (a long poll for the changes after a
// revision, as JSON; without `after` the revision now, at once) and / (the
// status page). It listens from early in start-up, answering 503 "starting"
// until Attach gives it what it reports on, and "stopping" once the host
// stops. A sampler thread records the served calls per second for the
// status page. Attach, Start and Stop are called from the host's thread;
// requests run on the server's workers, long polls on its wait threads
// (asking the registrations a second at a time, so that Stop ends them
// within one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/address.h"
#include "host/server/connectionclosures.h"
#include "host/server/callmetrics.h"
#include "host/ops/callrate.h"
#include "host/server/handshakefailurelog.h"
#include "host/ops/healthstate.h"
#include "host/ops/httpmessage.h"
#include "host/ops/httpserver.h"
#include "host/ops/logsink.h"
#include "host/ops/recentwarnings.h"
#include "client/registrationsource.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "moduleserver/shared/callstatistics.h"
#include "moduleserverlib/shared/subscriberlist.h"
#include "moduleserverlib/sync/periodicthread.h"
#include "moduleserver/sync/clock.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::host {

// What the endpoints report on; fixed once attached.
struct HttpSources {
  std::string name;
  client::Address served;
  std::vector<std::string> services;
  std::shared_ptr<CallMetrics> calls;
  std::shared_ptr<moduleserverlib::CallStatistics> statistics;
  // The broker's registrations: this host's own registry or the broker's over the wire.
  std::shared_ptr<client::RegistrationSource> registrations;
  bool ownRegistry = false;  // the registry is this host's: its counters are reported
  std::function<int64_t()> openConnections;
  int connectionLimit = 0;
  std::function<uint64_t(CloseReason)> closedConnections;  // for a limit, by reason
  std::shared_ptr<moduleserverlib::DefaultWatchdogInterfaceHandler> watchdog;
  std::shared_ptr<moduleserverlib::SubscriberList> subscribers;
  std::shared_ptr<HandshakeFailureLog> handshakeFailures;  // with TLS only
};

class HttpEndpoint {
 public:
  // The sampler goes by `clock`.
  HttpEndpoint(const client::Address& listen, std::shared_ptr<HealthState> health,
               std::shared_ptr<LogSink> sink, std::shared_ptr<RecentWarnings> warnings,
               const moduleserverlib::Clock& clock = moduleserverlib::Clock::Steady());
  ~HttpEndpoint();  // stops, as Stop()
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Binds and serves; returns the bound address. Throws StartupError.
  client::Address Start();

  void Attach(HttpSources sources);

  // Ends serving (routes in progress finish) and the sampler.
  void Stop();

 private:
  std::shared_ptr<const HttpSources> Sources() const;
  HttpReply Route(const HttpRequest& request) const;
  HttpReply Health() const;
  HttpReply Metrics() const;
  HttpReply Modules(const HttpRequest& request) const;
  HttpReply Watch(const HttpRequest& request) const;
  HttpReply WaitForChanges(client::RegistrationSource& registrations, const std::string& prefix,
                           int64_t after, std::chrono::milliseconds wait) const;
  bool Stopping() const;
  HttpReply Status(const HttpRequest& request) const;
  // Records the calls served so far, once attached.
  void Sample();

  const client::Address listen;
  const std::shared_ptr<HealthState> health;
  const std::shared_ptr<LogSink> sink;
  const std::shared_ptr<RecentWarnings> warnings;
  const moduleserverlib::Clock& clock;
  CallRate rate;
  std::unique_ptr<HttpServer> server;

  mutable moduleserverlib::Mutex lock;
  std::shared_ptr<const HttpSources> sources GUARDED_BY(lock);
  bool stopping GUARDED_BY(lock) = false;
  std::unique_ptr<moduleserverlib::PeriodicThread> sampler;  // from Start until Stop
};

}  // namespace ovra::host
