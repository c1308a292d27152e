/*
 * Gives registrations, counters and watches through one interface, whether the broker's admin
 * handler is in this process or behind a network connection. LocalSource calls the handler's
 * methods directly. RemoteSource sends the same calls through Call, which moves on to the next
 * broker when the transport fails. The two factory functions at the end hide which class is used.
 */
#include "client/registrationsource.h"

#include "BrokerAdminInterface.h"

#include <algorithm>
#include <stdexcept>

#include <thrift/transport/TTransportException.h>

#include "client/serviceconnection.h"

namespace ovra::client {

namespace {

// Shares ownership of the handler, so the handler lives at least as long as this source.
class LocalSource final : public RegistrationSource {
 public:
  explicit LocalSource(std::shared_ptr<moduleserverlib::BrokerAdminInterfaceHandlerBase> admin)
      : admin(std::move(admin)) {}

  RegistrationPage Page(const std::string& prefix, const std::string& after,
                        int32_t limit) override {
    RegistrationPage page;
    admin->List(page, prefix, after, limit);
    return page;
  }
  RegistryCounters Counters() override {
    RegistryCounters counters;
    admin->GetCounters(counters);
    return counters;
  }
  WatchAnswer Watch(const std::string& prefix, int64_t after, int32_t waitMs) override {
    WatchAnswer answer;
    admin->Watch(answer, prefix, after, waitMs);
    return answer;
  }

 private:
  const std::shared_ptr<moduleserverlib::BrokerAdminInterfaceHandlerBase> admin;
};

// Holds a list of brokers that must not be empty, as Call reads the first without a check;
// RemoteRegistrations ensures this.
class RemoteSource final : public RegistrationSource {
 public:
  explicit RemoteSource(std::vector<Address> brokers) : brokers(std::move(brokers)) {}

  RegistrationPage Page(const std::string& prefix, const std::string& after,
                        int32_t limit) override {
    RegistrationPage page;
    Call([&](BrokerAdminInterfaceClient& client) { client.List(page, prefix, after, limit); });
    return page;
  }
  RegistryCounters Counters() override {
    RegistryCounters counters;
    Call([&](BrokerAdminInterfaceClient& client) { client.GetCounters(counters); });
    return counters;
  }
  // The answer may take the whole wait: the receive time-out is that longer.
  WatchAnswer Watch(const std::string& prefix, int64_t after, int32_t waitMs) override {
    WatchAnswer answer;
    CallTimeouts timeouts;
    // Adds the wait to the default time-out: a waitMs of 5000 gives 5000 ms more. The clamp keeps
    // a negative wait from shortening the time-out and a huge one from stretching it past the
    // handler's own limit. The broker still gets waitMs as the caller passed it.
    timeouts.callMs += std::clamp(waitMs, 0, kMaxWaitMs);
    Call([&](BrokerAdminInterfaceClient& client) { client.Watch(answer, prefix, after, waitMs); },
         timeouts);
    return answer;
  }

 private:
  static constexpr int32_t kMaxWaitMs = moduleserverlib::BrokerAdminInterfaceHandlerBase::kMaxWatchWaitMs;

  // At each listed broker in turn until one answers; the last failure is thrown.
  template <class Work>
  void Call(Work&& work, const CallTimeouts& timeouts = {}) {
    // Each call starts again at the first broker, so the order of the list is an order of
    // preference.
    for (size_t next = 0;; ++next) {
      try {
        // `work` is passed as an lvalue and not forwarded, because a later round may need to run
        // it again.
        CallService<BrokerAdminInterfaceClient>(brokers[next], "BrokerAdminInterface", work,
                                                timeouts);
        return;
      } catch (const apache::thrift::transport::TTransportException&) {
        // Other exceptions pass straight through without trying another broker. With two brokers,
        // a failure at next = 0 goes on (1 < 2), and one at next = 1 is rethrown unchanged.
        if (next + 1 >= brokers.size()) throw;
      }
    }
  }

  const std::vector<Address> brokers;
};

}  // namespace

std::unique_ptr<RegistrationSource> LocalRegistrations(
    std::shared_ptr<moduleserverlib::BrokerAdminInterfaceHandlerBase> admin) {
  return std::make_unique<LocalSource>(std::move(admin));
}

std::unique_ptr<RegistrationSource> RemoteRegistrations(std::vector<Address> brokers) {
  // Refused here, at construction, rather than at the first call.
  if (brokers.empty()) throw std::invalid_argument("RemoteRegistrations needs a broker");
  return std::make_unique<RemoteSource>(std::move(brokers));
}

std::string ModeName(int mode) {
  // Looks the number up in the name table Thrift generates for the enum. A mode without a name
  // there, perhaps sent by a peer with other definitions, is shown as its number.
  const auto name = _NetworkMode_VALUES_TO_NAMES.find(mode);
  return name == _NetworkMode_VALUES_TO_NAMES.end() ? std::to_string(mode) : name->second;
}

}  // namespace ovra::client
