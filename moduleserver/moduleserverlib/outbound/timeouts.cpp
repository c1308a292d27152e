/*
 * Holds the process-wide time-outs with their defaults and overrides them once from timeout.conf.
 * The first socket getter to run triggers LoadTimeouts, which sends each line of the file through
 * ApplyTimeoutLine until an entry of kSettings accepts it and writes its variable. The settings
 * are plain globals without a lock, so they must not be written after that load.
 */
#include "moduleserverlib/outbound/timeouts.h"

#include <array>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include "moduleserverlib/outbound/timeoutfile.h"

namespace ovra::moduleserverlib {

constinit Timeout small(5, 10);
constinit Timeout medium(30, 100);
constinit Timeout large(120, 100);
constinit Timeout huge(600, 100);
constinit Timeout deploy(3600, 100);
constinit Timeout zero(0, 0);
constinit Timeout zeroSecondary(0, 100);

namespace {

// In milliseconds, as ModuleConnection passes them to the socket.
constinit uint32_t socketConnect = 2000;
constinit uint32_t socketRecv = 2000;
constinit uint32_t socketSend = 2000;

struct Setting {
  const char* key;
  uint32_t* value;
};

// In the order the keys are tried.
const std::array<Setting, 8> kSettings{{
    {"small", &small.limit},
    {"medium", &medium.limit},
    {"large", &large.limit},
    {"huge", &huge.limit},
    {"deploy", &deploy.limit},
    {"socket_connect", &socketConnect},
    {"socket_recv", &socketRecv},
    {"socket_send", &socketSend},
}};

// The unsigned-long conversion with base 10 of a 32-bit platform: leading
// blanks skipped, optional sign (minus wraps modulo 2^32), digits as far as
// they go. Empty without digits or when the digits exceed 32 bits.
std::optional<uint32_t> ToUnsigned32(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const size_t digitsStart = at;
  uint64_t value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // Checked after each digit, so the 64-bit `value` cannot itself overflow, however long the
    // number.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (at == digitsStart) return std::nullopt;
  const auto magnitude = static_cast<uint32_t>(value);
  // "-1" gives 4294967295.
  return negative ? 0u - magnitude : magnitude;
}

bool ApplySetting(const Setting& setting, const std::string& line) {
  // The key may stand anywhere in the line, so "my_small=7" sets `small`.
  if (line.find(setting.key) == std::string::npos) return false;
  const size_t separator = line.find('=');
  if (separator == std::string::npos || line.find('=', separator + 1) != std::string::npos) {
    return false;
  }
  // Text after the digits is ignored: "small = 20 s" gives 20.
  const std::optional<uint32_t> value = ToUnsigned32(line.substr(separator + 1));
  if (!value) return false;
  *setting.value = *value;
  return true;
}

void ReadTimeoutFile() {
  try {
    const std::filesystem::path path = TimeoutFilePath();
    if (path.empty()) return;
    std::ifstream file(path);
    if (file) ApplyTimeoutLines(file);
  } catch (...) {
    // A file that cannot be read leaves the defaults; nothing reaches the caller.
  }
}

}  // namespace

bool ApplyTimeoutLine(std::string line) {
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
  if (line.front() == '#') return false;
  for (const Setting& setting : kSettings) {
    if (ApplySetting(setting, line)) return true;
  }
  return false;
}

void ApplyTimeoutLines(std::istream& lines) {
  std::string line;
  while (std::getline(lines, line)) ApplyTimeoutLine(line);
}

std::filesystem::path TimeoutFilePath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return program.parent_path() / "timeout.conf";
}

void LoadTimeouts() {
  static std::once_flag once;
  // Threads arriving during the load wait for it. ReadTimeoutFile swallows its exceptions, so a
  // failed load also counts as done and is not repeated.
  std::call_once(once, ReadTimeoutFile);
}

uint32_t GetSocketConnectTimeout() {
  LoadTimeouts();
  return socketConnect;
}

uint32_t GetSocketRecvTimeout() {
  LoadTimeouts();
  return socketRecv;
}

uint32_t GetSocketSendTimeout() {
  LoadTimeouts();
  return socketSend;
}

}  // namespace ovra::moduleserverlib
