// ProgressInterfaceHandlerBase: serves ProgressInterface by running each
// operation as a protected call of the matching Handle operation. Thread
// safety is that of the derived class: calls arrive on several threads at once.
#pragma once

#include "ProgressInterface.h"
#include "moduleserver/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

// Takes in progress, state and memory reports about projects and devices and leaves the work on
// them to a derived class. A call enters through a public override and runs the Handle method of
// the same name on the same thread, so the reply waits for that method. The class adds no state of
// its own and demands no order among the calls.
class ProgressInterfaceHandlerBase : public InterfaceHandler<ProgressInterfaceIf> {
 public:
  // The base keeps only a weak link, so this handler does not keep the communicator alive; logging
  // through it throws once the communicator is gone.
  explicit ProgressInterfaceHandlerBase(std::shared_ptr<ModuleCommunicator> communicator)
      : InterfaceHandler(std::move(communicator), "ProgressInterface") {}

  // InterfaceHandler's ResetProgress sends the operation of this name with IDLE_ when a failed
  // call concerned a project (subject 1, validity 1 or 3), so IDLE_ can arrive because work
  // failed.
  void SetProjectOperationProgress(RequestId& result, const Caller& caller, const ChainId& chain_id,
                                   const ProjectId& project_id,
                                   ProjectProgressOperation::type operation) override {
    // Capturing by reference works because ProtectedCall runs the lambda before it returns; work
    // put off until later would need its own copies.
    ProtectedCall([&] {
      HandleSetProjectOperationProgress(result, caller, chain_id, project_id, operation);
    });
  }
  void SetProjectState(RequestId& result, const Caller& caller, const ChainId& chain_id,
                       const ProjectId& project_id, ProjectState::type new_state) override {
    ProtectedCall([&] { HandleSetProjectState(result, caller, chain_id, project_id, new_state); });
  }
  void SetProjectMemInfo(RequestId& result, const Caller& caller, const ChainId& chain_id,
                         const ProjectId& project_id, const MemoryInfo& info) override {
    ProtectedCall([&] { HandleSetProjectMemInfo(result, caller, chain_id, project_id, info); });
  }
  // For devices ResetProgress is stricter: subject 2 with validity 3 sends IDLE_, while subject 2
  // with validity 1 sends nothing.
  void SetDeviceOperationProgress(RequestId& result, const Caller& caller, const ChainId& chain_id,
                                  const ServerId& server_id,
                                  ServerProgressOperation::type operation) override {
    ProtectedCall(
        [&] { HandleSetDeviceOperationProgress(result, caller, chain_id, server_id, operation); });
  }
  void SetDeviceState(RequestId& result, const Caller& caller, const ChainId& chain_id,
                      const ServerId& server_id, ServerState::type new_state) override {
    ProtectedCall([&] { HandleSetDeviceState(result, caller, chain_id, server_id, new_state); });
  }
  void SetDeviceProgressData(RequestId& result, const Caller& caller, const ChainId& chain_id,
                             const ServerId& server_id, const ProgressData& data) override {
    ProtectedCall([&] { HandleSetDeviceProgressData(result, caller, chain_id, server_id, data); });
  }

  // A throw does not clear result: what the implementation set before it is what the caller
  // receives.
  virtual void HandleSetProjectOperationProgress(RequestId& result, const Caller& caller,
                                                 const ChainId& chain_id,
                                                 const ProjectId& project_id,
                                                 ProjectProgressOperation::type operation) = 0;
  virtual void HandleSetProjectState(RequestId& result, const Caller& caller,
                                     const ChainId& chain_id, const ProjectId& project_id,
                                     ProjectState::type new_state) = 0;
  virtual void HandleSetProjectMemInfo(RequestId& result, const Caller& caller,
                                       const ChainId& chain_id, const ProjectId& project_id,
                                       const MemoryInfo& info) = 0;
  virtual void HandleSetDeviceOperationProgress(RequestId& result, const Caller& caller,
                                                const ChainId& chain_id, const ServerId& server_id,
                                                ServerProgressOperation::type operation) = 0;
  virtual void HandleSetDeviceState(RequestId& result, const Caller& caller,
                                    const ChainId& chain_id, const ServerId& server_id,
                                    ServerState::type new_state) = 0;
  // No lock is held around this call, so an implementation that keeps data per server must guard
  // it against two calls for one server_id at once.
  virtual void HandleSetDeviceProgressData(RequestId& result, const Caller& caller,
                                           const ChainId& chain_id, const ServerId& server_id,
                                           const ProgressData& data) = 0;
};

}  // namespace ovra::moduleserverlib
