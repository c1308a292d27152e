// The socket maker of every connection this copy of the framework opens
// (broker lookups, reporting clients, watchdog answers, the host's calls).
// Each module library and the host hold their own copy: the host sets it
// for itself, and ModuleBase::Initialize sets the module's from the
// communicator. Empty means plain TCP. Thread safe.
#pragma once

#include <memory>

#include "moduleserver/transport/wirestack.h"

namespace ovra::moduleserverlib {

void SetClientSockets(std::shared_ptr<const SocketMaker> sockets);
std::shared_ptr<const SocketMaker> ClientSockets();

}  // namespace ovra::moduleserverlib
