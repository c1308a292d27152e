#include "moduleserver/optiondescription.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace ovra::moduleserverlib {

unsigned long long WholeNumberOption(const std::string& name, const std::string& text,
                                     unsigned long long min, unsigned long long max) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    throw std::invalid_argument(name + " wants a whole number from " + std::to_string(min) +
                                " to " + std::to_string(max) + ", not \"" + text + "\"");
  }
  return value;
}

std::function<void(const std::string&)> WholeNumberCheck(const std::string& name,
                                                         unsigned long long min,
                                                         unsigned long long max) {
  return [name, min, max](const std::string& value) { WholeNumberOption(name, value, min, max); };
}

const OptionTable& FrameworkOptions() {
  static const OptionTable table = {
      {"log_to_console", "off", "given: on (a value is ignored)",
       "also writes the module's log lines to the console", {}},
      {"connection_pool_size", "5", "0 to 2147483647",
       "idle connections kept open per target of the module's calls",
       WholeNumberCheck("connection_pool_size", 0, INT32_MAX)},
  };
  return table;
}

}  // namespace ovra::moduleserverlib
