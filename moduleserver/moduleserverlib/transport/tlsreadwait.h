// Waiting for a TLS record before reading it. The library's read tries the
// non-blocking socket first and polls only after it came back empty, which on
// a request/reply connection costs a failed read on nearly every call; the
// plain socket polls first. Called by the TLS sockets' read on their own
// thread.
#pragma once

#include <memory>

#include <openssl/ssl.h>
#include <thrift/transport/PlatformSocket.h>

namespace ovra::moduleserverlib {

// Returns at once when `ssl` holds unread bytes; otherwise waits until
// `socket` is readable, with the library's own exceptions: TIMED_OUT after
// `timeoutMs` (0: no limit), INTERRUPTED when `interrupt` (may be null)
// becomes readable.
void AwaitTlsRecord(SSL* ssl, THRIFT_SOCKET socket, const std::shared_ptr<THRIFT_SOCKET>& interrupt,
                    int timeoutMs);

}  // namespace ovra::moduleserverlib
