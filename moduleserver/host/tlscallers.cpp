/*
 * Holds each thread's current call, set and restored by Scope, and derives the caller's identity
 * from it.
 */
#include "host/tlscallers.h"

namespace ovra::host {

namespace {
thread_local TlsCallers::Scope::Call current;
}  // namespace

TlsCallers::TlsCallers(std::set<std::string> adminNames) : adminNames(std::move(adminNames)) {}

std::optional<moduleserverlib::PeerIdentity> TlsCallers::Current() const {
  if (!current.served) return std::nullopt;
  if (!current.socket || !current.socket->Peer()) return moduleserverlib::PeerIdentity{};
  moduleserverlib::PeerIdentity identity = *current.socket->Peer();
  identity.admin = !identity.commonName.empty() && adminNames.count(identity.commonName) > 0;
  return identity;
}

TlsCallers::Scope::Scope(const moduleserverlib::TlsServedSocket* socket) : previous(current) {
  current = Call{true, socket};
}

// Restoring the saved call instead of clearing it lets scopes nest; they must end in reverse order
// on the same thread.
TlsCallers::Scope::~Scope() { current = previous; }

}  // namespace ovra::host
