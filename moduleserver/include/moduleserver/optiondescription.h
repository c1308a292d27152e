// OptionDescription: one module option as --help and the README list it, and
// the check the host makes of a value given for it before the module starts.
// The framework's table is FrameworkOptions(); a module adds its own through
// ModuleBase::GetOptionDescriptions. Tables are built once and read-only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ovra::moduleserverlib {

struct OptionDescription {
  std::string name;
  std::string defaultValue;
  std::string range;    // the values it takes
  std::string meaning;
  // Throws std::invalid_argument, with a text naming the option, for a value
  // it refuses; empty: any value.
  std::function<void(const std::string& value)> check;
};

using OptionTable = std::vector<OptionDescription>;

// The options the framework reads in every module.
const OptionTable& FrameworkOptions();

// A check for a whole number from min to max, refusing with
// "NAME wants a whole number from MIN to MAX, not "VALUE"".
std::function<void(const std::string&)> WholeNumberCheck(const std::string& name,
                                                         unsigned long long min,
                                                         unsigned long long max);

// The whole number of `text`, when it is one from min to max, else throws as
// WholeNumberCheck does.
unsigned long long WholeNumberOption(const std::string& name, const std::string& text,
                                     unsigned long long min, unsigned long long max);

}  // namespace ovra::moduleserverlib
