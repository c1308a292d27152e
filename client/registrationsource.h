// RegistrationSource: where the host's operator views (HTTP, brokerctl) read
// the broker's registrations, page by page, and its counters. The local form
// asks the broker's admin handler of this very process; the remote form calls
// BrokerAdminInterface at the broker's address over a fresh connection per
// call, moving on to the next listed broker while one does not answer
// (throwing the Thrift library's exceptions). Both are thread safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/address.h"
#include "moduleserver_types.h"
#include "moduleserver/handlers/brokeradmininterfacehandlerbase.h"

namespace ovra::client {

class RegistrationSource {
 public:
  virtual ~RegistrationSource() = default;

  // The records after `after` whose names start with `prefix`, at most
  // `limit` (bounded by the broker to a page of 1000).
  virtual RegistrationPage Page(const std::string& prefix, const std::string& after,
                                int32_t limit) = 0;
  virtual RegistryCounters Counters() = 0;
  // The changes after revision `after` to names starting with `prefix`,
  // waiting up to `waitMs` (bounded by the broker to 60 s) for the first.
  virtual WatchAnswer Watch(const std::string& prefix, int64_t after, int32_t waitMs) = 0;
};

std::unique_ptr<RegistrationSource> LocalRegistrations(
    std::shared_ptr<moduleserverlib::BrokerAdminInterfaceHandlerBase> admin);
// Asks the listed brokers in turn until one answers (not empty, else
// std::invalid_argument).
std::unique_ptr<RegistrationSource> RemoteRegistrations(std::vector<Address> brokers);

// The NetworkMode's name ("NORMAL_"), or its number when it has none.
std::string ModeName(int mode);

}  // namespace ovra::client
