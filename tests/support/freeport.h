// Free loopback ports for tests that start servers.
#pragma once

namespace ovra::testing {

// A TCP port on 127.0.0.1 that was free when asked (bound, then released).
int FreePort();

}  // namespace ovra::testing
