// The module options of the etcd-backed registry: values the module refuses
// when initialised, and ones it takes (initialising connects to nothing).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/moduleloader.h"
#include "support/testcommunicator.h"

namespace {

using ovra::moduleserverlib::ModuleOptions;
using Options = std::map<std::string, std::string>;

// Every call builds its own communicator and module, so no option carries over from one case to
// the next. The module is declared last and so is destroyed before the communicator it was given.
void Initialize(const Options& options) {
  ovra::testing::TestCommunicator test = ovra::testing::MakeTestCommunicator();
  auto module = ovra::testing::LoadBrokerModule();
  module->Initialize(test.communicator, std::make_shared<ModuleOptions>(options), {});
}

TEST(EtcdOptions, BadValuesFailTheInitialisation) {
  // registry=etcd alone is accepted in GoodValuesAreTaken, so in each case that adds an option to
  // it, the added value is what gets refused. The limits are tested one step outside: port 65536,
  // and waits of -1 and 600001 ms.
  const Options bad[] = {
      {{"registry", "redis"}},
      {{"registry", ""}},
      {{"registry", "etcd"}, {"etcd_endpoints", ""}},
      {{"registry", "etcd"}, {"etcd_endpoints", "127.0.0.1"}},
      {{"registry", "etcd"}, {"etcd_endpoints", ":2379"}},
      {{"registry", "etcd"}, {"etcd_endpoints", "127.0.0.1:0"}},
      {{"registry", "etcd"}, {"etcd_endpoints", "127.0.0.1:65536"}},
      {{"registry", "etcd"}, {"etcd_endpoints", "127.0.0.1:2379,"}},
      {{"registry", "etcd"}, {"etcd_endpoints", "127.0.0.1:2379,,127.0.0.1:2380"}},
      {{"registry", "etcd"}, {"etcd_prefix", ""}},
      {{"registry", "etcd"}, {"registration_ttl_ms", "-1"}},
      {{"registry", "etcd"}, {"registration_ttl_ms", "1s"}},
      {{"registry", "etcd"}, {"etcd_write_wait_ms", "-1"}},
      {{"registry", "etcd"}, {"etcd_write_wait_ms", "600001"}},
      {{"registry", "etcd"}, {"etcd_start_wait_ms", "10s"}},
      {{"registry", "etcd"}, {"etcd_compact_interval_ms", "x"}},
      {{"registry", "etcd"}, {"etcd_stop_wait_ms", "600001"}},
  };
  for (const Options& options : bad) {
    std::string trace;
    for (const auto& [name, value] : options) trace += name + "=\"" + value + "\" ";
    SCOPED_TRACE(trace);
    // Only std::invalid_argument passes; another exception type fails the case.
    EXPECT_THROW(Initialize(options), std::invalid_argument);
  }
}

TEST(EtcdOptions, GoodValuesAreTaken) {
  // "ignored" has no port and would be refused with registry=etcd, so the first case shows that
  // the memory registry does not look at it. The last case takes both ends of the range allowed
  // for waits, 0 and 600000 ms.
  const Options good[] = {
      {{"registry", "memory"}, {"etcd_endpoints", "ignored"}},
      {{"registry", "etcd"}},
      {{"registry", "etcd"}, {"etcd_endpoints", "etcd1:2379,10.0.0.2:2379,[::1]:2379"}},
      {{"registry", "etcd"}, {"etcd_prefix", "/system-a/"}, {"registration_ttl_ms", "0"}},
      {{"registry", "etcd"}, {"registration_ttl_ms", "30000"}, {"max_records", "10"}},
      {{"registry", "etcd"}, {"etcd_write_wait_ms", "0"}, {"etcd_start_wait_ms", "600000"}},
  };
  for (const Options& options : good) {
    EXPECT_NO_THROW(Initialize(options));
  }
}

}  // namespace
