/*
 * Fills a buffer from getrandom, asking again for the rest until it is full, as one call may
 * deliver fewer bytes than asked for.
 */
#include "moduleserverlib/diagnostics/randombytes.h"

#include <sys/random.h>

#include <boost/uuid/entropy_error.hpp>
#include <cerrno>

namespace ovra::moduleserverlib {

void FillRandom(unsigned char* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything, so it is repeated.
      if (errno == EINTR) continue;
      throw boost::uuids::entropy_error(static_cast<unsigned long>(errno), "getrandom");
    }
    filled += static_cast<size_t>(got);
  }
}

}  // namespace ovra::moduleserverlib
