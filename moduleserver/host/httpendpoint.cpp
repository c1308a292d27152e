/*
 * Answers HTTP requests for health, metrics, the list of registrations and a status page. Start()
 * binds the port and then runs two threads, one for the listener and one that samples the call
 * rate; requests are handled on pool workers. Attach() supplies the data sources under the mutex,
 * and a handler that needs them takes its own shared pointer, so a request in progress keeps them
 * alive when the endpoint replaces or drops its reference. Without sources, health and metrics
 * still answer, the status page is partly filled and the module list answers 503.
 */
#include "host/httpendpoint.h"

#include <httplib.h>

#include <chrono>

#include "host/metricstext.h"
#include "host/processmetrics.h"
#include "host/registrationjson.h"
#include "host/startuperror.h"
#include "host/statuspage.h"
#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/wire/records.h"

namespace ovra::host {

namespace {

// A worker serves one connection at a time, so a list being streamed holds its worker until it
// ends.
constexpr int kPoolThreads = 4;
// Registrations asked for per page of the JSON list, so that a long list is never requested in one
// piece.
constexpr int32_t kModulesPage = 1000;
// The status page asks for a single page of this size and only notes that there are more.
constexpr int32_t kStatusRegistrations = 100;
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The service of an outbound call as the framework's clients count it (by
// method name only).
std::string SentService(const std::string& method) {
  if (method == "Ping") return "WatchdogResultInterface";
  if (method == "Error") return "ErrorInterface";
  // The ending decides between the two services: a name like SetError goes to
  // RuntimeErrorInterface, one like SetProgress to ProgressInterface.
  if (method.starts_with("Set")) {
    return method.ends_with("Error") ? "RuntimeErrorInterface" : "ProgressInterface";
  }
  if (method == "GetInfo" || method == "Register" || method == "Unregister") {
    return "BrokerModuleInterface";
  }
  // A method not matched above still gets its sample, with an empty service label.
  return "";
}

void CallFamilies(MetricsText& text, const HttpSources& sources) {
  // Read once for both the received counts and the histogram, so that the two families of one
  // scrape come from the same reading.
  const std::vector<CallMetrics::Reading> calls = sources.calls->Read();
  text.Family("moduleserver_calls_received_total", "counter", "Calls served, by service and method.");
  for (const CallMetrics::Reading& call : calls) {
    text.Sample("moduleserver_calls_received_total",
                {{"service", call.service}, {"method", call.method}},
                static_cast<double>(call.calls));
  }
  text.Family("moduleserver_calls_sent_total", "counter", "Calls the module sent, by service and method.");
  for (const auto& [method, count] : sources.statistics->GetSentByName()) {
    text.Sample("moduleserver_calls_sent_total",
                {{"service", SentService(method)}, {"method", method}}, count);
  }
  text.Family("moduleserver_call_duration_seconds", "histogram",
              "How long served calls took, from reading the request to writing the reply.");
  for (const CallMetrics::Reading& call : calls) {
    const Labels labels{{"service", call.service}, {"method", call.method}};
    // With n bounds, indexes 0 to n-1 are labelled with their bound and index n with +Inf. The
    // text format expects cumulative bucket counts and nothing is summed here, so the readings
    // have to be cumulative already.
    for (size_t i = 0; i < call.buckets.size(); ++i) {
      // A copy for each bucket, because the sum and count samples below must not carry the "le"
      // label.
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

void RefusalFamilies(MetricsText& text, const HttpSources& sources) {
  text.Single("moduleserver_connections_open", "gauge", "Served connections open now.",
              static_cast<double>(sources.openConnections()));
  text.Single("moduleserver_connections_limit", "gauge", "Served connections allowed at once.",
              sources.connectionLimit);
  text.Family("moduleserver_connections_closed_total", "counter",
              "Served connections the host closed for a limit or deadline, by reason.");
  // Starts at 1, so the enumeration's value 0 gets no sample.
  for (size_t i = 1; i < kCloseReasons; ++i) {
    const auto reason = static_cast<CloseReason>(i);
    // Without a reader for the closed connections each reason is written as 0, so the series exist
    // either way.
    text.Sample("moduleserver_connections_closed_total", {{"reason", ReasonLabel(reason)}},
                sources.closedConnections ? static_cast<double>(sources.closedConnections(reason))
                                          : 0);
  }
  // The watchdog and the subscribers are optional; when one is not set, its family is left out
  // instead of being written as 0.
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

void RegistryFamilies(MetricsText& text, const HttpSources& sources) {
  // One reading feeds all four families below.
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
}

void ProcessFamilies(MetricsText& text) {
  const ProcessReading process = ReadProcess();
  text.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
              static_cast<double>(process.residentBytes));
  text.Single("process_open_fds", "gauge", "Number of open file descriptors.",
              static_cast<double>(process.openDescriptors));
  text.Single("process_start_time_seconds", "gauge",
              "Start time of the process since unix epoch in seconds.", process.startTimeSeconds);
}

void Problem(httplib::Response& response, int status, const std::string& reason) {
  response.status = status;
  response.set_content(reason + "\n", "text/plain; charset=utf-8");
}

// Pages of the registrations written as one JSON array; state kept between
// the content provider's calls.
struct ModulesStream {
  // Keeps the sources alive for as long as the reply is streamed, even if the endpoint has dropped
  // or replaced them.
  std::shared_ptr<const HttpSources> sources;
  std::string prefix;
  // The page fetched but not yet written; the first one is filled in before the stream starts.
  RegistrationPage page;
  // True until a record has been added; it selects the opening bracket instead of a comma, and
  // "[]" for an empty list.
  bool first = true;
};

// Writes the page held in the stream, then fetches the next one for the following call. Returning
// false makes the library break off the reply. For pages of two records and one record, the first
// call sends "[", both records and the comma between them; the second sends a comma, the third
// record and "]".
bool WritePage(ModulesStream& stream, httplib::DataSink& sink) {
  std::string chunk;
  for (const ModuleConnectionInfo& record : stream.page.records) {
    chunk += (stream.first ? "[\n" : ",\n") + RegistrationJson(record);
    stream.first = false;
  }
  // An empty page ends the list even when it claims more, since there is no last name to continue
  // from and back() below needs a record.
  const bool more = stream.page.more && !stream.page.records.empty();
  if (!more) chunk += stream.first ? "[]\n" : "\n]\n";
  if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) return false;
  if (!more) {
    // Ends the chunked body; without it the library would call the provider again.
    sink.done();
    return true;
  }
  // The last name written is the cursor from which the next page is requested.
  const std::string after = stream.page.records.back().name;
  try {
    stream.page = stream.sources->registrations->Page(stream.prefix, after, kModulesPage);
  } catch (const std::exception&) {
    return false;  // the reply is cut short; the client sees an incomplete array
  }
  // The status line has been sent by now, so a problem with a later page can only cut the reply
  // short, as an exception does.
  return stream.page.problem.empty();
}

}  // namespace

HttpEndpoint::HttpEndpoint(const Address& listen, std::shared_ptr<HealthState> health,
                           std::shared_ptr<LogSink> sink, std::shared_ptr<RecentWarnings> warnings)
    : listen(listen),
      health(std::move(health)),
      sink(std::move(sink)),
      warnings(std::move(warnings)),
      server(std::make_unique<httplib::Server>()) {}

// Both threads use this object's members, so they are joined before the members are destroyed.
HttpEndpoint::~HttpEndpoint() { Stop(); }

// Binds before starting a thread, so a failed bind throws with nothing to join. With port 0 the
// system chooses the port and the returned address carries it; the library reports failure there
// as a negative port, which is why both ways of binding end in the same check.
Address HttpEndpoint::Start() {
  // The library calls this when it begins to listen, and takes ownership of the pool it returns.
  server->new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
  // SO_REUSEADDR only: the library's default, SO_REUSEPORT, would let a
  // second host bind the same port and share its connections unnoticed.
  server->set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_payload_max_length(64 * 1024);
  // A peer that stalls for 5 seconds while reading or writing loses its connection instead of
  // holding a worker.
  server->set_read_timeout(5, 0);
  server->set_write_timeout(5, 0);
  Route();
  Address bound = listen;
  if (listen.port == 0) {
    bound.port = server->bind_to_any_port(listen.host);
  } else if (!server->bind_to_port(listen.host, listen.port)) {
    bound.port = -1;
  }
  if (bound.port <= 0) throw StartupError("cannot serve HTTP on " + ToString(listen));
  // listen_after_bind() blocks until the server is stopped, hence a thread of its own.
  serving = std::thread([this] { server->listen_after_bind(); });
  sampler = std::thread([this] { Sample(); });
  return bound;
}

void HttpEndpoint::Attach(HttpSources attached) {
  moduleserverlib::Lock guard(lock);
  // The sources are replaced as a whole and never altered in place; handlers already running go on
  // with the object they hold.
  sources = std::make_shared<const HttpSources>(std::move(attached));
}

void HttpEndpoint::Stop() {
  {
    moduleserverlib::Lock guard(lock);
    // Set under the mutex that Sample() holds while it tests the flag, so the notification cannot
    // fall between that test and the wait.
    stopping = true;
  }
  stopSignal.notify_all();
  // Joined without the mutex, which the sampler must take again to return from its wait. The
  // joinable() tests let Stop() run twice, or without a completed Start().
  if (sampler.joinable()) sampler.join();
  server->stop();
  if (serving.joinable()) serving.join();
  moduleserverlib::Lock guard(lock);
  sources.reset();
}

// Null before Attach() and after Stop(). A caller tests the returned pointer and uses that one
// copy for the whole request.
std::shared_ptr<const HttpSources> HttpEndpoint::Sources() const {
  moduleserverlib::Lock guard(lock);
  return sources;
}

// Holds the mutex except while it waits, so Attach() and Stop() get their turn during the wait.
void HttpEndpoint::Sample() {
  moduleserverlib::Lock guard(lock);
  while (!stopping) {
    const auto now = std::chrono::steady_clock::now();
    if (sources) rate.Sample(sources->calls->TotalCalls(), now);
    const auto due = now + std::chrono::seconds(CallRate::kSampleSeconds);
    // A wake-up before the deadline goes back to waiting for the same deadline, so spurious ones
    // add no sample; the time-out or a stop ends the loop.
    while (!stopping && stopSignal.wait_until(guard, due) == std::cv_status::no_timeout) {
    }
  }
}

void HttpEndpoint::Route() {
  server->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    Health(response);
  });
  server->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    Metrics(response);
  });
  server->Get("/v1/modules", [this](const httplib::Request& request, httplib::Response& response) {
    Modules(request, response);
  });
  server->Get("/", [this](const httplib::Request& request, httplib::Response& response) {
    Status(request, response);
  });
  // Turns an exception that leaves a handler into a 500 reply. One not derived from std::exception
  // keeps the default reason.
  server->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr failure) {
        std::string reason = "unknown failure";
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          reason = moduleserverlib::EscapeForLog(e.what());
        } catch (...) {
        }
        Problem(response, 500, reason);
      });
}

void HttpEndpoint::Health(httplib::Response& response) const {
  const std::string problem = health->Problem();
  // An empty problem means healthy and leaves the library's default status of 200; otherwise the
  // text is sent with 503.
  if (problem.empty()) {
    response.set_content("ok\n", "text/plain; charset=utf-8");
  } else {
    Problem(response, 503, problem);
  }
}

void HttpEndpoint::Metrics(httplib::Response& response) const {
  MetricsText text;
  // Without sources the scrape still succeeds and carries the log and process figures alone.
  if (const auto attached = Sources()) {
    CallFamilies(text, *attached);
    RefusalFamilies(text, *attached);
    if (attached->ownRegistry) RegistryFamilies(text, *attached);
  }
  text.Single("moduleserver_log_lines_written_total", "counter", "Log lines written.",
              static_cast<double>(sink->LinesWritten()));
  ProcessFamilies(text);
  response.set_content(text.Text(), kMetricsType);
}

// Fetches the first page before anything is sent, while a failure can still choose the status: 503
// without sources, 400 for an overlong prefix, 502 when the listing fails. The remaining pages are
// fetched as the reply is streamed.
void HttpEndpoint::Modules(const httplib::Request& request, httplib::Response& response) const {
  // Shared because the content provider runs after this method has returned; its copy of the
  // pointer keeps the state alive.
  auto stream = std::make_shared<ModulesStream>();
  stream->sources = Sources();
  if (!stream->sources) return Problem(response, 503, "starting");
  stream->prefix = request.get_param_value("prefix");
  if (stream->prefix.size() > moduleserverlib::kMaxModuleNameBytes) {
    return Problem(response, 400, "prefix longer than a module name may be");
  }
  try {
    stream->page = stream->sources->registrations->Page(stream->prefix, "", kModulesPage);
  } catch (const std::exception& e) {
    return Problem(response, 502, "the broker did not answer: " +
                                      moduleserverlib::EscapeForLog(e.what()));
  }
  if (!stream->page.problem.empty()) {
    return Problem(response, 502, "the broker cannot list: " + stream->page.problem);
  }
  response.set_chunked_content_provider(
      "application/json", [stream](size_t, httplib::DataSink& sink) {
        return WritePage(*stream, sink);
      });
}

void HttpEndpoint::Status(const httplib::Request& request, httplib::Response& response) const {
  StatusView view;
  view.health = health->Problem();
  view.warnings = warnings->Lines();
  view.callsPerSecond = rate.PerSecond();
  view.sampleSeconds = CallRate::kSampleSeconds;
  // An overlong prefix is cut here, whereas the JSON list refuses it.
  view.prefix = request.get_param_value("prefix").substr(0, moduleserverlib::kMaxModuleNameBytes);
  if (const auto attached = Sources()) {
    view.name = attached->name;
    view.served = ToString(attached->served);
    view.services = attached->services;
    view.calls = attached->calls->Read();
    // A failing broker call does not fail the page: its text goes into the view and the rest is
    // rendered as usual.
    try {
      const RegistrationPage page =
          attached->registrations->Page(view.prefix, "", kStatusRegistrations);
      view.registrations = page.records;
      view.moreRegistrations = page.more;
      view.registryProblem = page.problem;
    } catch (const std::exception& e) {
      view.registryProblem =
          "the broker did not answer: " + moduleserverlib::EscapeForLog(e.what());
    }
  }
  response.set_content(RenderStatusPage(view), "text/html; charset=utf-8");
}

}  // namespace ovra::host
