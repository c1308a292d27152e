/*
 * Serves the TLS side of an accepted connection, with the handshake put off until first use. The
 * I/O calls pass through Handshaking, which runs Handshake once and then the library's own step;
 * inside that step authorize keeps the peer's names, marks the handshake done and records the
 * socket in a thread-local pointer. A failure before that mark is final: later peeks, reads and
 * writes throw, and flush does nothing. Closing or destroying the socket clears the pointer if it
 * still names it.
 */
#include "moduleserverlib/transport/tlsservedsocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <thrift/transport/TTransportException.h>

#include "moduleserverlib/transport/tlsclose.h"
#include "moduleserverlib/transport/tlswait.h"

namespace ovra::moduleserverlib {

using apache::thrift::transport::SSLContext;
using apache::thrift::transport::TSSLSocket;
using apache::thrift::transport::TTransportException;

namespace {

// One slot per thread, set by authorize. A socket clears it only when it is the one recorded, so
// closing another on the same thread leaves it alone.
thread_local const TlsServedSocket* serving = nullptr;

// A certificate name as kept: UTF-8, at most kMaxCertificateNameBytes;
// nothing when it is longer (it could not name a module anyway).
std::optional<std::string> NameText(const ASN1_STRING* text) {
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, text);
  std::optional<std::string> name;
  // A negative length means the text could not be converted. A name of 256 bytes is kept, one of
  // 257 is not. It is built from the length, so a zero byte inside the name does not cut it short.
  if (length >= 0 && static_cast<size_t>(length) <= kMaxCertificateNameBytes) {
    name.emplace(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  }
  OPENSSL_free(utf8);
  return name;
}

PeerIdentity IdentityOf(X509* certificate) {
  PeerIdentity identity;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // Searching from -1 starts at the first entry, so of several common names the first is taken. A
  // missing or refused one leaves commonName empty.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
    identity.commonName = NameText(X509_NAME_ENTRY_get_data(entry)).value_or("");
  }
  auto* alternatives = static_cast<STACK_OF(GENERAL_NAME)*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (alternatives) {
    const int count = sk_GENERAL_NAME_num(alternatives);
    // The bound counts names kept, not entries seen: other kinds of name and overlong ones use up
    // none of the 64 places.
    for (int i = 0; i < count && identity.dnsNames.size() < kMaxCertificateDnsNames; ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
      if (name->type != GEN_DNS) continue;
      if (auto text = NameText(name->d.dNSName)) identity.dnsNames.push_back(std::move(*text));
    }
    sk_GENERAL_NAME_pop_free(alternatives, GENERAL_NAME_free);
  }
  return identity;
}

// A refusal of a certificate, sent or received, among the library's reasons.
bool CertificateRefused(unsigned long error) {
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(error)) {
    // The first two are found on this side; the others are alerts that the peer sent.
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

// The kind of a refused SSL_accept, from the library's error queue before
// it is read out: empty means the connection itself failed.
HandshakeFailure RefusalKind() {
  const unsigned long first = ERR_peek_error();
  if (first == 0) return HandshakeFailure::kClosed;
  return CertificateRefused(first) ? HandshakeFailure::kCertificate : HandshakeFailure::kProtocol;
}

// The library's error queue (emptied), or the system's error, as one text.
std::string OpenSslErrors(int code) {
  std::string text;
  while (const unsigned long error = ERR_get_error()) {
    char line[256] = {};
    ERR_error_string_n(error, line, sizeof line);
    text += (text.empty() ? "" : "; ") + std::string(line);
  }
  if (!text.empty()) return text;
  return code ? std::strerror(code) : "the peer closed the connection";
}

}  // namespace

TlsServedSocket::TlsServedSocket(std::shared_ptr<SSLContext> context, THRIFT_SOCKET socket,
                                 std::shared_ptr<THRIFT_SOCKET> interruptListener,
                                 HandshakeObserver observer)
    : TSSLSocket(std::move(context), socket, std::move(interruptListener)),
      observer(std::move(observer)) {}

const TlsServedSocket* TlsServedSocket::ServingThisThread() { return serving; }

template <class Step>
auto TlsServedSocket::Handshaking(Step&& step) {
  if (failed) throw TTransportException(TTransportException::NOT_OPEN, "the TLS handshake failed");
  if (handshakeDone) return step();
  try {
    // The step belongs inside the try because the library's part of the handshake, with authorize,
    // runs in it. An exception after handshakeDone is set is an ordinary I/O error and does not
    // mark the socket failed.
    Handshake();
    return step();
  } catch (const TTransportException& e) {
    if (!handshakeDone) Failed(e);
    throw;
  } catch (...) {
    // Without a transport exception there is no kind to report: the socket is marked failed, but
    // the observer is not told.
    failed = !handshakeDone;
    throw;
  }
}

void TlsServedSocket::Failed(const TTransportException& failure) {
  // Set before the early return, as an unreported failure must stop later use as well.
  failed = true;
  if (!observer || closedUnstarted || failure.getType() == TTransportException::INTERRUPTED) {
    return;
  }
  const std::string detail = VerifyFailure();
  // Starts from what Handshake noted, or kProtocol if it noted nothing. A time-out comes first,
  // then a verification error: kClosed with such an error is reported as kCertificate.
  HandshakeFailure kind = refusal;
  if (failure.getType() == TTransportException::TIMED_OUT) {
    kind = HandshakeFailure::kTimedOut;
  } else if (!detail.empty()) {
    kind = HandshakeFailure::kCertificate;
  }
  observer(getPeerAddress(), kind, failure.what() + (detail.empty() ? "" : " (" + detail + ")"));
}

TlsServedSocket::~TlsServedSocket() {
  // The steps of close() are repeated here because a virtual call made by the base destructor no
  // longer reaches this class's override.
  if (serving == this) serving = nullptr;
  SkipCloseAlertWhenPeerGone(ssl_);
}

bool TlsServedSocket::peek() {
  return Handshaking([&] { return TSSLSocket::peek(); });
}

uint32_t TlsServedSocket::read(uint8_t* buffer, uint32_t length) {
  return Handshaking([&] {
    // If this read is the one that carries out the handshake, the mark is not yet set, since
    // authorize runs inside the library's read; the wait then starts with the next read.
    if (handshakeDone) AwaitTlsRecord(ssl_, socket_, interruptListener_, recvTimeout_);
    return TSSLSocket::read(buffer, length);
  });
}

void TlsServedSocket::write(const uint8_t* buffer, uint32_t length) {
  Handshaking([&] { TSSLSocket::write(buffer, length); });
}

void TlsServedSocket::flush() {
  // Nothing was sent over a failed handshake, and flushing would try it again.
  if (failed || !started) return;
  Handshaking([&] { TSSLSocket::flush(); });
}

void TlsServedSocket::close() {
  if (serving == this) serving = nullptr;
  // Must come before the library's close, which would otherwise try to send the alert.
  SkipCloseAlertWhenPeerGone(ssl_);
  TSSLSocket::close();
}

void TlsServedSocket::Handshake() {
  if (started) return;
  started = true;
  const int limit = recvTimeout_ > 0 ? recvTimeout_ : kDefaultHandshakeLimitMs;
  // One deadline covers the first byte and every round of the loop below, so a peer that sends a
  // byte at a time gains no time. A receive time-out of 3000 allows 3000 ms in all; 0 allows
  // 10000.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  const std::string within = " within " + std::to_string(limit) + " ms";
  if (!WaitForSocket(socket_, POLLIN, interruptListener_, deadline)) {
    throw TTransportException(TTransportException::TIMED_OUT, "no TLS handshake" + within);
  }
  char first = 0;
  // Zero is the end of the stream. Peeking leaves the first byte for SSL_accept, and a failed recv
  // goes on to SSL_accept too.
  if (recv(socket_, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
    closedUnstarted = true;
    throw TTransportException(TTransportException::END_OF_FILE, "closed before the TLS handshake");
  }
  // The session as the library would set it up: over the non-blocking socket.
  const int flags = fcntl(socket_, F_GETFL, 0);
  // SSL_accept has to return when it lacks input; on a blocking socket it could sit past the
  // deadline.
  if (flags < 0 || fcntl(socket_, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw TTransportException(TTransportException::UNKNOWN, "fcntl failed", errno);
  }
  ssl_ = ctx_->createSSL();
  SSL_set_fd(ssl_, socket_);
  // SSL_get_error and RefusalKind look at this thread's error queue, where an entry left by
  // earlier work would pass for a failure of this handshake.
  ERR_clear_error();
  for (;;) {
    const int result = SSL_accept(ssl_);
    if (result == 1) return;
    const int error = SSL_get_error(ssl_, result);
    const int code = errno;
    short events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (error != SSL_ERROR_WANT_READ &&
               !(error == SSL_ERROR_SYSCALL && (code == EAGAIN || code == EINTR))) {
      // The kind is taken first: OpenSslErrors empties the queue, after which every refusal would
      // look like kClosed.
      refusal = RefusalKind();
      throw apache::thrift::transport::TSSLException("SSL_accept: " + OpenSslErrors(code));
    }
    if (!WaitForSocket(socket_, events, interruptListener_, deadline)) {
      throw TTransportException(TTransportException::TIMED_OUT,
                                "TLS handshake not finished" + within);
    }
  }
}

std::string TlsServedSocket::VerifyFailure() const {
  if (!ssl_) return {};
  const long result = SSL_get_verify_result(ssl_);
  return result == X509_V_OK ? std::string() : X509_verify_cert_error_string(result);
}

void TlsServedSocket::authorize() {
  // If the library's check throws, no names are kept and handshakeDone stays false, so Handshaking
  // treats it as a failed handshake.
  TSSLSocket::authorize();
  if (X509* certificate = SSL_get1_peer_certificate(ssl_)) {
    peer = IdentityOf(certificate);
    X509_free(certificate);
  }
  handshakeDone = true;
  serving = this;
}

}  // namespace ovra::moduleserverlib
