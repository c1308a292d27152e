/*
 * Makes a UUID by filling its 16 bytes from the kernel and then overwriting the version and
 * variant bits.
 */
#include "moduleserverlib/diagnostics/requestid.h"

#include <sys/random.h>

#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>

namespace ovra::moduleserverlib {

namespace {

void FillRandom(unsigned char* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    // May deliver fewer bytes than asked or be interrupted by a signal, so the loop resumes at
    // `filled`.
    ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw boost::uuids::entropy_error(static_cast<unsigned long>(errno), "getrandom");
    }
    filled += static_cast<size_t>(got);
  }
}

}  // namespace

std::string NewRequestId() {
  boost::uuids::uuid id{};
  FillRandom(id.data, sizeof id.data);
  // The high half becomes the version, 4: 0xAB turns into 0x4B.
  id.data[6] = static_cast<unsigned char>((id.data[6] & 0x0F) | 0x40);
  // The top two bits become binary 10: 0xFF turns into 0xBF.
  id.data[8] = static_cast<unsigned char>((id.data[8] & 0x3F) | 0x80);
  return boost::uuids::to_string(id);
}

}  // namespace ovra::moduleserverlib
