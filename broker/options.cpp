/*
 * Turns the text of each broker option into a typed value and builds the table that describes the
 * options. A parse function either returns a usable value or throws std::invalid_argument. The
 * check in a table row runs the same parse function and drops its result, so a text that passes
 * the check also parses when the value is read. The named limits feed both the parse and the range
 * shown in the table, so the two change together. The registry row takes its default and its
 * choices from RegistryBackends(), so a new backend needs no edit here.
 */
#include "broker/options.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "broker/registryfactory.h"
#include "client/address.h"

namespace ovra::brokermodule {

namespace {

using moduleserverlib::WholeNumberOption;

// A day in milliseconds: 24 * 60 * 60 * 1000 = 86,400,000.
constexpr unsigned long long kMaxTtlMs = 86'400'000;
// Shared by the four etcd times, so raising it for one of them raises it for all four.
constexpr unsigned long long kMaxEtcdWaitMs = 600'000;
constexpr unsigned long long kMinWatchHistory = 16;
constexpr unsigned long long kMaxWatchHistory = 10'000'000;
constexpr unsigned long long kMaxWatchers = 100'000;
constexpr unsigned long long kMaxHealthCheckMs = 3'600'000;
// Small enough that HealthFailuresOption can narrow the parsed number to int without loss.
constexpr unsigned long long kMaxHealthFailures = 1000;

// Turns a parse into the table's check.
template <typename Parse>
std::function<void(const std::string&)> Check(Parse parse) {
  // The parse is captured by value because the returned function outlives this call. Its result is
  // dropped: a bad value shows itself by the exception alone.
  return [parse](const std::string& value) { parse(value); };
}

}  // namespace

// The match is exact, so "Memory" or a name with a space around it is refused. The message lists
// the names from the same table the loop searches.
std::string RegistryOption(const std::string& text) {
  for (const RegistryBackendEntry& backend : RegistryBackends()) {
    if (backend.name == text) return text;
  }
  throw std::invalid_argument("registry wants " + RegistryBackendChoice() + ", not \"" + text +
                              "\"");
}

// The upper bound is what size_t can hold, which is why this parses by itself instead of passing a
// limit to WholeNumberOption.
size_t MaxRecordsOption(const std::string& text) {
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three refusals meet here. from_chars reports an error for empty text, a sign, a leading space
  // or an overflow. It stops without an error at the first non-digit, so "12x" gives 12 with `end`
  // at the "x", and the comparison with the end of the text catches that. Zero parses well but
  // would make a registry that can hold nothing.
  if (error != std::errc() || end != text.data() + text.size() || value == 0) {
    throw std::invalid_argument("max_records wants a whole number of at least 1, not \"" +
                                text + "\"");
  }
  return value;
}

std::chrono::milliseconds RegistrationTtlOption(const std::string& text) {
  return std::chrono::milliseconds(WholeNumberOption("registration_ttl_ms", text, 0, kMaxTtlMs));
}

// Returns the items as written, brackets included; ParseAddress serves as a test and its result is
// dropped. Empty text splits into one empty item, which fails the test, so a returned list has at
// least one endpoint. "a:1,,b:2" fails on its middle item in the same way.
std::vector<std::string> EtcdEndpointsOption(const std::string& text) {
  std::vector<std::string> endpoints = client::SplitAddressList(text);
  for (const std::string& endpoint : endpoints) {
    if (!client::ParseAddress(endpoint)) {
      throw std::invalid_argument("etcd_endpoints wants HOST:PORT[,HOST:PORT...], not \"" + text +
                                  "\"");
    }
  }
  return endpoints;
}

// Emptiness is the one thing checked: the prefix is returned as given, with no slash added at
// either end.
std::string EtcdPrefixOption(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("etcd_prefix wants a non-empty prefix");
  return text;
}

// `name` goes into the error message, which lets four options share one parse and still be told
// apart.
std::chrono::milliseconds EtcdWaitOption(const char* name, const std::string& text) {
  return std::chrono::milliseconds(WholeNumberOption(name, text, 0, kMaxEtcdWaitMs));
}

size_t WatchHistoryOption(const std::string& text) {
  return WholeNumberOption("watch_history", text, kMinWatchHistory, kMaxWatchHistory);
}

size_t MaxWatchersOption(const std::string& text) {
  return WholeNumberOption("max_watchers", text, 1, kMaxWatchers);
}

std::chrono::milliseconds HealthCheckOption(const std::string& text) {
  return std::chrono::milliseconds(WholeNumberOption("health_check_ms", text, 0, kMaxHealthCheckMs));
}

int HealthFailuresOption(const std::string& text) {
  // The cast cannot overflow, since the value is at most kMaxHealthFailures.
  return static_cast<int>(
      WholeNumberOption("health_failures_to_remove", text, 0, kMaxHealthFailures));
}

// The table's check of the etcd wait `name`.
std::function<void(const std::string&)> EtcdWaitCheck(const char* name) {
  // The lambda keeps the pointer, not a copy of the text, so `name` must live as long as the
  // table. The string literals passed below do.
  return [name](const std::string& value) { EtcdWaitOption(name, value); };
}

// The table is built on the first call and then shared by reference. As a function-local static it
// is initialised once even when threads race, and it can call RegistryBackends() without depending
// on the order in which source files are initialised.
const moduleserverlib::OptionTable& BrokerOptions() {
  static const moduleserverlib::OptionTable table = {
      {"registry", RegistryBackends().front().name, RegistryBackendChoice(),
       "where the registrations are kept",
       Check(RegistryOption)},
      {"max_records", "1000000", "1 or more",
       "names the registry holds at most", Check(MaxRecordsOption)},
      {"registration_ttl_ms", "0", "0 (never) to " + std::to_string(kMaxTtlMs),
       "a record not registered again within this time expires", Check(RegistrationTtlOption)},
      {"etcd_endpoints", "127.0.0.1:2379", "HOST:PORT[,HOST:PORT...]",
       "the etcd cluster (registry=etcd)", Check(EtcdEndpointsOption)},
      {"etcd_prefix", "/brokermodule/", "a non-empty text",
       "the key prefix of the records in etcd (registry=etcd)", Check(EtcdPrefixOption)},
      {"etcd_write_wait_ms", "1000", "0 to " + std::to_string(kMaxEtcdWaitMs),
       "how long Register and Unregister wait for their commit before they are answered with "
       "the write pending (registry=etcd)",
       EtcdWaitCheck("etcd_write_wait_ms")},
      {"etcd_start_wait_ms", "10000", "0 to " + std::to_string(kMaxEtcdWaitMs),
       "how long the broker waits for its first read of the registry before it serves "
       "(registry=etcd)",
       EtcdWaitCheck("etcd_start_wait_ms")},
      {"etcd_compact_interval_ms", "60000", "0 (never) to " + std::to_string(kMaxEtcdWaitMs),
       "how often the broker compacts the cluster's history, keeping one interval of it "
       "(registry=etcd)",
       EtcdWaitCheck("etcd_compact_interval_ms")},
      {"etcd_stop_wait_ms", "5000", "0 to " + std::to_string(kMaxEtcdWaitMs),
       "how long pending writes may take to commit at a stop (registry=etcd)",
       EtcdWaitCheck("etcd_stop_wait_ms")},
      {"watch_history", "10000",
       std::to_string(kMinWatchHistory) + " to " + std::to_string(kMaxWatchHistory),
       "changes the broker keeps for watchers; one further behind is told to list again",
       Check(WatchHistoryOption)},
      {"max_watchers", "4096", "1 to " + std::to_string(kMaxWatchers),
       "watches that may wait at once; a further one is answered at once with a problem",
       Check(MaxWatchersOption)},
      {"health_check_ms", "0", "0 (never) to " + std::to_string(kMaxHealthCheckMs),
       "how often the broker checks each registered address by asking it for its statistics",
       Check(HealthCheckOption)},
      {"health_failures_to_remove", "0", "0 (never) to " + std::to_string(kMaxHealthFailures),
       "a record whose address fails this many checks in a row is removed",
       Check(HealthFailuresOption)},
  };
  return table;
}

}  // namespace ovra::brokermodule
