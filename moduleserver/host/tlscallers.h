// TlsCallers: the host's CallerIdentities under mutual TLS. A served
// connection's thread marks its socket as the current one for the length of
// each call (a Scope); Current() reads the verified certificate's names from
// it, and counts a certificate whose CN is one of the admin names as an
// administrator's. A served call whose socket is unknown or carries no
// certificate gets an identity that names nothing, so that it may change
// nothing; outside a served call there is no identity. Immutable after
// construction; thread safe (the current socket is the calling thread's own).
#pragma once

#include <optional>
#include <set>
#include <string>

#include "moduleserverlib/transport/peeridentity.h"
#include "moduleserverlib/transport/tlsservedsocket.h"

namespace ovra::host {

class TlsCallers : public moduleserverlib::CallerIdentities {
 public:
  explicit TlsCallers(std::set<std::string> adminNames);

  std::optional<moduleserverlib::PeerIdentity> Current() const override;

  // A served call on `socket` (null: a connection of unknown kind) runs on
  // the calling thread until the scope ends.
  class Scope {
   public:
    explicit Scope(const moduleserverlib::TlsServedSocket* socket);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    struct Call {
      bool served = false;
      const moduleserverlib::TlsServedSocket* socket = nullptr;
    };

   private:
    const Call previous;
  };

 private:
  const std::set<std::string> adminNames;
};

}  // namespace ovra::host
