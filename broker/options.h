// The broker module's options: their table (see OptionDescription) and the
// parsing of each value, which throws std::invalid_argument naming the
// option. A new option is a row in BrokerOptions() and its parse here.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "moduleserver/optiondescription.h"

namespace ovra::brokermodule {

const moduleserverlib::OptionTable& BrokerOptions();

// registry: the name of a backend of RegistryBackends().
std::string RegistryOption(const std::string& text);
// max_records: a whole number of at least 1.
size_t MaxRecordsOption(const std::string& text);
// registration_ttl_ms: milliseconds up to a day; 0 keeps records until removed.
std::chrono::milliseconds RegistrationTtlOption(const std::string& text);
// etcd_endpoints: HOST:PORT[,HOST:PORT...].
std::vector<std::string> EtcdEndpointsOption(const std::string& text);
// etcd_prefix: a non-empty key prefix.
std::string EtcdPrefixOption(const std::string& text);
// watch_history: changes kept for watchers, 16 to ten million.
size_t WatchHistoryOption(const std::string& text);
// max_watchers: watches waiting at once, 1 to 100000.
size_t MaxWatchersOption(const std::string& text);
// health_check_ms: milliseconds up to an hour; 0 checks nothing.
std::chrono::milliseconds HealthCheckOption(const std::string& text);
// health_failures_to_remove: 0 (never) to 1000 checks failed in a row.
int HealthFailuresOption(const std::string& text);
// etcd_write_wait_ms, etcd_start_wait_ms, etcd_compact_interval_ms and
// etcd_stop_wait_ms (`name`): milliseconds up to ten minutes.
std::chrono::milliseconds EtcdWaitOption(const char* name, const std::string& text);

}  // namespace ovra::brokermodule
