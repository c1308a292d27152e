// StatisticInterfaceHandlerBase: serves StatisticInterface by running each
// operation as a protected call of the matching Handle operation.
#pragma once

#include "StatisticInterface.h"
#include "moduleserver/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

class StatisticInterfaceHandlerBase : public InterfaceHandler<StatisticInterfaceIf> {
 public:
  explicit StatisticInterfaceHandlerBase(std::shared_ptr<ModuleCommunicator> communicator)
      : InterfaceHandler(std::move(communicator), "StatisticInterface") {}

  void GetStatistics(ModuleStatistics& result) override {
    ProtectedCall([&] { HandleGetStatistics(result); });
  }
  void GetCallerStatistics(ModuleCallerStatistics& result) override {
    ProtectedCall([&] { HandleGetCallerStatistics(result); });
  }

  virtual void HandleGetStatistics(ModuleStatistics& result) = 0;
  virtual void HandleGetCallerStatistics(ModuleCallerStatistics& result) = 0;
};

}  // namespace ovra::moduleserverlib
