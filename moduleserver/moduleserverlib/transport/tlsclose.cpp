#include "moduleserverlib/transport/tlsclose.h"

#include <sys/socket.h>

#include <cerrno>

namespace ovra::moduleserverlib {

namespace {

// True while the peer is connected and has sent nothing more: only then is
// a closing alert worth sending (else it has gone, or sent its own alert).
bool PeerListening(SSL* ssl) {
  if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) return false;
  char next = 0;
  return recv(SSL_get_fd(ssl), &next, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
         (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

void SkipCloseAlertWhenPeerGone(SSL*& ssl) {
  if (!ssl) return;
  if (!SSL_is_init_finished(ssl)) {
    SSL_free(ssl);
    ssl = nullptr;
  } else if (!PeerListening(ssl)) {
    SSL_set_quiet_shutdown(ssl, 1);
  }
}

}  // namespace ovra::moduleserverlib
