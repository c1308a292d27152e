// ProgressHandler: serves ProgressInterface. Each report is logged as one
// line with the reported operation, state or figures in place of errors,
// kept in the shared ReportBook and answered with a fresh request id.
// Thread safe (the book guards itself).
#pragma once

#include <memory>

#include "moduleserver/handlers/progressinterfacehandlerbase.h"
#include "reportbook.h"

namespace ovra::runtimemodule {

class ProgressHandler : public moduleserverlib::ProgressInterfaceHandlerBase {
 public:
  ProgressHandler(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                  std::shared_ptr<ReportBook> book);

  void HandleSetProjectOperationProgress(RequestId& result, const Caller& caller,
                                         const ChainId& chain_id, const ProjectId& project_id,
                                         ProjectProgressOperation::type operation) override;
  void HandleSetProjectState(RequestId& result, const Caller& caller, const ChainId& chain_id,
                             const ProjectId& project_id, ProjectState::type new_state) override;
  void HandleSetProjectMemInfo(RequestId& result, const Caller& caller, const ChainId& chain_id,
                               const ProjectId& project_id, const MemoryInfo& info) override;
  void HandleSetDeviceOperationProgress(RequestId& result, const Caller& caller,
                                        const ChainId& chain_id, const ServerId& server_id,
                                        ServerProgressOperation::type operation) override;
  void HandleSetDeviceState(RequestId& result, const Caller& caller, const ChainId& chain_id,
                            const ServerId& server_id, ServerState::type new_state) override;
  void HandleSetDeviceProgressData(RequestId& result, const Caller& caller, const ChainId& chain_id,
                                   const ServerId& server_id, const ProgressData& data) override;

 private:
  const std::shared_ptr<ReportBook> book;
};

}  // namespace ovra::runtimemodule
