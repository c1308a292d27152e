// ModuleLibrary: one module library loaded with dlopen(RTLD_NOW | RTLD_LOCAL)
// and its exported GetModule. The library is never unloaded: detached
// watchdog workers of the module may still be running its code when the host
// ends, so it stays mapped until the process exits. Used on one thread.
#pragma once

#include <memory>
#include <string>

#include "moduleserver/modulebase.h"

namespace ovra::host {

class ModuleLibrary {
 public:
  // Throws StartupError when the library cannot be loaded, exports no
  // GetModule, or was built against another SDK version than the host.
  explicit ModuleLibrary(const std::string& path);

  // A new module object from GetModule, destroyed through its virtual
  // destructor. Throws StartupError when GetModule gives none.
  std::unique_ptr<moduleserverlib::ModuleBase> CreateModule() const;

  const std::string& GetPath() const { return path; }

 private:
  using GetModuleFunction = moduleserverlib::ModuleBase* (*)();

  void CheckSdkVersion(void* handle) const;

  std::string path;
  GetModuleFunction getModule = nullptr;
};

// libBrokerModule.so in ../lib beside the running executable.
std::string DefaultModulePath();

}  // namespace ovra::host
