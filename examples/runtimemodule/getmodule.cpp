#include "runtimemodule.h"

// The library's one exported symbol (moduleserver_add_module hides the rest).
extern "C" ovra::moduleserverlib::ModuleBase* GetModule() {
  return new ovra::runtimemodule::RuntimeModule();
}
