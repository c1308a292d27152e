#include "host/tlscallers.h"

namespace ovra::host {

namespace {
thread_local const moduleserverlib::TlsServedSocket* current = nullptr;
}  // namespace

TlsCallers::TlsCallers(std::set<std::string> adminNames) : adminNames(std::move(adminNames)) {}

std::optional<moduleserverlib::PeerIdentity> TlsCallers::Current() const {
  if (!current || !current->Peer()) return std::nullopt;
  moduleserverlib::PeerIdentity identity = *current->Peer();
  identity.admin = !identity.commonName.empty() && adminNames.count(identity.commonName) > 0;
  return identity;
}

TlsCallers::Scope::Scope(const moduleserverlib::TlsServedSocket* socket) : previous(current) {
  current = socket;
}

TlsCallers::Scope::~Scope() { current = previous; }

}  // namespace ovra::host
