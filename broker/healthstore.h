// HealthStore: where the results of the broker's health checks are kept, by
// module name, each with the address it was checked at, so that a view
// shows a result only while the record still has that address. The checker
// writes; views read. Memory form: MemoryHealthStore, this broker's own
// results. A shared registry has a form that lets one broker at a time
// check and shows every broker the same results (EtcdHealthStore).
// Implementations are thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "moduleserver_types.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::brokermodule {

// One name's last check: where, and what it found.
struct HealthEntry {
  std::string host;
  int32_t port = 0;
  RecordHealth health;

  bool At(const ModuleConnectionInfo& record) const {
    return record.host == host && record.port == port;
  }
};

class HealthStore {
 public:
  virtual ~HealthStore() = default;

  // Whether this broker is the one to check now.
  virtual bool Checking() { return true; }

  virtual std::optional<HealthEntry> Get(const std::string& name) const = 0;
  // Sets the entry of `name` to the result of a check just made.
  virtual void Set(const std::string& name, const HealthEntry& entry) = 0;
  virtual void Erase(const std::string& name) = 0;
  // The names that have an entry, sorted.
  virtual std::vector<std::string> Names() const = 0;
  // The entries whose last check failed.
  virtual size_t Unhealthy() const = 0;
  // A round of checks ended: what it set is to be seen by all.
  virtual void Flush() {}
};

// The results in a map of this process.
class MemoryHealthStore final : public HealthStore {
 public:
  std::optional<HealthEntry> Get(const std::string& name) const override;
  void Set(const std::string& name, const HealthEntry& entry) override;
  void Erase(const std::string& name) override;
  std::vector<std::string> Names() const override;
  size_t Unhealthy() const override;

 private:
  mutable moduleserverlib::Mutex lock;
  std::map<std::string, HealthEntry> entries GUARDED_BY(lock);
  size_t unhealthy GUARDED_BY(lock) = 0;
};

}  // namespace ovra::brokermodule
