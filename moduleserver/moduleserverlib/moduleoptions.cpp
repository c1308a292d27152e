#include "moduleserver/moduleoptions.h"

namespace ovra::moduleserverlib {

ModuleOptions::ModuleOptions(std::map<std::string, std::string> options)
    : options(std::move(options)) {}

void ModuleOptions::SetOption(const std::string& name, const std::string& value) {
  options[name] = value;
}

bool ModuleOptions::HasOption(const std::string& name) const { return options.count(name) != 0; }

std::string ModuleOptions::GetOption(const std::string& name) const {
  auto it = options.find(name);
  // A missing option and one set to empty look the same here; HasOption tells them apart.
  return it == options.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> ModuleOptions::GetOptions() const {
  return {options.begin(), options.end()};
}

}  // namespace ovra::moduleserverlib
