// The Thrift library's own diagnostics in the host's log: at DEBUG_, escaped,
// a format the library left unfilled mended, and throttled per diagnostic,
// since a peer can make the library speak at will (each reset connection).
#include "host/server/thriftoutput.h"

#include <gtest/gtest.h>
#include <thrift/TOutput.h>

#include <string>
#include <vector>

#include "support/logcapture.h"

namespace ovra::host {
namespace {

using Records = std::vector<std::string>;

TEST(ThriftOutput, MendsTheUnfilledTimeOutAndNamesTheReason) {
  EXPECT_EQ(MendedThriftText("TSocket::read() THRIFT_EAGAIN (timed out) after %f ms: "
                             "Unknown error 2000"),
            "TSocket::read() THRIFT_EAGAIN (timed out) after 2000 ms");
  EXPECT_EQ(MendedThriftText("TSocket::open() connect() <Host: h Port: 1>: Connection refused"),
            "TSocket::open() connect() <Host: h Port: 1>: Connection refused");
  EXPECT_EQ(ThriftReason("TSocket::write_partial() send() <Host: 127.0.0.1 Port: 5>: Connection "
                         "reset by peer"),
            "TSocket::write_partial() send()");
  EXPECT_EQ(ThriftReason("TConnectedClient processing exception: Unknown service"),
            "TConnectedClient processing exception");
  EXPECT_EQ(ThriftReason(std::string(200, 'x')).size(), 80u);
}

TEST(ThriftOutput, GoesToTheLogAtDebugEscapedAndThrottled) {
  testing::CapturedLog log(7);
  RouteThriftOutput(log.GetLogger());
  for (int port = 1; port <= 1000; ++port) {
    apache::thrift::GlobalOutput(("TSocket::write_partial() send() <Host: 127.0.0.1 Port: " +
                                  std::to_string(port) + ">: Connection reset by peer")
                                     .c_str());
  }
  apache::thrift::GlobalOutput.perror("TSocket::read() THRIFT_EAGAIN (timed out) after %f ms",
                                      2000);
  apache::thrift::GlobalOutput("TConnectedClient processing exception: No\nFORGED");
  EXPECT_EQ(log.Take(),
            (Records{"Thrift: TSocket::write_partial() send() <Host: 127.0.0.1 Port: 1>: "
                     "Connection reset by peer",
                     "Thrift: TSocket::read() THRIFT_EAGAIN (timed out) after 2000 ms",
                     "Thrift: TConnectedClient processing exception: No\\nFORGED"}));

  // At level 6 none of it shows.
  testing::CapturedLog quiet(6);
  RouteThriftOutput(quiet.GetLogger());
  apache::thrift::GlobalOutput("TConnectedClient died: reset");
  EXPECT_EQ(quiet.Take(), Records{});
}

}  // namespace
}  // namespace ovra::host
