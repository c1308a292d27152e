// Loading a module library the way the host does: dlopen with RTLD_NOW |
// RTLD_LOCAL, then the exported C-linkage GetModule. A library once opened
// stays loaded until the process ends, so objects it made (modules, handlers,
// shared_ptr control blocks) may outlive any test. Thread safe.
#pragma once

#include <memory>
#include <string>

#include "moduleserver/modulebase.h"

namespace ovra::testing {

using GetModuleFunction = ovra::moduleserverlib::ModuleBase* (*)();

// The dlopen handle of the library at `path`; throws std::runtime_error with
// dlerror()'s text when it cannot be loaded.
void* OpenModuleLibrary(const std::string& path);

// The library's GetModule; throws std::runtime_error when it is not exported.
GetModuleFunction FindGetModule(const std::string& path);

// A new module from the library, destroyed through its virtual destructor.
std::unique_ptr<moduleserverlib::ModuleBase> LoadModule(const std::string& path);

#ifdef BROKER_MODULE_PATH
// A new module from the built libBrokerModule.so.
inline std::unique_ptr<moduleserverlib::ModuleBase> LoadBrokerModule() {
  return LoadModule(BROKER_MODULE_PATH);
}
#endif

}  // namespace ovra::testing
