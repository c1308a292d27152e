// FillRandom: bytes from the operating system's secure random source
// (getrandom), for request ids and hash keys. Stateless; safe from any
// thread.
#pragma once

#include <cstddef>

namespace ovra::moduleserverlib {

// Fills `size` bytes at `bytes`. Throws boost::uuids::entropy_error naming
// "getrandom" when no entropy can be had.
void FillRandom(unsigned char* bytes, size_t size);

}  // namespace ovra::moduleserverlib
