// The pending-bytes budget: charges in steps, the account holding the most
// revoked when the charges pass the limit, and the served transports charging
// a request as it arrives and a reply until it is sent.
#include "moduleserverlib/transport/pendingbytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "moduleserverlib/transport/messagebuffer.h"
#include "moduleserverlib/transport/replybuffer.h"

namespace ovra::moduleserverlib {
namespace {

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

// Accounts that note which of them were revoked, and with how much.
struct Accounts {
  explicit Accounts(int64_t limit, int count) : budget(limit) {
    for (int i = 0; i < count; ++i) {
      all.push_back(budget.Open([this, i](int64_t held) { revoked.push_back({i, held}); }));
    }
  }
  PendingBytes budget;
  std::vector<std::pair<int, int64_t>> revoked;
  std::vector<std::shared_ptr<PendingBytes::Account>> all;
};

TEST(PendingBytes, TheAccountHoldingTheMostIsRevokedBeyondTheLimit) {
  Accounts accounts(5 * kPendingStepBytes, 3);
  accounts.all[0]->Add(1);
  EXPECT_EQ(accounts.budget.Charged(), kPendingStepBytes) << "charged in whole steps";
  accounts.all[1]->Add(3 * kPendingStepBytes);
  accounts.all[2]->Add(kPendingStepBytes);
  EXPECT_TRUE(accounts.revoked.empty()) << "five steps are within the limit";
  accounts.all[2]->Add(1);  // a sixth step
  ASSERT_EQ(accounts.revoked.size(), 1u);
  EXPECT_EQ(accounts.revoked[0], (std::pair<int, int64_t>{1, 3 * kPendingStepBytes}));
  EXPECT_TRUE(accounts.all[1]->Revoked());
  EXPECT_THROW(accounts.all[1]->Add(1), TTransportException);
  // Until the revoked one lets go its charge does not count: no second one.
  accounts.all[0]->Add(kPendingStepBytes);
  EXPECT_EQ(accounts.revoked.size(), 1u);
  accounts.all[1]->Release();
  EXPECT_EQ(accounts.budget.Charged(), 4 * kPendingStepBytes);
}

TEST(PendingBytes, TheChargingAccountItselfMayBeTheOneRevoked) {
  Accounts accounts(2 * kPendingStepBytes, 2);
  accounts.all[0]->Add(1);
  EXPECT_THROW(accounts.all[1]->Add(3 * kPendingStepBytes), TTransportException);
  ASSERT_EQ(accounts.revoked.size(), 1u);
  EXPECT_EQ(accounts.revoked[0].first, 1);
  EXPECT_FALSE(accounts.all[0]->Revoked());
}

TEST(PendingBytes, ReleasedLeftAndEmptyAccountsAreNeverRevoked) {
  Accounts accounts(kPendingStepBytes, 3);
  accounts.all[0]->Add(kPendingStepBytes);
  accounts.all[0]->Release();
  accounts.all[1]->Add(kPendingStepBytes);
  accounts.all[1]->Leave();
  EXPECT_EQ(accounts.budget.Charged(), 0);
  accounts.all[0]->Add(kPendingStepBytes);
  // Over the limit alone; 1 and 2 hold nothing.
  EXPECT_THROW(accounts.all[0]->Add(1), TTransportException);
  ASSERT_EQ(accounts.revoked.size(), 1u);
  EXPECT_EQ(accounts.revoked[0].first, 0);
  accounts.all.clear();
  EXPECT_EQ(accounts.budget.Charged(), 0) << "a closed account gives its charge back";
}

// Connections charging, releasing, being revoked and leaving on threads of
// their own: every charge is given back in the end.
TEST(PendingBytes, ConcurrentChargesAllComeBack) {
  constexpr int kThreads = 8;
  PendingBytes budget(8 * kPendingStepBytes);
  std::atomic<int> revocations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Three accounts of four steps each pass the limit even alone.
      for (int round = 0; round < 200; ++round) {
        std::vector<std::shared_ptr<PendingBytes::Account>> held;
        for (int a = 0; a < 3; ++a) {
          held.push_back(budget.Open([&](int64_t) { ++revocations; }));
          try {
            for (int i = 0; i < 4; ++i) held.back()->Add(kPendingStepBytes);
            if ((t + round + a) % 3 == 0) held.back()->Release();
          } catch (const TTransportException&) {
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(budget.Charged(), 0);
  EXPECT_GT(revocations, 0) << "the charges never passed the limit";
}

TEST(PendingBytes, TransportsChargeARequestUntilItsEndAndAReplyUntilItIsSent) {
  PendingBytes budget(0);
  const auto account = budget.Open([](int64_t) {});
  auto received = std::make_shared<TMemoryBuffer>();
  const std::string request(3 * kPendingStepBytes, 'r');
  received->write(reinterpret_cast<const uint8_t*>(request.data()),
                  static_cast<uint32_t>(request.size()));
  MessageBufferedTransport input(received, 512, std::make_shared<apache::thrift::TConfiguration>());
  input.ChargeTo(account);
  apache::thrift::transport::TTransport& in = input;  // as the protocol reads
  std::string read(2 * kPendingStepBytes, '\0');
  in.readAll(reinterpret_cast<uint8_t*>(read.data()), static_cast<uint32_t>(read.size()));
  uint8_t byte = 0;
  in.readAll(&byte, 1);  // through the buffer
  EXPECT_EQ(account->Held(), 2 * kPendingStepBytes + 1);
  input.readEnd();
  EXPECT_EQ(budget.Charged(), 0);

  // A reply: charged from its first byte until flush() sent all of it,
  // passed on in chunks, its first bytes announced once.
  auto sent = std::make_shared<TMemoryBuffer>();
  int announced = 0;
  ReplyBuffer reply(sent, account, [&] { ++announced; });
  const std::string chunk(kReplyChunkBytes, 'c');
  reply.write(reinterpret_cast<const uint8_t*>(request.data()), 100);
  EXPECT_EQ(sent->available_read(), 0u) << "a small reply waits for flush()";
  reply.write(reinterpret_cast<const uint8_t*>(chunk.data()), kReplyChunkBytes);
  EXPECT_EQ(sent->available_read(), kReplyChunkBytes + 100);
  reply.write(reinterpret_cast<const uint8_t*>(request.data()), 1);
  EXPECT_EQ(account->Held(), static_cast<int64_t>(kReplyChunkBytes + 101));
  reply.flush();
  EXPECT_EQ(sent->available_read(), kReplyChunkBytes + 101);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(budget.Charged(), 0);
}

}  // namespace
}  // namespace ovra::moduleserverlib
