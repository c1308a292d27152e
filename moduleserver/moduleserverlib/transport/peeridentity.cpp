/*
 * Matches a module name exactly against the peer's common name or one of its DNS names.
 */
#include "moduleserver/transport/peeridentity.h"

#include <algorithm>

namespace ovra::moduleserverlib {

bool PeerIdentity::Names(const std::string& module) const {
  // Without this, an empty name would match a peer whose common name is empty.
  if (module.empty()) return false;
  return commonName == module ||
         std::find(dnsNames.begin(), dnsNames.end(), module) != dnsNames.end();
}

}  // namespace ovra::moduleserverlib
