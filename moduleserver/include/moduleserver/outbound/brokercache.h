// BrokerCache: the module library's memory of where other modules are
// reached, so that a known target costs no broker lookup. One record per
// key (name and service, or service and address for a target without a
// name); each stored record shares its pool of idle connections with the
// record it was copied from. Made by the host and shared by all threads.
//
// Thread safe: one mutex guards the entries; it is held for each find, add,
// follow and drop, and is taken before any pool's mutex, never after.
//
// Records without a name are added for every new caller address, so they
// are bounded: beyond `maxAddressEntries` the least recently used one is
// dropped and its idle connections closed. Named records (one per module
// and service) are kept for the cache's life. A record whose host is longer
// than kMaxHostBytes or whose name is longer than kMaxModuleNameBytes is
// never stored (its call still goes ahead). So an entry keeps at most 765
// bytes of peer text (name twice and host once, or host three times: record,
// key, use list) beside its service name and about 1.1 KiB of bookkeeping
// (tree and list nodes, the record, its empty pool); with the default bound
// the address entries take at most about 1024 x 2 KiB = 2 MiB, plus the idle
// connections of each pool (at most connection_pool_size).
//
// A broker watch (BrokerWatch) keeps the named records in step with the
// broker through Follow, Drop and DropNamed; without one they change only
// through Add.
//
// Its log lines show a record's text through EscapeForLog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>

#include "moduleserver/outbound/moduleconnection.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

class BrokerCache {
 public:
  static constexpr size_t kDefaultMaxAddressEntries = 1024;

  explicit BrokerCache(size_t maxAddressEntries = kDefaultMaxAddressEntries);
  virtual ~BrokerCache() = default;
  BrokerCache(const BrokerCache&) = delete;
  BrokerCache& operator=(const BrokerCache&) = delete;

  // Writes one line; by default to the module log. Called with the cache
  // mutex held, so an override must not call back into the cache.
  virtual void Log(const std::string& text, int level);

  // Replaces `record` with the cached record for it (by name when it has a
  // name or no address, else by address); adds it when none is cached.
  void Resolve(ModuleConnection& record);

  // Copies the entry for the trimmed `name` and `interfaceName` into `out`.
  bool FindByName(std::string_view name, std::string_view interfaceName, ModuleConnection& out);

  // Copies the first entry, in key order, with the trimmed `host`, `port`
  // and `interfaceName` into `out`; leaves `out` unchanged otherwise.
  bool FindByAddress(std::string_view host, int32_t port, std::string_view interfaceName,
                     ModuleConnection& out);

  // Stores a copy of `record` (nothing when it has no address or its name or
  // host is beyond its bound), replacing the entry with the same key after
  // dropping that entry's idle connections, and logs "<record> added".
  void Add(const ModuleConnection& record);

  // The module `info.name` is now at `info`: each entry of that name (one
  // per service) whose host, port or mode differ is replaced by a record of
  // `info` with a new pool, after dropping the old entry's idle connections,
  // and "<record> added (moved at the broker)" is logged. When `info` has no
  // address or a host beyond its bound, the name's entries are dropped
  // instead ("dropped (moved to an address not kept)"). Names that are not
  // cached are left alone.
  void Follow(const ModuleConnectionInfo& info);

  // Drops the entries of the module `name` (trimmed), closing their idle
  // connections, and logs "<record> dropped (removed at the broker)" for each.
  void Drop(std::string_view name);

  // Drops every entry that has a name, closing its idle connections, and
  // logs "<record> dropped (broker watch starts again)" for each; the
  // records without a name stay.
  void DropNamed();

  size_t Size();

 private:
  struct Entry {
    ModuleConnection record;
    // Position in addressUse; only for records without a name.
    std::list<std::string>::iterator use;
  };

  static bool Storable(const ModuleConnection& record);
  void Touch(Entry& entry) REQUIRES(lock);
  void EvictBeyondBound() REQUIRES(lock);
  // Drops the entries of the trimmed `name`, logging why.
  void DropName(std::string_view name, std::string_view why) REQUIRES(lock);
  // The start of the keys of every entry of `name`, whatever its service.
  static std::string NamePrefix(std::string_view name);

  const size_t maxAddressEntries;

  Mutex lock;
  // Found by a key built on the stack (std::less<>), stored as a string.
  std::map<std::string, Entry, std::less<>> entries GUARDED_BY(lock);
  // Keys of the records without a name, most recently used first.
  std::list<std::string> addressUse GUARDED_BY(lock);
};

}  // namespace ovra::moduleserverlib
