// The library's one exported symbol. Everything else, the framework included,
// stays private to the library (the link uses --exclude-libs,ALL).
#include "broker/module.h"

extern "C" __attribute__((visibility("default"))) ovra::moduleserverlib::ModuleBase* GetModule() {
  return new ovra::brokermodule::Module;
}
