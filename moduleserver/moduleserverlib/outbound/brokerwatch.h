// BrokerWatch: keeps the named entries of a host's BrokerCache in step with
// the broker, so that a call made after a module moved goes to its new
// address even while the old one still answers. Its thread long-polls
// BrokerAdminInterface.Watch for every change at the broker that lookups use
// (the broker record's, or its BrokerList's broker in use) and hands each to
// the cache: a record set is followed, a removed one dropped; names not
// cached cost a map lookup. (A lookup answered just before a change and
// cached just after the watch handed it over keeps the older address, as
// without a watch, until that address stops answering.)
//
// It watches from the revision of a List made when it starts, and starts
// again (List, then BrokerCache::DropNamed, so that the next call looks its
// target up anew) when the broker no longer has the changes asked for
// ("reset"), when it moves to another listed broker, and once it reaches a
// broker again after not reaching any for `forgetAfter`. A broker that does
// not answer is asked again after a pause that doubles from `firstRetry` up
// to `maxRetry`, as is one that answers nothing long before the wait is over
// (a broker that is stopping); one that refuses to connect moves the
// BrokerList on, as a lookup does. Only the first failure of a run is logged.
//
// Owns its thread, which takes the cache's mutex only inside the cache's
// own operations, never while it talks to the broker. Stop, the destructor
// or the given stop token (the host's) end it promptly: the connection a
// watch waits on is shut down. Thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <thrift/transport/TSocket.h>

#include "moduleserver_types.h"
#include "moduleserver/outbound/brokercache.h"
#include "moduleserver/outbound/moduleconnection.h"
#include "moduleserver/sync/clock.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

struct BrokerWatchTiming {
  std::chrono::milliseconds wait{30000};  // how long one Watch call waits at the broker
  std::chrono::milliseconds firstRetry{200};
  std::chrono::milliseconds maxRetry{10000};
  std::chrono::milliseconds forgetAfter{30000};
};

class BrokerWatch {
 public:
  // Starts watching at once. `broker` is the communicator's broker record.
  BrokerWatch(ModuleConnection broker, std::shared_ptr<BrokerCache> cache,
              std::stop_token hostStop, BrokerWatchTiming timing = {});
  ~BrokerWatch();  // Stop()
  BrokerWatch(const BrokerWatch&) = delete;
  BrokerWatch& operator=(const BrokerWatch&) = delete;

  // Ends the thread and waits for it. Later calls do nothing.
  void Stop();

 private:
  void Run(std::stop_token stop);
  // One round on an open connection: starts when needed, then one Watch
  // call and its changes. True when the broker answered nothing long before
  // the wait was over: pause before the next round. Throws what the broker
  // or the connection throws.
  bool Step(const std::stop_token& stop);
  // Opens a connection to the broker in use; a different one than before
  // means starting again. Throws when stopped.
  void Connect(const std::stop_token& stop);
  // Lists to learn the revision to watch from, then drops the named entries.
  void Begin();
  void Apply(const WatchAnswer& answer);
  void Disconnect();
  // Logs the first failure of a run and decides what the next round does.
  void Failed(const std::string& what, bool connecting);
  // Waits `pause`; false when stopped first.
  bool Pause(std::chrono::milliseconds pause, const std::stop_token& stop);
  // Shuts down the connection a watch may wait on (from any thread).
  void Interrupt();

  const ModuleConnection brokerRecord;
  const std::shared_ptr<BrokerCache> cache;
  const BrokerWatchTiming timing;

  // The watch thread's own state.
  ModuleConnection watched;               // the broker watched now
  std::optional<int64_t> revision;        // watch from here; none: start again
  ProtocolPtr connection;                 // open to `watched`; null: none
  std::optional<std::chrono::steady_clock::time_point> failingSince;
  std::chrono::milliseconds retry;

  Mutex lock;
  // The socket of `connection` while it is open, for Interrupt.
  std::shared_ptr<apache::thrift::transport::TSocket> waitingOn GUARDED_BY(lock);

  std::jthread thread;
  // After `thread`: destroyed before it, and set once it exists.
  std::optional<std::stop_callback<std::function<void()>>> onHostStop;
};

}  // namespace ovra::moduleserverlib
