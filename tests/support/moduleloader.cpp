/*
 * Resolves the GetModule function a library exports and wraps the module it makes in a unique_ptr.
 */
#include "support/moduleloader.h"

#include <dlfcn.h>

#include <stdexcept>

namespace ovra::testing {

void* OpenModuleLibrary(const std::string& path) {
  // Never closed: opening again only raises the library's reference count.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error("dlopen " + path + ": " + dlerror());
  return handle;
}

GetModuleFunction FindGetModule(const std::string& path) {
  void* symbol = dlsym(OpenModuleLibrary(path), "GetModule");
  if (symbol == nullptr) throw std::runtime_error("no GetModule in " + path);
  return reinterpret_cast<GetModuleFunction>(symbol);
}

std::unique_ptr<moduleserverlib::ModuleBase> LoadModule(const std::string& path) {
  // Deleting the module runs code inside the library, which is still mapped then because its
  // handle is never closed.
  return std::unique_ptr<moduleserverlib::ModuleBase>(FindGetModule(path)());
}

}  // namespace ovra::testing
