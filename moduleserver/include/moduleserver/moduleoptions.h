// ModuleOptions: the named options the host hands to a module. Filled by the
// host before the module is initialised and read-only afterwards, so reads
// need no lock.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ovra::moduleserverlib {

class ModuleOptions {
 public:
  ModuleOptions() = default;
  explicit ModuleOptions(std::map<std::string, std::string> options);
  virtual ~ModuleOptions() = default;

  // Host side: adds or replaces an option.
  void SetOption(const std::string& name, const std::string& value);

  // True when the option exists, whatever its value (the empty one included).
  bool HasOption(const std::string& name) const;

  // The option's value; empty when there is no such option.
  std::string GetOption(const std::string& name) const;

  // Every (name, value) pair in byte-wise ascending name order.
  std::vector<std::pair<std::string, std::string>> GetOptions() const;

 private:
  std::map<std::string, std::string> options;
};

}  // namespace ovra::moduleserverlib
