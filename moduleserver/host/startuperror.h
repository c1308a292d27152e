// StartupError: a failure that ends the host before it serves, with the one
// line shown to the user (without the program name).
#pragma once

#include <stdexcept>

namespace ovra::host {

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ovra::host
