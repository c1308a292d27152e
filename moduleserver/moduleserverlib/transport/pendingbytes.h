// PendingBytes: one budget of the bytes that all connections of a server hold
// in messages not yet done with: a request still arriving, a reply not yet
// sent. Each connection charges its Account as bytes arrive or a reply is
// written, in steps of kPendingStepBytes, and releases it when the message is
// done. When the charges pass the limit, the account holding the most is
// revoked (its `revoke` callback closes the connection) until the rest fit;
// a revoked account's next charge throws. Thread safe: the total is atomic,
// the accounts are listed under one mutex that is taken only to open or close
// an account and when the limit is passed. An account is charged by the one
// thread that owns its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

inline constexpr int64_t kPendingStepBytes = 16 * 1024;

class PendingBytes {
 public:
  class Account;

  // 0: no limit (charges are still counted).
  explicit PendingBytes(int64_t limitBytes);

  // An account whose `revoke` is called (with the bytes it held, under this
  // budget's lock) when it is chosen to make room; it must only close the
  // connection, not call back into the budget.
  std::shared_ptr<Account> Open(std::function<void(int64_t held)> revoke);

  // Bytes charged now, across all accounts.
  int64_t Charged() const { return charged.load(std::memory_order_relaxed); }
  int64_t Limit() const { return limit; }

 private:
  friend class Account;
  void Charge(int64_t bytes);
  void MakeRoom();
  void RevokeLargest() REQUIRES(lock);
  void Forget(Account& account);  // a revoked account let go of its charge
  void Close(Account& account);

  // An open account, and what it held when it was revoked.
  struct Listed {
    Account* account;
    int64_t chargedWhenRevoked = 0;
  };

  const int64_t limit;
  std::atomic<int64_t> charged{0};
  // Of `charged`, what revoked accounts still hold until their threads let
  // go: not counted against the limit, so a burst revokes no more than it
  // must and charges meanwhile need no look at the accounts.
  std::atomic<int64_t> revokedCharge{0};
  mutable Mutex lock;
  std::list<Listed> accounts GUARDED_BY(lock);
};

class PendingBytes::Account {
 public:
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // `bytes` more are held; throws TTransportException once revoked.
  void Add(int64_t bytes);
  // The message is done: nothing is held.
  void Release();
  // Releases and leaves the budget: never revoked after this returns, and
  // the budget is not touched again (it may end before the account). The
  // destructor leaves too, unless the account left already.
  void Leave();
  // Bytes held in the present message.
  int64_t Held() const { return held.load(std::memory_order_relaxed); }
  bool Revoked() const { return revoked.load(); }

 private:
  friend class PendingBytes;
  Account(PendingBytes& budget, std::function<void(int64_t)> revoke);
  void ThrowIfRevoked() const;

  PendingBytes& budget;
  const std::function<void(int64_t)> revoke;
  // Set when opened; used under the budget's lock while `listed`.
  std::list<Listed>::iterator entry;
  std::atomic<bool> listed{true};
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> charged{0};  // held, rounded up to whole steps
  std::atomic<bool> revoked{false};
  bool left = false;  // by the owning thread
};

}  // namespace ovra::moduleserverlib
