/*
 * Answers the operator's HTTP requests from state that the rest of the host feeds. Route picks a
 * handler by path; the handler takes a snapshot of the attached sources under the lock and works
 * on it without the lock, so a slow broker call does not hold up Attach or Stop. Metrics are built
 * family by family through the helpers at the top, while module lists and watches leave a callback
 * in the reply that produces the body later. Such callbacks hold their own reference to the
 * sources, because Stop drops the endpoint's. The sampler thread shares the same snapshot and
 * feeds the rates that the status page shows.
 */
#include "host/ops/httpendpoint.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>

#include "host/ops/buildinfo.h"
#include "host/ops/metricstext.h"
#include "host/ops/processmetrics.h"
#include "host/ops/querytext.h"
#include "client/registrationjson.h"
#include "host/server/startuperror.h"
#include "host/ops/statuspage.h"
#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/wire/records.h"
#include "moduleserver_constants.h"

namespace ovra::host {

namespace {

// Registrations asked for in one call, and so the records in one chunk of /v1/modules: 2500
// registrations take three calls.
constexpr int32_t kModulesPage = 1000;
// The status page asks for a single page of this size and passes on whether there are more.
constexpr int32_t kStatusRegistrations = 100;
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kRevisionHeader = "X-Registry-Revision";
constexpr int64_t kDefaultWatchSeconds = 30;
constexpr int64_t kMaxWatchSeconds = 60;
// The longest one call to the registrations waits, so that a watch ends
// this soon after the endpoint stops.
constexpr std::chrono::milliseconds kWatchSlice(1000);

// The counters and the histogram come from one reading of the calls, so they agree with each other
// within a scrape. The list is walked twice because the text format wants the samples of one
// family together.
void CallFamilies(MetricsText& text, const HttpSources& sources) {
  const std::vector<CallMetrics::Reading> calls = sources.calls->Read();
  text.Family("moduleserver_calls_received_total", "counter", "Calls served, by service and method.");
  for (const CallMetrics::Reading& call : calls) {
    text.Sample("moduleserver_calls_received_total",
                {{"service", call.service}, {"method", call.method}},
                static_cast<double>(call.calls));
  }
  text.Family("moduleserver_calls_sent_total", "counter", "Calls the module sent, by service and method.");
  for (const auto& [call, count] : sources.statistics->GetSentByCall()) {
    text.Sample("moduleserver_calls_sent_total", {{"service", call.first}, {"method", call.second}},
                static_cast<double>(count));
  }
  text.Family("moduleserver_call_duration_seconds", "histogram",
              "How long served calls took, from reading the request to writing the reply.");
  for (const CallMetrics::Reading& call : calls) {
    const Labels labels{{"service", call.service}, {"method", call.method}};
    // The buckets are written as read, without adding them up here, so Read has to deliver them
    // cumulative. The entry past the last bound becomes "+Inf"; with three bounds, index 3 is that
    // one.
    for (size_t i = 0; i < call.buckets.size(); ++i) {
      // A copy, because the sum and count samples below use the same labels without "le".
      Labels bucket = labels;
      bucket.emplace_back("le", i < CallMetrics::kBucketBounds.size()
                                    ? MetricNumber(CallMetrics::kBucketBounds[i])
                                    : "+Inf");
      text.Sample("moduleserver_call_duration_seconds_bucket", bucket,
                  static_cast<double>(call.buckets[i]));
    }
    text.Sample("moduleserver_call_duration_seconds_sum", labels, call.seconds);
    text.Sample("moduleserver_call_duration_seconds_count", labels,
                static_cast<double>(call.calls));
  }
}

// The watchdog and the subscriber list are optional: without one, its family is left out
// altogether, whereas a missing closedConnections still yields its family with zeros.
void RefusalFamilies(MetricsText& text, const HttpSources& sources) {
  text.Single("moduleserver_connections_open", "gauge", "Served connections open now.",
              static_cast<double>(sources.openConnections()));
  text.Single("moduleserver_connections_limit", "gauge", "Served connections allowed at once.",
              sources.connectionLimit);
  text.Family("moduleserver_connections_closed_total", "counter",
              "Served connections the host closed for a limit or deadline, by reason.");
  // Starts at 1, so the CloseReason with value 0 is not reported. The label comes from
  // ReasonLabel; a reason added to the enum shows up here once kCloseReasons covers it.
  for (size_t i = 1; i < kCloseReasons; ++i) {
    const auto reason = static_cast<CloseReason>(i);
    text.Sample("moduleserver_connections_closed_total", {{"reason", ReasonLabel(reason)}},
                sources.closedConnections ? static_cast<double>(sources.closedConnections(reason))
                                          : 0);
  }
  if (sources.watchdog) {
    const moduleserverlib::WatchdogRefusals refusals = sources.watchdog->GetRefusals();
    text.Family("moduleserver_watchdog_refused_total", "counter",
                "Watchdog pings refused or whose answer was dropped, by reason.");
    const std::pair<const char*, uint64_t> reasons[] = {{"bad_caller", refusals.badCaller},
                                                        {"rate_limited", refusals.rateLimited},
                                                        {"queue_full", refusals.queueFull},
                                                        {"stopped", refusals.stopped}};
    for (const auto& [reason, count] : reasons) {
      text.Sample("moduleserver_watchdog_refused_total", {{"reason", reason}},
                  static_cast<double>(count));
    }
  }
  if (sources.subscribers) {
    text.Single("moduleserver_subscriptions_refused_total", "counter",
                "Notification subscriptions not kept because the bound was reached.",
                static_cast<double>(sources.subscribers->GetRefusedForBound()));
  }
  text.Single("moduleserver_calls_unkept_caller_total", "counter",
              "Received calls whose caller was not kept in the caller statistics.",
              static_cast<double>(sources.statistics->GetUnkeptCallerCalls()));
}

// What the program was built from, as labels of a constant 1.
void BuildInfoFamily(MetricsText& text) {
  const BuildInfo& info = GetBuildInfo();
  text.Family("moduleserver_build_info", "gauge",
              "The version, commit, TLS library and etcd support the host was built with.");
  text.Sample("moduleserver_build_info",
              {{"version", info.version},
               {"commit", info.commit},
               {"tls", info.tls},
               {"etcd", info.etcd ? "yes" : "no"}},
              1);
}

// Every kind in kKinds gets a sample, also one with no failures yet, so that a rate can be taken
// from the first failure on.
void TlsFamilies(MetricsText& text, const HandshakeFailureLog& failures) {
  text.Family("moduleserver_tls_handshake_failures_total", "counter",
              "TLS handshakes on the served port that failed, by reason.");
  for (const HandshakeFailureLog::Kind kind : HandshakeFailureLog::kKinds) {
    text.Sample("moduleserver_tls_handshake_failures_total",
                {{"reason", HandshakeFailureName(kind)}},
                static_cast<double>(failures.Failures(kind)));
  }
}

// The broker's counts per latency bucket, made cumulative; counts beyond the
// known bounds go to +Inf.
void HealthCheckFamily(MetricsText& text, const RegistryCounters& counters) {
  const std::string name = "brokermodule_registry_health_check_seconds";
  text.Family(name, "histogram", "How long the broker's health checks of addresses took.");
  const std::vector<int64_t>& bounds = g_moduleserver_constants.CHECK_LATENCY_BOUNDS_US;
  const std::vector<int64_t>& buckets = counters.check_latency_buckets;
  // Running total over the buckets. With bounds of 1000 and 5000 microseconds and counts 3, 2 and
  // 1, the samples are le 0.001: 3, le 0.005: 5 and +Inf: 6.
  double count = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Fewer buckets than bounds is allowed: the remaining bounds repeat the total so far, which
    // keeps the histogram cumulative.
    if (i < buckets.size()) count += static_cast<double>(buckets[i]);
    text.Sample(name + "_bucket", {{"le", MetricNumber(static_cast<double>(bounds[i]) / 1e6)}},
                count);
  }
  for (size_t i = bounds.size(); i < buckets.size(); ++i) count += static_cast<double>(buckets[i]);
  text.Sample(name + "_bucket", {{"le", "+Inf"}}, count);
  text.Sample(name + "_sum", {}, static_cast<double>(counters.check_latency_sum_us) / 1e6);
  // The count is the same total as the +Inf bucket, as a histogram requires, and is not a separate
  // counter that could differ from it.
  text.Sample(name + "_count", {}, count);
}

// Called only when the registry is this host's own. All values come from one Counters() call, so
// they belong to the same answer.
void RegistryFamilies(MetricsText& text, const HttpSources& sources) {
  const RegistryCounters counters = sources.registrations->Counters();
  text.Single("brokermodule_registry_records", "gauge", "Registrations the broker holds.",
              static_cast<double>(counters.records));
  text.Single("brokermodule_registry_max_records", "gauge", "Registrations the broker may hold.",
              static_cast<double>(counters.max_records));
  text.Single("brokermodule_registrations_refused_total", "counter",
              "Registrations of new names ignored because the registry was full.",
              static_cast<double>(counters.refused_registrations));
  text.Single("brokermodule_registry_failures_total", "counter",
              "Broker calls whose registry backend operation failed.",
              static_cast<double>(counters.registry_failures));
  text.Single("brokermodule_changes_refused_total", "counter",
              "Register and Unregister calls ignored because the caller's certificate does not "
              "name the module.",
              static_cast<double>(counters.refused_changes));
  // Those of a replicated backend (zeros otherwise).
  const std::tuple<const char*, const char*, const char*, int64_t> backend[] = {
      {"brokermodule_registry_out_of_sync", "gauge",
       "1 while the registry backend is out of sync (see /healthz), else 0.",
       counters.problem.empty() ? 0 : 1},
      {"brokermodule_registry_pending_writes", "gauge",
       "Writes answered and not yet committed by the registry backend.", counters.pending_writes},
      {"brokermodule_registry_superseded_writes_total", "counter",
       "Writes that never landed because a newer write to the name came first.",
       counters.superseded_writes},
      {"brokermodule_registry_watch_losses_total", "counter",
       "Watches of the registry backend lost, silent ones included.", counters.watch_losses},
      {"brokermodule_registry_space_alarms_total", "counter",
       "Times the registry backend was seen out of space.", counters.space_alarms}};
  for (const auto& [name, type, help, value] : backend) {
    text.Single(name, type, help, static_cast<double>(value));
  }
  text.Single("brokermodule_registry_unhealthy_records", "gauge",
              "Records whose last health check failed.",
              static_cast<double>(counters.unhealthy_records));
  text.Single("brokermodule_registry_watchers", "gauge", "Watches waiting at the broker now.",
              static_cast<double>(counters.watchers));
  HealthCheckFamily(text, counters);
}

// The HTTP server's own connections: open now, and closed by each limit.
void HttpFamilies(MetricsText& text, const HttpServer& server) {
  text.Single("moduleserver_http_connections_open", "gauge", "HTTP connections open now.",
              static_cast<double>(server.OpenConnections()));
  const HttpClosures closures = server.Closures();
  text.Family("moduleserver_http_connections_closed_total", "counter",
              "HTTP connections the host closed, by the limit that closed them.");
  const std::pair<const char*, uint64_t> reasons[] = {
      {"idle", closures.idle},
      {"request_deadline", closures.requestDeadline},
      {"reply_deadline", closures.replyDeadline},
      {"connection_cap", closures.connectionCap},
      {"refused", closures.refused}};
  for (const auto& [reason, count] : reasons) {
    text.Sample("moduleserver_http_connections_closed_total", {{"reason", reason}},
                static_cast<double>(count));
  }
}

void LogFamilies(MetricsText& text, LogSink& sink) {
  text.Single("moduleserver_log_lines_written_total", "counter", "Log lines written.",
              static_cast<double>(sink.LinesWritten()));
  text.Single("moduleserver_log_lines_lost_total", "counter",
              "Log lines that could not be written, or were dropped while the log fell behind.",
              static_cast<double>(sink.LostLines()));
}

// The process is read once for the three values.
void ProcessFamilies(MetricsText& text) {
  const ProcessReading process = ReadProcess();
  text.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
              static_cast<double>(process.residentBytes));
  text.Single("process_open_fds", "gauge", "Number of open file descriptors.",
              static_cast<double>(process.openDescriptors));
  text.Single("process_start_time_seconds", "gauge",
              "Start time of the process since unix epoch in seconds.", process.startTimeSeconds);
}

// Also used for the healthy answer of /healthz, with status 200: it is simply a status with one
// line of text. The content type stays at the reply's default.
HttpReply Problem(int status, const std::string& reason) {
  HttpReply reply;
  reply.status = status;
  reply.body = reason + "\n";
  return reply;
}

// Pages of the registrations written as one JSON array, a page per chunk;
// state kept between the chunks.
struct ModulesStream {
  std::shared_ptr<const HttpSources> sources;
  std::string prefix;
  RegistrationPage page;
  bool fetched = true;  // `page` is not written yet
  bool first = true;
};

// Appends one page to `chunk`, after fetching it unless it is the one Modules already got. For
// 2500 registrations the calls return kMore, kMore and kDone. The reply has begun by the time a
// later page is fetched, so a failure can no longer become an error status and is reported as
// kFailed.
HttpReply::Chunk NextPage(ModulesStream& stream, std::string& chunk) {
  if (!stream.fetched) {
    // back() is valid here: a further call follows only on kMore, which is returned only for a
    // page that has records. The next page starts after that last name.
    const std::string after = stream.page.records.back().name;
    try {
      stream.page = stream.sources->registrations->Page(stream.prefix, after, kModulesPage);
    } catch (const std::exception&) {
      return HttpReply::Chunk::kFailed;  // the client sees an incomplete array
    }
    if (!stream.page.problem.empty()) return HttpReply::Chunk::kFailed;
  }
  stream.fetched = false;
  for (const ModuleConnectionInfo& record : stream.page.records) {
    const auto health = stream.page.health.find(record.name);
    // `first` lives across the chunks, so the first record of a later page gets a comma and not a
    // second opening bracket. A record without a health entry is written with a null health.
    chunk += (stream.first ? "[\n" : ",\n") +
             client::RegistrationJson(record, health == stream.page.health.end() ? nullptr : &health->second);
    stream.first = false;
  }
  // A page that claims more but holds no records ends the array, since there would be no name to
  // continue after.
  if (stream.page.more && !stream.page.records.empty()) return HttpReply::Chunk::kMore;
  // Without any record the opening bracket was never written, so the whole array is written here.
  chunk += stream.first ? "[]\n" : "\n]\n";
  return HttpReply::Chunk::kDone;
}

HttpReply Json(std::string body) {
  HttpReply reply;
  reply.contentType = "application/json";
  reply.body = std::move(body) + "\n";
  return reply;
}

// A whole number from 0 to `max` in decimal digits; nothing otherwise.
std::optional<int64_t> WholeNumber(const std::string& text, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || text[0] == '-' || error != std::errc() || stop != end || value > max) {
    return std::nullopt;
  }
  return value;
}

// The registry's revision now, for a watcher to start from.
HttpReply CurrentRevision(client::RegistrationSource& registrations, const std::string& prefix) {
  RegistrationPage page;
  try {
    // A page of one record is enough, because only its revision is used. The answer has the same
    // JSON form as a watch without changes, so a client can read both alike and pass the revision
    // back as `after`.
    page = registrations.Page(prefix, "", 1);
  } catch (const std::exception& e) {
    return Problem(502, "the broker did not answer: " + moduleserverlib::EscapeForLog(e.what()));
  }
  if (!page.problem.empty()) {
    return Problem(503, "the broker cannot list: " + moduleserverlib::EscapeForLog(page.problem));
  }
  WatchAnswer answer;
  answer.revision = page.revision;
  return Json(client::WatchJson(answer));
}

}  // namespace

// The server's callback captures `this`, which is why the endpoint cannot be copied. Routes use
// members declared after `server`, so they must not run before Start or after the destructor's
// Stop.
HttpEndpoint::HttpEndpoint(const client::Address& listen, std::shared_ptr<HealthState> health,
                           std::shared_ptr<LogSink> sink, std::shared_ptr<RecentWarnings> warnings,
                           const moduleserverlib::Clock& clock)
    : listen(listen),
      health(std::move(health)),
      sink(std::move(sink)),
      warnings(std::move(warnings)),
      clock(clock),
      server(std::make_unique<HttpServer>(
          HttpLimits(), [this](const HttpRequest& request) { return Route(request); })) {}

// Members are destroyed in reverse order, the lock and the sources before the server, so the
// server has to be stopped before that begins. After an explicit Stop this is a second call, which
// each step in Stop must tolerate.
HttpEndpoint::~HttpEndpoint() { Stop(); }

client::Address HttpEndpoint::Start() {
  client::Address bound = listen;
  try {
    // Only the port is replaced, by the one that Listen reports.
    bound.port = server->Listen(listen);
  } catch (const std::exception& e) {
    throw StartupError("cannot serve HTTP on " + ToString(listen) + ": " + e.what());
  }
  server->Start();
  // Takes a first point at once if the sources are attached already; otherwise it does nothing,
  // and the rates begin with a later tick of the sampler.
  Sample();
  sampler = std::make_unique<moduleserverlib::PeriodicThread>(
      std::chrono::seconds(CallRate::kSampleSeconds), [this] { Sample(); }, clock);
  return bound;
}

// May come before or after Start. The routes and the sampler use `calls`, `statistics`,
// `registrations` and `openConnections` without testing them, so these must be set; `watchdog`,
// `subscribers`, `closedConnections` and `handshakeFailures` may be empty. Requests that already
// took a snapshot keep it.
void HttpEndpoint::Attach(HttpSources attached) {
  moduleserverlib::Lock guard(lock);
  sources = std::make_shared<const HttpSources>(std::move(attached));
}

void HttpEndpoint::Stop() {
  {
    moduleserverlib::Lock guard(lock);
    // Set before the server is stopped, so that watches see it after their current slice. The lock
    // is released again first, because routes and the sampler need it to finish.
    stopping = true;
  }
  sampler.reset();
  server->Stop();
  moduleserverlib::Lock guard(lock);
  // Dropped last, when the routes have ended. A callback that still holds a snapshot keeps the
  // sources alive until it goes.
  sources.reset();
}

std::shared_ptr<const HttpSources> HttpEndpoint::Sources() const {
  moduleserverlib::Lock guard(lock);
  return sources;
}

// Before Attach nothing is recorded. A zero in its place would make the first real total look like
// a burst of calls.
void HttpEndpoint::Sample() {
  if (const std::shared_ptr<const HttpSources> attached = Sources()) {
    rate.Sample(attached->calls->TotalCalls(), clock.Now());
  }
}

// Paths are matched exactly, so "/metrics/" gets the 404; the query is held apart from the path.
HttpReply HttpEndpoint::Route(const HttpRequest& request) const {
  if (request.path == "/healthz") return Health();
  if (request.path == "/metrics") return Metrics();
  if (request.path == "/v1/modules") return Modules(request);
  if (request.path == "/v1/watch") return Watch(request);
  if (request.path == "/") return Status(request);
  return Problem(404, "not found");
}

HttpReply HttpEndpoint::Health() const {
  const std::string problem = health->Problem();
  return problem.empty() ? Problem(200, "ok") : Problem(503, problem);
}

// Works before Attach as well: the scrape then carries only the build, HTTP, log and process
// families, and the others appear once the sources are there.
HttpReply HttpEndpoint::Metrics() const {
  MetricsText text;
  BuildInfoFamily(text);
  if (const auto attached = Sources()) {
    CallFamilies(text, *attached);
    RefusalFamilies(text, *attached);
    if (attached->handshakeFailures) TlsFamilies(text, *attached->handshakeFailures);
    if (attached->ownRegistry) RegistryFamilies(text, *attached);
  }
  HttpFamilies(text, *server);
  LogFamilies(text, *sink);
  ProcessFamilies(text);
  HttpReply reply;
  reply.contentType = kMetricsType;
  reply.body = text.Text();
  return reply;
}

HttpReply HttpEndpoint::Modules(const HttpRequest& request) const {
  // Shared, because the callback outlives this call and changes the state from chunk to chunk.
  auto stream = std::make_shared<ModulesStream>();
  stream->sources = Sources();
  if (!stream->sources) return Problem(503, "starting");
  stream->prefix = QueryValue(request.query, "prefix");
  if (stream->prefix.size() > moduleserverlib::kMaxModuleNameBytes) {
    return Problem(400, "prefix longer than a module name may be");
  }
  try {
    // The first page is fetched before the reply is made, so that a broker that does not answer
    // still gives a 502. Its revision also has to be known for the header, which goes out ahead of
    // the body.
    stream->page = stream->sources->registrations->Page(stream->prefix, "", kModulesPage);
  } catch (const std::exception& e) {
    return Problem(502, "the broker did not answer: " + moduleserverlib::EscapeForLog(e.what()));
  }
  if (!stream->page.problem.empty()) {
    return Problem(502, "the broker cannot list: " + stream->page.problem);
  }
  HttpReply reply;
  reply.contentType = "application/json";
  reply.headers.emplace_back(kRevisionHeader, std::to_string(stream->page.revision));
  reply.next = [stream](std::string& chunk) { return NextPage(*stream, chunk); };
  return reply;
}

// Checks every parameter before a wait is set up, so a bad request is answered at once. `after=0`
// is not the same as no `after`: the first waits for changes since revision 0, the second returns
// the current revision immediately, whatever `wait` says.
HttpReply HttpEndpoint::Watch(const HttpRequest& request) const {
  auto attached = Sources();
  if (!attached) return Problem(503, "starting");
  std::string prefix = QueryValue(request.query, "prefix");
  if (prefix.size() > moduleserverlib::kMaxModuleNameBytes) {
    return Problem(400, "prefix longer than a module name may be");
  }
  const std::string afterText = QueryValue(request.query, "after");
  const std::optional<int64_t> after =
      afterText.empty() ? std::nullopt : WholeNumber(afterText, INT64_MAX);
  if (!afterText.empty() && !after) {
    return Problem(400, "after must be a revision: a whole number from 0");
  }
  const std::string waitText = QueryValue(request.query, "wait");
  const std::optional<int64_t> seconds =
      waitText.empty() ? kDefaultWatchSeconds : WholeNumber(waitText, kMaxWatchSeconds);
  if (!seconds) {
    return Problem(400, "wait must be whole seconds from 0 to " + std::to_string(kMaxWatchSeconds));
  }
  if (!after) return CurrentRevision(*attached->registrations, prefix);
  HttpReply reply;
  // The callback runs after this method has returned, so it owns its copies of the prefix and the
  // snapshot. It uses `this` only for WaitForChanges, which holds as long as Stop ends the waits
  // before the endpoint is destroyed.
  reply.wait = [this, attached = std::move(attached), prefix = std::move(prefix), from = *after,
                wait = std::chrono::seconds(*seconds)] {
    return WaitForChanges(*attached->registrations, prefix, from, wait);
  };
  return reply;
}

// In slices of at most kWatchSlice, each from the revision the previous one
// answered, so that nothing is missed between them.
HttpReply HttpEndpoint::WaitForChanges(client::RegistrationSource& registrations,
                                       const std::string& prefix, int64_t after,
                                       std::chrono::milliseconds wait) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  WatchAnswer answer;
  // If no change comes, the client gets a revision to continue from, which is `after` or a later
  // one that the broker answered.
  answer.revision = after;
  try {
    for (;;) {
      const Clock::time_point start = Clock::now();
      // Rounded up, since a rest of 0.4 ms rounded down would be a slice of zero and the loop
      // would spin until the deadline. The clamp covers a deadline already passed. A wait of 2 s
      // asks for 1000 ms and then, if that call took 1003 ms, for 997 ms.
      const auto slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(deadline - start),
                                    std::chrono::milliseconds::zero(), kWatchSlice);
      answer = registrations.Watch(prefix, answer.revision, static_cast<int32_t>(slice.count()));
      if (!answer.problem.empty()) {
        return Problem(503,
                       "the broker cannot watch: " + moduleserverlib::EscapeForLog(answer.problem));
      }
      // A reset ends the wait even without changes, so that the client hears of it.
      if (!answer.changes.empty() || answer.reset) break;
      // A wait cut short with nothing to tell: the broker is stopping.
      if (Clock::now() - start < slice) break;
      // Tested after the call, so a wait of 0 still asks the broker once. Ending here is no error:
      // the reply is a normal one with no changes.
      if (Clock::now() >= deadline || Stopping()) break;
    }
  } catch (const std::exception& e) {
    return Problem(502, "the broker did not answer: " + moduleserverlib::EscapeForLog(e.what()));
  }
  return Json(client::WatchJson(answer));
}

bool HttpEndpoint::Stopping() const {
  moduleserverlib::Lock guard(lock);
  return stopping;
}

// Unlike the JSON routes, this one always renders a page: a broker that fails becomes text in
// registryProblem, and before Attach the fields from the sources stay at their defaults.
HttpReply HttpEndpoint::Status(const HttpRequest& request) const {
  StatusView view;
  view.health = health->Problem();
  view.warnings = warnings->Lines();
  view.callsPerSecond = rate.PerSecond();
  view.sampleSeconds = CallRate::kSampleSeconds;
  // One less than the samples, as a rate needs two of them: 73 samples give 72 intervals, which at
  // 5 s each span 360 s.
  view.plotIntervals = CallRate::kSamples - 1;
  // Too long a prefix is cut here, not refused as in Modules and Watch.
  view.prefix = QueryValue(request.query, "prefix").substr(0, moduleserverlib::kMaxModuleNameBytes);
  if (const auto attached = Sources()) {
    view.name = attached->name;
    view.served = client::ToString(attached->served);
    view.services = attached->services;
    view.calls = attached->calls->Read();
    try {
      const RegistrationPage page =
          attached->registrations->Page(view.prefix, "", kStatusRegistrations);
      view.registrations = page.records;
      view.registrationHealth = page.health;
      view.moreRegistrations = page.more;
      view.registryProblem = page.problem;
    } catch (const std::exception& e) {
      view.registryProblem =
          "the broker did not answer: " + moduleserverlib::EscapeForLog(e.what());
    }
  }
  HttpReply reply;
  reply.contentType = "text/html; charset=utf-8";
  reply.body = RenderStatusPage(view);
  return reply;
}

}  // namespace ovra::host
