#include "moduleserver/outbound/connectionpool.h"

#include <atomic>
#include <cctype>
#include <stdexcept>
#include <string>

#include <thrift/Thrift.h>

#include "moduleserver/diagnostics/exception.h"
#include "moduleserver/diagnostics/modulelog.h"
#include "moduleserver/moduleoptions.h"
#include "moduleserver_types.h"

namespace ovra::moduleserverlib {

namespace {

constexpr uint32_t kDefaultPoolSize = 5;

// Written at module initialisation only, read by every pool of the library.
std::atomic<uint32_t> poolSize{kDefaultPoolSize};

// The signed-long conversion with base 10 of a 32-bit platform: leading
// blanks skipped, optional sign, digits as far as they go, the rest ignored.
int32_t ToSigned32(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const size_t digitsStart = at;
  // The negative range is one larger: "-2147483648" is accepted, "2147483648" throws.
  const int64_t bound = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
  int64_t magnitude = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    magnitude = magnitude * 10 + (text[at] - '0');
    // Checking after each digit keeps the 64-bit `magnitude` from overflowing, however long the
    // text is.
    if (magnitude > bound) throw std::out_of_range("stol argument out of range");
  }
  // No digit was read: " 12x" gives 12, but "x", "-" and an empty text throw.
  if (at == digitsStart) throw std::invalid_argument("invalid stol argument");
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

void Close(const ProtocolPtr& protocol) {
  try {
    protocol->getTransport()->close();
  } catch (const apache::thrift::TException&) {
    // A connection being dropped needs no report.
  }
}

}  // namespace

ProtocolPtr ConnectionPool::Get() {
  Lock<Mutex> guard(lock);
  if (idle.empty()) return nullptr;
  ProtocolPtr oldest = std::move(idle.front());
  idle.pop_front();
  return oldest;
}

void ConnectionPool::Return(ProtocolPtr protocol) {
  if (!protocol) return;
  {
    Lock<Mutex> guard(lock);
    // Relaxed order is enough, as no other data is published through the limit. A limit of 0 keeps
    // nothing idle.
    if (idle.size() < poolSize.load(std::memory_order_relaxed)) {
      idle.push_back(std::move(protocol));
      return;
    }
  }
  // Reached only when the pool is full; closing after the lock's block keeps a slow close from
  // holding up other threads.
  Close(protocol);
}

void ConnectionPool::Clear() {
  // Declared outside the lock's block, so the swapped-out connections are released after the mutex
  // is.
  std::deque<ProtocolPtr> dropped;
  {
    Lock<Mutex> guard(lock);
    dropped.swap(idle);
  }
}

size_t ConnectionPool::IdleCount() {
  Lock<Mutex> guard(lock);
  return idle.size();
}

void ConnectionPool::Configure(std::shared_ptr<ModuleOptions> options) {
  CheckNotNull(options, __FILE__, __LINE__, "");
  uint32_t size = kDefaultPoolSize;
  if (options->HasOption("connection_pool_size")) {
    // An option that is present but empty throws here instead of falling back to the default.
    size = static_cast<uint32_t>(ToSigned32(options->GetOption("connection_pool_size")));
  }
  ModuleLog::Instance().Log(Severity::DEBUG_, "pool_size: " + std::to_string(size));
  // Stored last, so a value that fails to parse leaves the former limit in force.
  poolSize.store(size, std::memory_order_relaxed);
}

uint32_t ConnectionPool::GetPoolSize() { return poolSize.load(std::memory_order_relaxed); }

}  // namespace ovra::moduleserverlib
