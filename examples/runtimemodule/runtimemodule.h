// RuntimeModule: the module that collects what the other modules report
// about failures and progress. Beside the default services it serves
// RuntimeErrorInterface and ProgressInterface; both handlers share one
// ReportBook. Driven by the host on one thread.
#pragma once

#include <memory>

#include "moduleserver/modulebase.h"
#include "reportbook.h"

namespace ovra::runtimemodule {

class RuntimeModule : public moduleserverlib::ModuleBase {
 public:
  std::shared_ptr<moduleserverlib::RuntimeErrorInterfaceHandlerBase>
  GetRuntimeErrorInterfaceHandler() override;
  std::shared_ptr<moduleserverlib::ProgressInterfaceHandlerBase> GetProgressInterfaceHandler()
      override;

 private:
  const std::shared_ptr<ReportBook> book = std::make_shared<ReportBook>();
};

}  // namespace ovra::runtimemodule
