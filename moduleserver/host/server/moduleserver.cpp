#include "host/server/moduleserver.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "host/server/guardedserversocket.h"
#include "host/server/startuperror.h"
#include "moduleserverlib/transport/growingprotocol.h"
#include "moduleserverlib/transport/messagebuffer.h"
#include "moduleserverlib/transport/replybuffer.h"
#include "moduleserver_types.h"

namespace ovra::host {

using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using moduleserverlib::LimitExceeded;
using moduleserverlib::MessageBufferedTransport;
using moduleserverlib::PendingBytes;
using moduleserverlib::ReplyBuffer;

namespace {
// Descriptors kept for everything but served connections: outbound pools,
// watchdog answers, the log file, the library's own.
constexpr int kReservedDescriptors = 256;
// How often message deadlines are checked, and how often at most memory
// freed by ended connections is handed back to the system.
constexpr std::chrono::milliseconds kWatchPeriod(100);
constexpr std::chrono::seconds kTrimPeriod(1);
// After the stop time-out and the shutdown of every socket: how long threads
// still inside the processor are waited for.
constexpr std::chrono::seconds kAfterShutdown(2);
// Keepalive probes only a connection with nothing in flight. A peer gone
// while a reply was on its way would hold the connection until the system
// gives up retransmitting (about 15 minutes); the user time-out drops it
// after as long as unanswered probes would.
void SetKeepalive(int fd, const ServerLimits& limits) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &limits.keepaliveIdleSeconds, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &limits.keepaliveIntervalSeconds, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &limits.keepaliveProbes, sizeof(int));
  const long long seconds = limits.keepaliveIdleSeconds +
                            1LL * limits.keepaliveIntervalSeconds * limits.keepaliveProbes;
  const int userTimeoutMs =
      static_cast<int>(std::min<long long>(seconds * 1000, std::numeric_limits<int>::max()));
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

std::string PeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char host[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

// 1, 10, 100, ...: how often a repeated event is logged.
bool WorthALine(long count) {
  while (count % 10 == 0) count /= 10;
  return count == 1;
}

}  // namespace

struct ModuleServer::Connection {
  std::shared_ptr<TTransport> client;
  std::string peer;
  std::shared_ptr<PendingBytes::Account> account;
  std::shared_ptr<TProtocol> input;
  std::shared_ptr<TProtocol> output;
  ConnectionTable::Handle handle;
};

ModuleServer::ModuleServer(const client::Address& listen, const ServerLimits& limits,
                           std::shared_ptr<moduleserverlib::Logger> log,
                           std::shared_ptr<const moduleserverlib::SocketMaker> sockets)
    : listen(listen),
      limits(limits),
      log(std::move(log)),
      wire(moduleserverlib::MakeServedWire(
          ToServerWire(limits, listen.host, listen.port, std::move(sockets)))),
      table(limits.maxConnections, std::min(limits.maxConnectionsPerPeer, limits.maxConnections)),
      pending(limits.maxPendingBytes),
      closures(limits, this->log) {
  wire.socket = std::make_shared<GuardedServerSocket>(wire.socket, wire.configuration);
}

ModuleServer::~ModuleServer() { Stop(); }

client::Address ModuleServer::Listen() {
  try {
    wire.socket->listen();
  } catch (const std::exception& e) {
    throw StartupError("cannot serve on " + ToString(listen) + ": " + e.what());
  }
  const int bound = moduleserverlib::BoundPort(*wire.socket);
  return client::Address{listen.host, bound > 0 ? bound : listen.port};
}

void ModuleServer::Start(std::shared_ptr<apache::thrift::TProcessor> served) {
  Listen();
  processor = std::move(served);
  acceptor = std::thread(&ModuleServer::AcceptLoop, this);
  lastTrim = std::chrono::steady_clock::now();
  watcher.emplace(kWatchPeriod, [this] { WatchDeadlines(); });
}

void ModuleServer::AcceptLoop() {
  while (table.WaitForRoom(stopping, /*makeRoom=*/false)) {
    std::shared_ptr<TTransport> client;
    try {
      client = wire.socket->accept();
    } catch (const TTransportException& e) {
      if (stopping) break;
      if (e.getType() == TTransportException::TIMED_OUT) continue;
      Log(Severity::ERROR_, std::string("Accepting failed: ") + e.what());
      failed = true;
      break;
    }
    if (!table.WaitForRoom(stopping, /*makeRoom=*/true)) {
      client->close();
      break;
    }
    Admit(std::move(client));
  }
}

void ModuleServer::Admit(std::shared_ptr<TTransport> client) {
  // The connection's thread alone holds its objects from here on (through
  // the slot, emptied by that thread): the last reference to each goes on
  // that thread, which ends before the connection leaves the table. (Much
  // of that dropping happens inside libthrift, out of ThreadSanitizer's
  // sight, so it must not be spread over two threads either.)
  auto slot = std::make_shared<std::shared_ptr<Connection>>(Open(std::move(client)));
  if (!*slot) return;
  admitted.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([this, slot] { Serve(std::move(*slot)); }).detach();
  } catch (const std::system_error& e) {
    Connection& connection = **slot;
    connection.account->Leave();
    table.Remove(connection.handle);
    connection.client->close();
    const long count = ++withoutThread;
    if (WorthALine(count)) {
      Log(Severity::ERROR_, std::string("Closed a connection: no thread for it (") +
                                                 e.what() + "; " + std::to_string(count) +
                                                 " so far)");
    }
  }
}

std::shared_ptr<ModuleServer::Connection> ModuleServer::Open(std::shared_ptr<TTransport> client) {
  const auto socket = std::dynamic_pointer_cast<TSocket>(client);
  const int fd = socket ? socket->getSocketFD() : -1;
  const std::string peer = fd >= 0 ? PeerAddress(fd) : std::string();
  if (!table.MakeRoomForPeer(peer)) {
    closures.Note(CloseReason::kAddressFull, peer,
                  std::min(limits.maxConnectionsPerPeer, limits.maxConnections));
    client->close();
    return nullptr;
  }
  if (fd >= 0) SetKeepalive(fd, limits);
  auto connection = std::make_shared<Connection>();
  connection->client = client;
  connection->peer = peer;
  // Left before the connection leaves the table, so the handle is valid
  // whenever the budget revokes the account.
  connection->account = pending.Open([this, raw = connection.get()](int64_t held) {
    table.ShutDownFor(raw->handle, CloseReason::kPendingBytes, held);
  });
  const auto inputTransport = wire.transports->getTransport(client);
  connection->input = wire.protocols->getProtocol(inputTransport);
  connection->output = wire.protocols->getProtocol(std::make_shared<ReplyBuffer>(
      client, connection->account,
      [this, raw = connection.get()] { table.MarkSending(raw->handle); }));
  const auto counted = std::dynamic_pointer_cast<MessageBufferedTransport>(inputTransport);
  if (counted) counted->ChargeTo(connection->account);
  connection->handle = table.Add(
      fd, peer, [counted] { return counted ? counted->MessagesRead() : uint64_t{0}; },
      connection->account);
  return connection;
}

void ModuleServer::Serve(std::shared_ptr<Connection> connection) {
  const auto in = connection->input->getTransport();
  std::exception_ptr failure;
  try {
    while (!stopping) {
      table.MarkIdle(connection->handle);
      if (!in->peek()) break;
      table.MarkReceiving(connection->handle);
      if (!processor->process(connection->input, connection->output, nullptr)) break;
    }
  } catch (...) {
    // The peer left, broke the protocol or met a limit: the connection ends.
    failure = std::current_exception();
  }
  const auto [reason, size] = ClosedBecause(*connection, failure);
  closures.Note(reason, connection->peer, size);
  // Out of the budget and retired from the table before the descriptor is
  // closed, so that a shutdown by either never meets the number reused. The
  // connection's objects are gone before it leaves the table: a stop waits
  // for that, and only then takes the server's wire stack (which they share)
  // apart. Leaving the table is the last use of this server.
  connection->account->Leave();
  table.Retire(connection->handle);
  try {
    connection->client->close();
  } catch (...) {
  }
  const ConnectionTable::Handle handle = connection->handle;
  connection.reset();
  table.Remove(handle);
}

// A shutdown by the table or the budget names its reason; otherwise the
// failure tells whether a limit of the wire stack was met.
std::pair<CloseReason, int64_t> ModuleServer::ClosedBecause(const Connection& connection,
                                                            std::exception_ptr failure) const {
  const auto shutDown = table.Reason(connection.handle);
  if (shutDown.first != CloseReason::kNone || !failure || stopping) return shutDown;
  try {
    std::rethrow_exception(failure);
  } catch (const LimitExceeded& e) {
    const bool string = e.limit == LimitExceeded::Limit::kString;
    return {string ? CloseReason::kStringSize : CloseReason::kContainerSize, e.claimed};
  } catch (const TTransportException& e) {
    if (e.getType() == TTransportException::END_OF_FILE &&
        std::string_view(e.what()) == "MaxMessageSize reached") {
      return {CloseReason::kMessageSize, connection.account->Held()};
    }
    // The socket's own time-outs: a send that took no byte for the send
    // time-out, or a peer silent for the idle time-out (inside a message too).
    if (e.getType() == TTransportException::TIMED_OUT) {
      if (connection.handle->sending) {
        return {CloseReason::kSendTimeout, connection.account->Held()};
      }
      return {CloseReason::kIdleTimeout, limits.idleTimeoutMs};
    }
  } catch (...) {
  }
  return {CloseReason::kNone, 0};
}

// Freed memory of ended connections (their strings, the arenas of their
// threads) stays with the process unless handed back; after a burst it would
// stay at the burst's peak. A connection leaves the table a moment before its
// thread has freed everything, so after the last one ended the memory is
// handed back once more a period later.
void ModuleServer::WatchDeadlines() {
  table.ShutDownLate(std::chrono::milliseconds(limits.messageTimeoutMs),
                     std::chrono::milliseconds(limits.sendTimeoutMs));
  const uint64_t removed = table.Removed();
  if (removed != seenRemoved) {
    seenRemoved = removed;
    trimsDue = 2;
  }
  const auto now = std::chrono::steady_clock::now();
  if (trimsDue > 0 && now - lastTrim >= kTrimPeriod) {
    malloc_trim(0);
    --trimsDue;
    lastTrim = now;
  }
}

bool ModuleServer::Stop() {
  if (stopped || !acceptor.joinable()) return true;
  stopped = true;
  stopping = true;
  table.Wake();
  wire.socket->interrupt();
  acceptor.join();
  watcher.reset();
  wire.socket->close();
  table.ShutDownIdle();
  if (table.WaitUntilEmpty(std::chrono::milliseconds(limits.stopTimeoutMs))) return true;
  table.ShutDownAll();
  if (table.WaitUntilEmpty(kAfterShutdown)) return true;
  Log(Severity::ERROR_, "Connections still busy after the stop time-out");
  return false;
}

void ModuleServer::Log(int severity, const std::string& text) const {
  if (log) log->Log(severity, text);
}

int64_t ModuleServer::OpenConnections() const { return table.Open(); }

int EffectiveConnectionCap(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const long long room = static_cast<long long>(limit.rlim_cur) - kReservedDescriptors;
  return static_cast<int>(std::clamp<long long>(room, 1, wanted));
}

}  // namespace ovra::host
