/*
 * Keeps the last check of each name in a map, with a running count of the failed ones. Both change
 * under one lock, so the count matches the entries and Unhealthy need not walk them.
 */
#include "broker/healthstore.h"

namespace ovra::brokermodule {

std::optional<HealthEntry> MemoryHealthStore::Get(const std::string& name) const {
  moduleserverlib::Lock guard(lock);
  const auto it = entries.find(name);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

void MemoryHealthStore::Set(const std::string& name, const HealthEntry& entry) {
  moduleserverlib::Lock guard(lock);
  const auto [it, added] = entries.try_emplace(name, entry);
  if (!added) {
    // The old entry's share comes off before the new one's is added: failed again goes from 3 to 2
    // and back to 3.
    if (!it->second.health.healthy) --unhealthy;
    it->second = entry;
  }
  if (!entry.health.healthy) ++unhealthy;
}

void MemoryHealthStore::Erase(const std::string& name) {
  moduleserverlib::Lock guard(lock);
  const auto it = entries.find(name);
  if (it == entries.end()) return;
  if (!it->second.health.healthy) --unhealthy;
  entries.erase(it);
}

// A snapshot: an entry may be gone by the time the caller asks for it.
std::vector<std::string> MemoryHealthStore::Names() const {
  moduleserverlib::Lock guard(lock);
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& [name, entry] : entries) names.push_back(name);
  return names;
}

size_t MemoryHealthStore::Unhealthy() const {
  moduleserverlib::Lock guard(lock);
  return unhealthy;
}

}  // namespace ovra::brokermodule
