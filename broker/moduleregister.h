// ModuleRegister: the broker's in-memory table of registered modules, keyed by
// exact module name. Owned by one BrokerModuleInterfaceHandler. Thread safe:
// every operation holds the one lock for its whole run, copies included.
//
// Each record is its own key (by its `name`), so a name is stored once, and
// the table is hashed: a lookup costs the same at a hundred records as at a
// million, which keeps the lock's hold short under many callers; the lock
// spins briefly before it sleeps.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "moduleserverlib/sync/spinningmutex.h"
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
  // Hash and equality of records by their exact name bytes; names look up
  // records without building one.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    size_t operator()(const ModuleConnectionInfo& info) const { return (*this)(info.name); }
  };
  struct SameName {
    using is_transparent = void;
    static std::string_view Name(std::string_view name) { return name; }
    static std::string_view Name(const ModuleConnectionInfo& info) { return info.name; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return Name(a) == Name(b); }
  };

  mutable moduleserverlib::SpinningMutex lock;  // guards records
  std::unordered_set<ModuleConnectionInfo, NameHash, SameName> records;
};

}  // namespace ovra::brokermodule
