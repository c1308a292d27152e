// DefaultStatisticInterfaceHandler: answers StatisticInterface from the
// module's CallStatistics. Stateless; thread safe.
#pragma once

#include "moduleserverlib/handlers/statisticinterfacehandlerbase.h"

namespace ovra::moduleserverlib {

class DefaultStatisticInterfaceHandler : public StatisticInterfaceHandlerBase {
 public:
  explicit DefaultStatisticInterfaceHandler(std::shared_ptr<ModuleCommunicator> communicator)
      : StatisticInterfaceHandlerBase(std::move(communicator)) {}

  void HandleGetStatistics(ModuleStatistics& result) override;
  void HandleGetCallerStatistics(ModuleCallerStatistics& result) override;
};

}  // namespace ovra::moduleserverlib
