// EnterPrivateNetwork: moves the test process, and every child it starts
// after, into a network namespace of its own with only a loopback, inside a
// new user namespace in which the process is root. There a test may change
// how packets are treated (drop those that reach a socket) without privileges
// outside and without touching the machine's network. Must be called while
// the process has one thread; once it succeeded, later calls return at once.
// Used by the test's main thread.
#pragma once

#include <string>

namespace ovra::testing {

// Empty once the process is in its private network; otherwise why it cannot
// be (user namespaces not allowed, more than one thread, ...).
std::string EnterPrivateNetwork();

// For root: a network namespace of its own with only a loopback, without a
// user namespace, so that children may still run with other user and group
// ids. Empty once entered; otherwise why not.
std::string EnterNetworkNamespace();

}  // namespace ovra::testing
