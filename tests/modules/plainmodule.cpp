// libPlainModule.so: a module that is no broker, serving the three default
// services only; end-to-end tests host it beside a broker.
#include "moduleserverlib/modulebase.h"

extern "C" __attribute__((visibility("default"))) ovra::moduleserverlib::ModuleBase* GetModule() {
  return new ovra::moduleserverlib::ModuleBase();
}
