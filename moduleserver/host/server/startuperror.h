// StartupError: a failure that ends the host before it serves, with the one
// line shown to the user (without the program name). ConfigurationError: one
// that a restart does not mend, a module option refused (exit status 2).
#pragma once

#include <stdexcept>

namespace ovra::host {

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConfigurationError : public StartupError {
 public:
  using StartupError::StartupError;
};

}  // namespace ovra::host
