/*
 * Keeps the bytes held by many accounts within one shared limit by revoking the largest holders.
 * An account adds up its bytes on its own and charges the budget in whole steps, so the shared
 * counter is touched less often. A charge that crosses the limit picks accounts to revoke and
 * calls their callbacks; a revoked account then throws at its next Add. Its charge is set aside in
 * revokedCharge until it is released, so that bytes already on their way out do not cost further
 * accounts.
 */
#include "moduleserverlib/transport/pendingbytes.h"

#include <thrift/transport/TTransportException.h>

namespace ovra::moduleserverlib {

using apache::thrift::transport::TTransportException;

PendingBytes::PendingBytes(int64_t limitBytes) : limit(limitBytes) {}

// The list holds a bare pointer and does not keep the account alive; the account's destructor
// takes the entry out. The account refers back to this budget, which must outlive it.
std::shared_ptr<PendingBytes::Account> PendingBytes::Open(std::function<void(int64_t)> revoke) {
  std::shared_ptr<Account> account(new Account(*this, std::move(revoke)));
  Lock guard(lock);
  account->entry = accounts.insert(accounts.end(), Listed{account.get()});
  return account;
}

// `bytes` is negative when a charge is given back, which never needs room made.
void PendingBytes::Charge(int64_t bytes) {
  const int64_t now = charged.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (limit > 0 && bytes > 0 && now - revokedCharge.load(std::memory_order_relaxed) > limit) {
    MakeRoom();
  }
}

// One thread makes room at a time; the others go on, and a charge after it
// looks again.
void PendingBytes::MakeRoom() {
  if (!lock.try_lock()) return;
  RevokeLargest();
  lock.unlock();
}

// Needs the lock held. With a limit of 100 and charges of 70, 50 and 20, revoking the 70 leaves 70
// and the loop stops.
void PendingBytes::RevokeLargest() {
  int64_t kept = 0;
  for (const Listed& listed : accounts) {
    if (!listed.account->revoked) kept += listed.account->charged.load(std::memory_order_relaxed);
  }
  while (kept > limit) {
    Listed* largest = nullptr;
    for (Listed& listed : accounts) {
      const Account& account = *listed.account;
      if (account.revoked || account.charged == 0) continue;
      if (!largest || account.charged > largest->account->charged) largest = &listed;
    }
    if (!largest) return;
    Account& account = *largest->account;
    account.revoked = true;
    // Remembered because the account may still be charging on its own thread; Forget or Close must
    // subtract exactly what was added here.
    largest->chargedWhenRevoked = account.charged.load(std::memory_order_relaxed);
    revokedCharge += largest->chargedWhenRevoked;
    kept -= largest->chargedWhenRevoked;
    // Called with the lock held: Close waits for it, so the account cannot go away meanwhile, and
    // the callback must not come back for this lock.
    account.revoke(account.held.load(std::memory_order_relaxed));
  }
}

void PendingBytes::Forget(Account& account) {
  Lock guard(lock);
  if (!account.listed) return;
  revokedCharge -= account.entry->chargedWhenRevoked;
  // Zeroed so that a later Close does not subtract it a second time.
  account.entry->chargedWhenRevoked = 0;
}

void PendingBytes::Close(Account& account) {
  Lock guard(lock);
  if (!account.listed) return;
  account.listed = false;
  revokedCharge -= account.entry->chargedWhenRevoked;
  accounts.erase(account.entry);
}

PendingBytes::Account::Account(PendingBytes& budget, std::function<void(int64_t)> revoke)
    : budget(budget), revoke(std::move(revoke)) {}

PendingBytes::Account::~Account() { Leave(); }

void PendingBytes::Account::Leave() {
  if (left) return;
  // Closed first, so no revocation can begin once the charge is being returned. `left` is set
  // last, as Release would otherwise skip returning it.
  budget.Close(*this);
  Release();
  left = true;
}

void PendingBytes::Account::Add(int64_t bytes) {
  ThrowIfRevoked();
  const int64_t now = held.load(std::memory_order_relaxed) + bytes;
  held.store(now, std::memory_order_relaxed);
  const int64_t had = charged.load(std::memory_order_relaxed);
  if (now <= had) return;
  // Rounds up to whole steps. If a step were 100, with 100 charged and 250 now held, (150 + 99) /
  // 100 gives 2 steps and the charge becomes 300.
  const int64_t steps = (now - had + kPendingStepBytes - 1) / kPendingStepBytes;
  charged.store(had + steps * kPendingStepBytes, std::memory_order_relaxed);
  budget.Charge(steps * kPendingStepBytes);
  // Checked again because the charge just made may have revoked this very account.
  ThrowIfRevoked();
}

void PendingBytes::Account::ThrowIfRevoked() const {
  if (!revoked) return;
  throw TTransportException(TTransportException::INTERRUPTED,
                            "closed to keep the pending bytes within their limit");
}

void PendingBytes::Account::Release() {
  held.store(0, std::memory_order_relaxed);
  if (left) return;
  // Forgotten first: until the charge is gone too, it counts once more
  // against the limit, never less.
  if (revoked) budget.Forget(*this);
  const int64_t had = charged.exchange(0, std::memory_order_relaxed);
  if (had != 0) budget.Charge(-had);
}

}  // namespace ovra::moduleserverlib
