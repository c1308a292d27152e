/*
 * Holds one socket maker for this copy of the library, replaced and read under a lock.
 */
#include "moduleserverlib/transport/clientsockets.h"

#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

namespace {

Mutex lock;
std::shared_ptr<const SocketMaker> current GUARDED_BY(lock);

}  // namespace

void SetClientSockets(std::shared_ptr<const SocketMaker> sockets) {
  Lock guard(lock);
  current = std::move(sockets);
}

// The returned pointer shares ownership, so a maker in use survives being replaced.
std::shared_ptr<const SocketMaker> ClientSockets() {
  Lock guard(lock);
  return current;
}

}  // namespace ovra::moduleserverlib
