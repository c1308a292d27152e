/*
 * Turns the TLS socket served by the calling thread into a caller identity, worked out afresh on
 * each call.
 */
#include "host/server/tlscallers.h"

#include "moduleserverlib/transport/tlsservedsocket.h"

namespace ovra::host {

TlsCallers::TlsCallers(std::set<std::string> adminNames) : adminNames(std::move(adminNames)) {}

std::optional<moduleserverlib::PeerIdentity> TlsCallers::Current() const {
  const auto* socket = moduleserverlib::TlsServedSocket::ServingThisThread();
  if (!socket || !socket->Peer()) return moduleserverlib::PeerIdentity{};
  moduleserverlib::PeerIdentity identity = *socket->Peer();
  // The empty check comes first, so an empty entry in adminNames makes nobody an administrator.
  identity.admin = !identity.commonName.empty() && adminNames.count(identity.commonName) > 0;
  return identity;
}

}  // namespace ovra::host
