#include "moduleserver/outbound/brokercache.h"

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/modulelog.h"
#include "moduleserver/wire/records.h"

namespace ovra::moduleserverlib {

BrokerCache::BrokerCache(size_t maxAddressEntries) : maxAddressEntries(maxAddressEntries) {}

void BrokerCache::Log(const std::string& text, int level) { ModuleLog::Instance().Log(level, text); }

void BrokerCache::Resolve(ModuleConnection& record) {
  bool found;
  // A record with both name and address is looked up by name, so a cached address replaces the one
  // it came with.
  if (!record.HasAddress() || record.HasName()) {
    found = FindByName(record.info.name, record.interfaceName, record);
  } else {
    found = FindByAddress(record.info.host, record.info.port, record.interfaceName, record);
  }
  // The mutex is free between the find and this add, so two threads may both miss; the later Add
  // then replaces the earlier entry.
  if (!found) Add(record);
}

bool BrokerCache::FindByName(std::string_view name, std::string_view interfaceName,
                             ModuleConnection& out) {
  StackText key;
  ModuleConnection::AppendNameKey(key, TrimBlanks(name), interfaceName);
  Lock<Mutex> guard(lock);
  auto found = entries.find(key.view());
  if (found == entries.end()) return false;
  Touch(found->second);
  out = found->second.record;
  return true;
}

bool BrokerCache::FindByAddress(std::string_view host, int32_t port,
                                std::string_view interfaceName, ModuleConnection& out) {
  const std::string_view trimmed = TrimBlanks(host);
  Lock<Mutex> guard(lock);
  for (auto& [key, entry] : entries) {
    const ModuleConnection& record = entry.record;
    if (record.info.port == port && record.info.host == trimmed &&
        record.interfaceName == interfaceName) {
      Touch(entry);
      out = record;
      return true;
    }
  }
  return false;
}

void BrokerCache::Add(const ModuleConnection& record) {
  if (!record.HasAddress() || !Storable(record)) return;
  Lock<Mutex> guard(lock);
  const std::string key = record.GetKey();
  // The end() is a placeholder: a named entry keeps it, a new nameless one gets its list position
  // below.
  auto [position, inserted] = entries.try_emplace(key, Entry{record, addressUse.end()});
  Entry& entry = position->second;
  if (!inserted) {
    entry.record.ClearConnections();
    // Only the record is replaced; `use` still points at the key's existing place in the list.
    entry.record = record;
  }
  if (!record.HasName()) {
    if (inserted) entry.use = addressUse.insert(addressUse.begin(), key);
    Touch(entry);
  }
  Log(EscapeForLog(ToString(record)) + " added", Severity::DEBUG_);
  EvictBeyondBound();
}

void BrokerCache::Follow(const ModuleConnectionInfo& info) {
  const std::string_view name = TrimBlanks(info.name);
  if (name.empty() || name.size() > kMaxModuleNameBytes) return;  // never cached
  if (TrimBlanks(info.host).size() > kMaxHostBytes) {
    Lock<Mutex> guard(lock);
    DropName(name, "moved to an address not kept");
    return;
  }
  const ModuleConnection moved(info);
  Lock<Mutex> guard(lock);
  if (!moved.HasAddress()) {
    DropName(name, "moved to an address not kept");
    return;
  }
  const std::string prefix = NamePrefix(moved.info.name);
  for (auto at = entries.lower_bound(prefix);
       at != entries.end() && at->first.starts_with(prefix); ++at) {
    ModuleConnection& record = at->second.record;
    if (record.info.host == moved.info.host && record.info.port == moved.info.port &&
        record.info.mode == moved.info.mode) {
      continue;
    }
    record.ClearConnections();
    const std::string service = record.interfaceName;
    record = ModuleConnection(moved.info);
    record.interfaceName = service;
    Log(EscapeForLog(ToString(record)) + " added (moved at the broker)", Severity::DEBUG_);
  }
}

void BrokerCache::Drop(std::string_view name) {
  const std::string_view trimmed = TrimBlanks(name);
  if (trimmed.size() > kMaxModuleNameBytes) return;  // never cached
  Lock<Mutex> guard(lock);
  DropName(trimmed, "removed at the broker");
}

void BrokerCache::DropNamed() {
  Lock<Mutex> guard(lock);
  for (auto at = entries.begin(); at != entries.end();) {
    ModuleConnection& record = at->second.record;
    if (!record.HasName()) {
      ++at;
      continue;
    }
    record.ClearConnections();
    Log(EscapeForLog(ToString(record)) + " dropped (broker watch starts again)", Severity::DEBUG_);
    at = entries.erase(at);
  }
}

size_t BrokerCache::Size() {
  Lock<Mutex> guard(lock);
  return entries.size();
}

bool BrokerCache::Storable(const ModuleConnection& record) {
  return record.info.host.size() <= kMaxHostBytes &&
         record.info.name.size() <= kMaxModuleNameBytes;
}

void BrokerCache::Touch(Entry& entry) {
  // A named entry has no node in the list, so its `use` must not be spliced.
  if (entry.record.HasName()) return;
  addressUse.splice(addressUse.begin(), addressUse, entry.use);
}

void BrokerCache::EvictBeyondBound() {
  // With a bound of 2 and nameless keys a, b, c added in turn, the list reads c, b, a and a is
  // dropped.
  while (addressUse.size() > maxAddressEntries) {
    auto oldest = entries.find(addressUse.back());
    oldest->second.record.ClearConnections();
    Log(EscapeForLog(ToString(oldest->second.record)) + " dropped (least recently used)",
        Severity::DEBUG_);
    entries.erase(oldest);
    addressUse.pop_back();
  }
}

void BrokerCache::DropName(std::string_view name, std::string_view why) {
  const std::string prefix = NamePrefix(name);
  auto at = entries.lower_bound(prefix);
  while (at != entries.end() && at->first.starts_with(prefix)) {
    at->second.record.ClearConnections();
    Log(EscapeForLog(ToString(at->second.record)) + " dropped (" + std::string(why) + ")",
        Severity::DEBUG_);
    at = entries.erase(at);
  }
}

std::string BrokerCache::NamePrefix(std::string_view name) {
  return ModuleConnection::NameKey(name, "");
}

}  // namespace ovra::moduleserverlib
