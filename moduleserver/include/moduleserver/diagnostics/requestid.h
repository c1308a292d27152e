// Fresh request identifiers: random version-4 UUIDs from the operating
// system's secure random source. Stateless; safe from any thread.
#pragma once

#include <string>

namespace ovra::moduleserverlib {

// 36 lower-case characters in the 8-4-4-4-12 form. Throws
// boost::uuids::entropy_error naming "getrandom" when no entropy can be had.
std::string NewRequestId();

}  // namespace ovra::moduleserverlib
