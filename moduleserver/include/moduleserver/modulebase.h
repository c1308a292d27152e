// ModuleBase: the module object a host drives. It holds the host's
// communicator, creates the default handlers at initialisation, and offers
// three hooks the host may call. The host calls it on one thread, in the order
// of the host contract: Initialize, then the handler accessors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "moduleserver/modulecommunicator.h"
#include "moduleserver/moduleinterfacehandlers.h"
#include "moduleserver/moduleoptions.h"
#include "moduleserver/optiondescription.h"

namespace ovra::moduleserverlib {

class ModuleBase : public ModuleInterfaceHandlers {
 public:
  ModuleBase() = default;
  ~ModuleBase() override;

  virtual void HostHook1(std::shared_ptr<void> hostObject, int32_t value);
  virtual void HostHook2();
  virtual void HostHook3(int32_t value);

  // Stores the communicator, creates the default handlers, sets up the module
  // log and the pool limit, and logs the options, the arguments and
  // "Initializing <name>...". Exceptions propagate to the host; an empty
  // communicator or options pointer is refused (ERROR_NO_SHARED_POINTER)
  // before anything changes.
  virtual void Initialize(std::shared_ptr<ModuleCommunicator> communicator,
                          std::shared_ptr<ModuleOptions> options,
                          const std::vector<std::string>& arguments);

  std::shared_ptr<ModuleCommunicator> GetCommunicator() const { return communicator; }

  // The module's own options, beside FrameworkOptions(): the host lists them
  // in --help, checks a given value before Initialize and warns of a given
  // option neither table names. None by default. Callable before Initialize.
  virtual OptionTable GetOptionDescriptions() const;

 protected:
  void CreateDefaultHandlers(std::shared_ptr<ModuleCommunicator> communicator);
  void LogModuleOptions(const std::shared_ptr<ModuleOptions>& options);
  void LogModuleArguments(const std::vector<std::string>& arguments);

 private:
  std::shared_ptr<ModuleCommunicator> communicator;
};

}  // namespace ovra::moduleserverlib

// The one symbol a module library exports: a new module owned by the caller.
extern "C" ovra::moduleserverlib::ModuleBase* GetModule();
