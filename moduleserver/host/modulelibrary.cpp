/*
 * Loads a module library, looks up its GetModule function and makes module objects with it; a
 * failed step becomes a StartupError.
 */
#include "host/modulelibrary.h"

#include <dlfcn.h>

#include <filesystem>

#include "host/startuperror.h"

namespace ovra::host {

namespace {

std::string LastDlError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

ModuleLibrary::ModuleLibrary(const std::string& path) : path(path) {
  // RTLD_NOW makes an unresolved function fail here, at start-up, and not at its first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw StartupError("cannot load module library: " + LastDlError());
  dlerror();
  void* symbol = dlsym(handle, "GetModule");
  if (!symbol) throw StartupError("module library " + path + " exports no GetModule");
  getModule = reinterpret_cast<GetModuleFunction>(symbol);
}

std::unique_ptr<moduleserverlib::ModuleBase> ModuleLibrary::CreateModule() const {
  std::unique_ptr<moduleserverlib::ModuleBase> module(getModule());
  if (!module) throw StartupError("GetModule of " + path + " gave no module");
  return module;
}

std::string DefaultModulePath() {
  std::error_code error;
  // An executable at /opt/x/bin/moduleserver gives /opt/x/lib/libBrokerModule.so. If the link
  // cannot be read, the bare file name leaves the search to dlopen.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "libBrokerModule.so";
  return (executable.parent_path().parent_path() / "lib" / "libBrokerModule.so").string();
}

}  // namespace ovra::host
