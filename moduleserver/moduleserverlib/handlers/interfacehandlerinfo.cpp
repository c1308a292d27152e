#include "moduleserver/handlers/interfacehandlerinfo.h"

namespace ovra::moduleserverlib {

InterfaceHandlerInfo MakeInterfaceHandlerInfo(std::any, std::shared_ptr<ModuleCommunicator>) {
  return InterfaceHandlerInfo();
}

}  // namespace ovra::moduleserverlib
