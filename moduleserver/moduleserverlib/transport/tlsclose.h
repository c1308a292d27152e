// Closing a TLS session of this system's sockets: no closing alert to a
// peer that is not listening (it left, or sent its own alert) or that never
// finished the handshake, where sending one would only fail and the library
// would log that it failed. Called by the sockets' close and destructor.
#pragma once

#include <openssl/ssl.h>

namespace ovra::moduleserverlib {

// Frees an unfinished session (and empties `ssl`), or marks a finished one
// for a quiet shutdown when the peer is not listening.
void SkipCloseAlertWhenPeerGone(SSL*& ssl);

}  // namespace ovra::moduleserverlib
