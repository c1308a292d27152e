// Waiting on the socket under a TLS session, with the served sockets'
// interrupt listener: the served handshake waits this way until its
// deadline, and both kinds of TLS socket wait for a record before reading
// it. The library's read tries the non-blocking socket first and polls only
// after it came back empty, which on a request/reply connection costs a
// failed read on nearly every call; the plain socket polls first. Called on
// the socket's own thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <openssl/ssl.h>
#include <thrift/transport/PlatformSocket.h>

namespace ovra::moduleserverlib {

// Waits for `events` on `socket` until `deadline` (none: no limit); false
// once it passed. Throws INTERRUPTED when `interrupt` (may be null) becomes
// readable.
bool WaitForSocket(THRIFT_SOCKET socket, short events,
                   const std::shared_ptr<THRIFT_SOCKET>& interrupt,
                   std::optional<std::chrono::steady_clock::time_point> deadline);

// Returns at once when `ssl` holds unread bytes; otherwise waits until
// `socket` is readable, with the library's own exceptions: TIMED_OUT after
// `timeoutMs` (0: no limit), INTERRUPTED when `interrupt` (may be null)
// becomes readable.
void AwaitTlsRecord(SSL* ssl, THRIFT_SOCKET socket, const std::shared_ptr<THRIFT_SOCKET>& interrupt,
                    int timeoutMs);

}  // namespace ovra::moduleserverlib
