// Registry: where the broker keeps the ModuleConnectionInfo records of the
// registered modules, keyed by exact module name. The broker Module owns one
// and shares it with its handlers, which trim and check what callers send;
// a registry only stores, finds and removes. Implementations are thread safe:
// handlers call them from many server threads at once.
//
// A backend that cannot carry out an operation (unreachable, refused, timed
// out) throws RegistryError, whose text says why; it is thrown instead of a
// status returned so that a backend that never fails (the in-memory table)
// pays nothing on its path, and so that a refusal by a full registry (false
// from Store) stays an ordinary answer, not a failure. A failed operation may
// or may not have taken effect. Running out of memory is no backend failure:
// it throws std::bad_alloc as before.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "moduleserver_types.h"

namespace ovra::brokermodule {

// The backend of a Registry failed; what() is the backend's reason, which may
// carry text from outside this process.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Inserts the record under info.name, replacing every field of an earlier
  // one. False, storing nothing, when the name is new and the registry holds
  // MaxRecords() names.
  virtual bool Store(const ModuleConnectionInfo& info) = 0;

  // Copies the record into `out` and returns true; else sets `out` to a
  // default record and returns false. After a RegistryError `out` is
  // unspecified.
  virtual bool Find(const std::string& name, ModuleConnectionInfo& out) const = 0;

  // Erases the record of that name, if any.
  virtual void Remove(const std::string& name) = 0;

  // The number of records; while others write, it may be out of date.
  virtual size_t Size() const = 0;

  // The most names the registry holds.
  virtual size_t MaxRecords() const = 0;
};

}  // namespace ovra::brokermodule
