// CallerHash: a hash of a Caller's address (host and port), matching the
// generated operator== so that Callers can key unordered containers.
// Stateless; thread safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "moduleserver_types.h"

namespace ovra::moduleserverlib {

struct CallerHash {
  size_t operator()(const Caller& caller) const noexcept {
    const size_t host = std::hash<std::string>()(caller.host);
    return host ^ (std::hash<int32_t>()(caller.port) + 0x9e3779b97f4a7c15ULL + (host << 6) +
                   (host >> 2));
  }
};

}  // namespace ovra::moduleserverlib
