// The TCP connections of this network namespace as /proc/net/tcp lists them,
// for tests that must wait until a peer or an idle limit has closed a
// connection. Stateless; callable from any thread.
#pragma once

namespace ovra::testing {

// How many IPv4 connections in ESTABLISHED state have either end on `port`
// (both ends of a loopback connection are counted); -1 when unreadable.
int EstablishedOnPort(int port);

}  // namespace ovra::testing
