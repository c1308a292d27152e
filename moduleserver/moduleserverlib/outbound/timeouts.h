// The library's time-out settings: the three socket time-outs that every new
// outbound connection gets, and the Timeout objects that modules use for their
// own waiting. Defaults are built in; `timeout.conf` beside the host program
// may override them. The file is read once per loaded library, at the first
// request for a socket time-out; the read is thread safe and concurrent first
// callers wait for it. After it the settings are only read.
#pragma once

#include <cstdint>

namespace ovra::moduleserverlib {

// A waiting limit for a module's own use; `timeout.conf` can change `limit`,
// never `secondary`. What the numbers mean is the using module's business.
class Timeout {
 public:
  constexpr Timeout(uint32_t limit, uint32_t secondary) : limit(limit), secondary(secondary) {}
  virtual ~Timeout() = default;

  uint32_t limit;
  uint32_t secondary;
};

// File keys "small", "medium", "large", "huge", "deploy". Call LoadTimeouts()
// before reading them from more than one thread.
extern Timeout small;   // 5, 10
extern Timeout medium;  // 30, 100
extern Timeout large;   // 120, 100
extern Timeout huge;    // 600, 100
extern Timeout deploy;  // 3600, 100
// Without a file key.
extern Timeout zero;           // 0, 0
extern Timeout zeroSecondary;  // 0, 100

// Milliseconds (2000 by default; 0 means no time-out). Each loads the file first.
uint32_t GetSocketConnectTimeout();  // key "socket_connect"
uint32_t GetSocketRecvTimeout();     // key "socket_recv"
uint32_t GetSocketSendTimeout();     // key "socket_send"

// Reads `timeout.conf` once; later calls do nothing. Never throws.
void LoadTimeouts();

}  // namespace ovra::moduleserverlib
