// BrokerAdminInterfaceHandlerBase: serves BrokerAdminInterface, the read-only
// operator view of a broker's registry, by running each operation as a
// protected call of the matching Handle operation. List pages are bounded by
// kMaxPageRecords whatever the caller asks for.
#pragma once

#include <cstdint>

#include "BrokerAdminInterface.h"
#include "moduleserverlib/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

class BrokerAdminInterfaceHandlerBase : public InterfaceHandler<BrokerAdminInterfaceIf> {
 public:
  static constexpr int32_t kMaxPageRecords = 1000;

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

  // `limit` is from 1 to kMaxPageRecords.
  virtual void HandleList(RegistrationPage& result, const std::string& prefix,
                          const std::string& after, int32_t limit) = 0;
  virtual void HandleGetCounters(RegistryCounters& result) = 0;
};

}  // namespace ovra::moduleserverlib
