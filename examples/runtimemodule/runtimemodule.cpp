/*
 * Makes a new handler at each call and passes it the module's communicator and its one book, so
 * handlers made at different times still share state.
 */
#include "runtimemodule.h"

#include "progresshandler.h"
#include "runtimeerrorhandler.h"

namespace ovra::runtimemodule {

std::shared_ptr<moduleserverlib::RuntimeErrorInterfaceHandlerBase>
RuntimeModule::GetRuntimeErrorInterfaceHandler() {
  return std::make_shared<RuntimeErrorHandler>(GetCommunicator(), book);
}

std::shared_ptr<moduleserverlib::ProgressInterfaceHandlerBase>
RuntimeModule::GetProgressInterfaceHandler() {
  return std::make_shared<ProgressHandler>(GetCommunicator(), book);
}

}  // namespace ovra::runtimemodule
