// ModuleRegister: the broker's in-memory table of registered modules, keyed by
// exact module name. Owned by one BrokerModuleInterfaceHandler. Thread safe:
// every operation holds the one lock for its whole run, copies included.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "moduleserver_types.h"

namespace ovra::brokermodule {

class ModuleRegister {
 public:
  ModuleRegister() = default;
  virtual ~ModuleRegister() = default;
  ModuleRegister(const ModuleRegister&) = delete;
  ModuleRegister& operator=(const ModuleRegister&) = delete;

  // Inserts the record under info.name, replacing every field of an earlier one.
  void Store(const ModuleConnectionInfo& info);

  // Copies the record into `out` and returns true; else sets `out` to a default
  // record and returns false.
  bool Find(const std::string& name, ModuleConnectionInfo& out) const;

  // Erases the record of that name, if any.
  void Remove(const std::string& name);

  size_t Size() const;

 private:
  mutable std::mutex lock;  // guards records
  std::map<std::string, ModuleConnectionInfo, std::less<>> records;
};

}  // namespace ovra::brokermodule
