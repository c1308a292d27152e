/*
 * Loads a module library and refuses it unless its SDK version text equals the host's. The
 * constructor opens the library, looks up GetModule, checks the version and only then keeps the
 * function pointer, which CreateModule calls later. Each failure of these steps comes out as a
 * StartupError.
 */
#include "host/app/modulelibrary.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "host/server/startuperror.h"
#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/sdkversion.h"

namespace ovra::host {

namespace {

std::string LastDlError() {
  // dlerror gives null when no error is pending, and a std::string must not be built from null.
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

ModuleLibrary::ModuleLibrary(const std::string& path) : path(path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw StartupError("cannot load module library: " + LastDlError());
  dlerror();
  void* symbol = dlsym(handle, "GetModule");
  if (!symbol) throw StartupError("module library " + path + " exports no GetModule");
  CheckSdkVersion(handle);
  getModule = reinterpret_cast<GetModuleFunction>(symbol);
}

void ModuleLibrary::CheckSdkVersion(void* handle) const {
  const std::string ours = MODULESERVER_SDK_VERSION;
  const char* theirs = static_cast<const char*>(dlsym(handle, MODULESERVER_SDK_VERSION_SYMBOL));
  if (!theirs) {
    throw StartupError("module library " + path + " names no SDK version (" +
                       MODULESERVER_SDK_VERSION_SYMBOL + "): build it with " +
                       "moduleserver_add_module against the SDK " + ours);
  }
  // Read within a bound: the text is the library's, not ours.
  const std::string version(theirs, strnlen(theirs, 32));
  // The two must be the same text, so 1.4.0 against 1.4.1 is refused: host and module share C++
  // classes, whose layout may differ between versions.
  if (version != ours) {
    throw StartupError("module library " + path + " was built against the SDK " +
                       moduleserverlib::EscapeForLog(version) + ", this host against " + ours +
                       ": rebuild the module against the host's SDK");
  }
}

std::unique_ptr<moduleserverlib::ModuleBase> ModuleLibrary::CreateModule() const {
  std::unique_ptr<moduleserverlib::ModuleBase> module(getModule());
  if (!module) throw StartupError("GetModule of " + path + " gave no module");
  return module;
}

std::string DefaultModulePath() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // The bare name has no slash, so dlopen looks for it in the system's library search paths.
  if (error) return "libBrokerModule.so";
  // /opt/app/bin/host gives /opt/app/lib/libBrokerModule.so: the first parent_path drops the file
  // name, the second the bin directory.
  return (executable.parent_path().parent_path() / "lib" / "libBrokerModule.so").string();
}

}  // namespace ovra::host
