#include "moduleserverlib/outbound/brokercache.h"

#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/diagnostics/modulelog.h"
#include "moduleserverlib/wire/records.h"

namespace ovra::moduleserverlib {

BrokerCache::BrokerCache(size_t maxAddressEntries) : maxAddressEntries(maxAddressEntries) {}

void BrokerCache::Log(const std::string& text, int level) { ModuleLog::Instance().Log(level, text); }

void BrokerCache::Resolve(ModuleConnection& record) {
  bool found;
  if (!record.HasAddress() || record.HasName()) {
    found = FindByName(record.info.name, record.interfaceName, record);
  } else {
    found = FindByAddress(record.info.host, record.info.port, record.interfaceName, record);
  }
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
  auto [position, inserted] = entries.try_emplace(key, Entry{record, addressUse.end()});
  Entry& entry = position->second;
  if (!inserted) {
    entry.record.ClearConnections();
    entry.record = record;
  }
  if (!record.HasName()) {
    if (inserted) entry.use = addressUse.insert(addressUse.begin(), key);
    Touch(entry);
  }
  Log(EscapeForLog(ToString(record)) + " added", Severity::DEBUG_);
  EvictBeyondBound();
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
  if (entry.record.HasName()) return;
  addressUse.splice(addressUse.begin(), addressUse, entry.use);
}

void BrokerCache::EvictBeyondBound() {
  while (addressUse.size() > maxAddressEntries) {
    auto oldest = entries.find(addressUse.back());
    oldest->second.record.ClearConnections();
    Log(EscapeForLog(ToString(oldest->second.record)) + " dropped (least recently used)",
        Severity::DEBUG_);
    entries.erase(oldest);
    addressUse.pop_back();
  }
}

}  // namespace ovra::moduleserverlib
