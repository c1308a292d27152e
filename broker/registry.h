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
//
// A registry may expire records: one not stored again within its time to
// live disappears (a repeated Store renews it). How the time to live is set
// is the backend's own (the in-memory table takes it at construction); what
// expired is told to the ExpiryListener set with SetExpiryListener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "moduleserver_types.h"

namespace ovra::brokermodule {

class ChangeFeed;

// The backend of a Registry failed; what() is the backend's reason, which may
// carry text from outside this process.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Told by a registry what its expiry does. Called on a thread of the
// registry, one call at a time and never while the registry holds a lock of
// its records; a call that throws loses that report only.
class ExpiryListener {
 public:
  virtual ~ExpiryListener() = default;

  // `record` was not stored again within the time to live and is gone.
  virtual void Expired(const ModuleConnectionInfo& record) = 0;

  // Expiry stopped dropping records, or started again: `due` of the `held`
  // records are past their time. Backends that never pause do not call them.
  virtual void ExpiryPaused(size_t due, size_t held) { (void)due, (void)held; }
  virtual void ExpiryResumed(size_t due, size_t held) { (void)due, (void)held; }
};

// What a replicated backend counts since it started; zeros for a table of
// its own.
struct BackendCounters {
  size_t pendingWrites = 0;     // answered, not yet committed or superseded
  size_t supersededWrites = 0;  // never landed: a newer write to the name came first
  size_t watchLosses = 0;       // watches of the backend lost, silent ones included
  size_t spaceAlarms = 0;       // times the backend was seen out of space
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

  // Erases the record of that name only while it still has this host and
  // port; true when it did. This form finds, then removes, so a Store
  // landing between the two is lost; a backend that can do both under one
  // lock overrides it.
  virtual bool RemoveAt(const std::string& name, const std::string& host, int32_t port) {
    ModuleConnectionInfo found;
    if (!Find(name, found) || found.host != host || found.port != port) return false;
    Remove(name);
    return true;
  }

  // The number of records; while others write, it may be out of date.
  virtual size_t Size() const = 0;

  // The most names the registry holds.
  virtual size_t MaxRecords() const = 0;

  // Where expiry is reported from now on; nullptr (the start): nowhere. Once
  // it returns, no call to an earlier listener runs, so the owner of a
  // listener sets nullptr before the listener dies. A registry that never
  // expires records ignores it.
  virtual void SetExpiryListener(ExpiryListener* listener) { (void)listener; }

  // Up to `limit` records whose name starts with `prefix` and sorts after
  // `after` (bytewise), by name; `more` tells whether further records match.
  // Records written meanwhile may or may not be seen. A backend that cannot
  // list throws RegistryError.
  virtual std::vector<ModuleConnectionInfo> List(const std::string& prefix,
                                                 const std::string& after, size_t limit,
                                                 bool& more) const {
    (void)prefix, (void)after, (void)limit, (void)more;
    throw RegistryError("this registry cannot list its records");
  }

  // Empty while the backend agrees with the store behind it; else why it does
  // not. A table of its own, like the in-memory one, is always in sync.
  virtual std::string SyncProblem() const { return {}; }

  virtual BackendCounters Backend() const { return {}; }

  // Where watchers learn of the registry's changes; null when it tells none.
  // Owned by the registry; its revisions are those List pages are taken at
  // (read Revision() before the page).
  virtual ChangeFeed* Changes() const { return nullptr; }
};

}  // namespace ovra::brokermodule
