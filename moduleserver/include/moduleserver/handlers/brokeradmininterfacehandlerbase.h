// BrokerAdminInterfaceHandlerBase: serves BrokerAdminInterface, the read-only
// operator view of a broker's registry, by running each operation as a
// protected call of the matching Handle operation. List pages are bounded by
// kMaxPageRecords and watch waits by kMaxWatchWaitMs whatever the caller
// asks for.
#pragma once

#include <cstdint>

#include "BrokerAdminInterface.h"
#include "moduleserver/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

class BrokerAdminInterfaceHandlerBase : public InterfaceHandler<BrokerAdminInterfaceIf> {
 public:
  static constexpr int32_t kMaxPageRecords = 1000;
  static constexpr int32_t kMaxWatchWaitMs = 60000;

  explicit BrokerAdminInterfaceHandlerBase(std::shared_ptr<ModuleCommunicator> communicator)
      : InterfaceHandler(std::move(communicator), "BrokerAdminInterface") {}

  void List(RegistrationPage& result, const std::string& prefix, const std::string& after,
            int32_t limit) override {
    const int32_t bounded = limit < 1 || limit > kMaxPageRecords ? kMaxPageRecords : limit;
    ProtectedCall([&] { HandleList(result, prefix, after, bounded); });
  }
  void GetCounters(RegistryCounters& result) override {
    ProtectedCall([&] { HandleGetCounters(result); });
  }
  void Watch(WatchAnswer& result, const std::string& prefix, int64_t after_revision,
             int32_t wait_ms) override {
    const int32_t bounded = wait_ms < 0 ? 0 : wait_ms > kMaxWatchWaitMs ? kMaxWatchWaitMs : wait_ms;
    ProtectedCall([&] { HandleWatch(result, prefix, after_revision, bounded); });
  }

  // `limit` is from 1 to kMaxPageRecords.
  virtual void HandleList(RegistrationPage& result, const std::string& prefix,
                          const std::string& after, int32_t limit) = 0;
  virtual void HandleGetCounters(RegistryCounters& result) = 0;
  // `wait_ms` is from 0 to kMaxWatchWaitMs.
  virtual void HandleWatch(WatchAnswer& result, const std::string& prefix,
                           int64_t after_revision, int32_t wait_ms) = 0;
};

}  // namespace ovra::moduleserverlib
