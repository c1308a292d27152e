// TlsCallers: the host's CallerIdentities under mutual TLS. The identity of
// a call is read from the connection its thread serves
// (TlsServedSocket::ServingThisThread): the verified certificate's names,
// and whether its CN is one of the admin names. A call on a thread without
// a TLS connection, or over one without a certificate, gets an identity that
// names nothing, so that it may change nothing. Immutable after
// construction; thread safe.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "moduleserver/transport/peeridentity.h"

namespace ovra::host {

class TlsCallers : public moduleserverlib::CallerIdentities {
 public:
  explicit TlsCallers(std::set<std::string> adminNames);

  std::optional<moduleserverlib::PeerIdentity> Current() const override;

 private:
  const std::set<std::string> adminNames;
};

}  // namespace ovra::host
