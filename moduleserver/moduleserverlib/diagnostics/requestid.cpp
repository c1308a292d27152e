/*
 * Makes a random version 4 UUID and returns it as text.
 */
#include "moduleserver/diagnostics/requestid.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "moduleserverlib/diagnostics/randombytes.h"

namespace ovra::moduleserverlib {

std::string NewRequestId() {
  boost::uuids::uuid id{};
  FillRandom(id.data, sizeof id.data);
  // The high four bits hold the version, 4: 0xA7 becomes 0x47.
  id.data[6] = static_cast<unsigned char>((id.data[6] & 0x0F) | 0x40);
  // The top two bits hold the variant, binary 10: 0xFF becomes 0xBF.
  id.data[8] = static_cast<unsigned char>((id.data[8] & 0x3F) | 0x80);
  return boost::uuids::to_string(id);
}

}  // namespace ovra::moduleserverlib
