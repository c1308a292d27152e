// PeerIdentity: who a served call comes from, as the peer's verified
// certificate names it (mutual TLS), and whether the host counts that
// certificate as an administrator's. CallerIdentities: the host's answer to
// "whose call is this thread serving", reached by a module only through its
// communicator. PeerIdentity is a value; CallerIdentities implementations are
// thread safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ovra::moduleserverlib {

struct PeerIdentity {
  std::string commonName;             // the subject's CN; empty when it has none
  std::vector<std::string> dnsNames;  // the DNS subjectAltNames
  bool admin = false;                 // may change any record

  // True when the certificate names `module`: its CN or one of its DNS names.
  bool Names(const std::string& module) const;
};

class CallerIdentities {
 public:
  virtual ~CallerIdentities() = default;
  // The verified identity of the peer whose call the calling thread serves;
  // nothing outside a served call or when the call came without a client
  // certificate (plain TCP, TLS without a trusted authority).
  virtual std::optional<PeerIdentity> Current() const = 0;
};

}  // namespace ovra::moduleserverlib
