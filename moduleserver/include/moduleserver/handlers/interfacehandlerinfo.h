// InterfaceHandlerInfo: what a failed handler call concerned, and so which
// reports its failure gets: a runtime error for the dashboard, a project or a
// device, and a progress reset for a project or a device. A plain value.
#pragma once

#include <any>
#include <cstdint>
#include <memory>

#include "moduleserver_types.h"

namespace ovra::moduleserverlib {

class ModuleCommunicator;

struct InterfaceHandlerInfo {
  ProjectId project;
  ServerId server;
  // 1 or 3: the project's id may be reported; 3: the server's id as well.
  int32_t validity = 0;
  // 1: a project; 2 or 3: the device named by `server`; else nothing.
  int32_t subject = 0;
  // Report runtime errors to the dashboard instead of a project or device.
  bool dashboard = true;

  bool ProjectUsable() const { return validity == 1 || validity == 3; }
  bool ServerUsable() const { return validity == 3; }
  bool ConcernsProject() const { return subject == 1; }
  bool ConcernsDevice() const { return subject == 2 || subject == 3; }
};

// The info for a call with the given (type-erased copy of its) arguments.
// This library knows no service whose arguments name a project or a device,
// so it returns the defaults.
InterfaceHandlerInfo MakeInterfaceHandlerInfo(std::any arguments,
                                              std::shared_ptr<ModuleCommunicator> communicator);

}  // namespace ovra::moduleserverlib
