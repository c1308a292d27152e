// RuntimeErrorHandler: serves RuntimeErrorInterface. Each report is logged
// as one line, kept in the shared ReportBook and answered with a fresh
// request id. Thread safe (the book guards itself).
#pragma once

#include <memory>

#include "moduleserver/handlers/runtimeerrorinterfacehandlerbase.h"
#include "reportbook.h"

namespace ovra::runtimemodule {

class RuntimeErrorHandler : public moduleserverlib::RuntimeErrorInterfaceHandlerBase {
 public:
  RuntimeErrorHandler(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                      std::shared_ptr<ReportBook> book);

  void HandleSetDashboardError(RequestId& result, const Caller& caller, const ChainId& chain_id,
                               const std::string& id,
                               const std::vector<ErrorDefinition>& errors) override;
  void HandleSetProjectError(RequestId& result, const Caller& caller, const ChainId& chain_id,
                             const ProjectId& project_id,
                             const std::vector<ErrorDefinition>& errors) override;
  void HandleSetDeviceError(RequestId& result, const Caller& caller, const ChainId& chain_id,
                            const ServerId& server_id,
                            const std::vector<ErrorDefinition>& errors) override;

 private:
  const std::shared_ptr<ReportBook> book;
};

}  // namespace ovra::runtimemodule
