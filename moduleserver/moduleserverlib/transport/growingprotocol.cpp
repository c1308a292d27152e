/*
 * Reads Thrift's binary encoding while checking claimed lengths before memory is set aside for
 * them. Strings, binaries and old-form message names all end in ReadGrowing, while lists, sets and
 * maps take their element count from ReadContainerSize. A claim over a configured limit raises
 * LimitExceeded with the claimed number, and a negative one raises NEGATIVE_SIZE. The read methods
 * return the number of bytes read, so each adds up the parts it delegates.
 */
#include "moduleserverlib/transport/growingprotocol.h"

#include <algorithm>

#include <thrift/protocol/TProtocolException.h>

namespace ovra::moduleserverlib {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransport;

LimitExceeded::LimitExceeded(Limit limit, int64_t claimed)
    : TProtocolException(SIZE_LIMIT, limit == Limit::kString ? "string longer than the limit"
                                                             : "container larger than the limit"),
      limit(limit),
      claimed(claimed) {}

GrowingBinaryProtocol::GrowingBinaryProtocol(std::shared_ptr<TTransport> transport,
                                             int32_t stringLimit, int32_t containerLimit)
    : TBinaryProtocolT(std::move(transport), stringLimit, /*container_limit=*/0,
                       /*strict_read=*/false, /*strict_write=*/true),
      containerLimit(containerLimit) {}

uint32_t GrowingBinaryProtocol::readMessageBegin_virt(std::string& name, TMessageType& type,
                                                      int32_t& sequenceId) {
  int32_t first = 0;
  uint32_t result = readI32(first);
  // The sign tells the two header forms apart: a strict header starts with a version word whose
  // top bit is set, while the old form starts with a name length, which is not negative. For
  // 0x80010001 the masked upper half is VERSION_1 and the low byte gives message type 1, a call.
  if (first < 0) {
    if ((first & VERSION_MASK) != VERSION_1) {
      throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
    }
    type = static_cast<TMessageType>(first & 0xff);
    result += readString_virt(name);
  } else {
    // The old form: the name's length first, then the name and the type.
    result += ReadGrowing(name, first);
    int8_t oldType = 0;
    result += readByte(oldType);
    type = static_cast<TMessageType>(oldType);
  }
  // The sequence number comes last in both forms.
  return result + readI32(sequenceId);
}

uint32_t GrowingBinaryProtocol::readString_virt(std::string& text) {
  int32_t claimed = 0;
  const uint32_t result = readI32(claimed);
  return result + ReadGrowing(text, claimed);
}

// Strings and binaries have the same encoding, a length and then the bytes.
uint32_t GrowingBinaryProtocol::readBinary_virt(std::string& bytes) {
  return readString_virt(bytes);
}

// As the base class reads them, but a size beyond the limit names itself.
uint32_t GrowingBinaryProtocol::readListBegin_virt(TType& elementType, uint32_t& size) {
  const uint32_t result = ReadElementsHeader(elementType, size);
  apache::thrift::protocol::TList list(elementType, size);
  // Rejects a count whose elements could not fit in what is left of the message, even at their
  // smallest size, before the caller makes room for them.
  checkReadBytesAvailable(list);
  return result;
}

uint32_t GrowingBinaryProtocol::readSetBegin_virt(TType& elementType, uint32_t& size) {
  const uint32_t result = ReadElementsHeader(elementType, size);
  apache::thrift::protocol::TSet set(elementType, size);
  checkReadBytesAvailable(set);
  return result;
}

// A map header is two type bytes and a four-byte count, so this returns 6; the list and set
// headers have one type byte and return 5.
uint32_t GrowingBinaryProtocol::readMapBegin_virt(TType& keyType, TType& valueType,
                                                  uint32_t& size) {
  int8_t key = 0;
  int8_t value = 0;
  uint32_t result = readByte(key) + readByte(value);
  keyType = static_cast<TType>(key);
  valueType = static_cast<TType>(value);
  result += ReadContainerSize(size);
  apache::thrift::protocol::TMap map(keyType, valueType, size);
  checkReadBytesAvailable(map);
  return result;
}

uint32_t GrowingBinaryProtocol::ReadElementsHeader(TType& elementType, uint32_t& size) {
  int8_t type = 0;
  const uint32_t result = readByte(type);
  elementType = static_cast<TType>(type);
  return result + ReadContainerSize(size);
}

// A limit of zero or less switches the check off, and a count equal to the limit passes. `size` is
// set after both checks, so a refused claim never reaches the caller.
uint32_t GrowingBinaryProtocol::ReadContainerSize(uint32_t& size) {
  int32_t claimed = 0;
  const uint32_t result = readI32(claimed);
  if (claimed < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  if (containerLimit > 0 && claimed > containerLimit) {
    throw LimitExceeded(LimitExceeded::Limit::kContainer, claimed);
  }
  size = static_cast<uint32_t>(claimed);
  return result;
}

// The cast matters: with the static type TProtocol, skip() goes through the virtual reads and
// reaches the overrides here, where the derived type would pick the base class's non-virtual ones.
uint32_t GrowingBinaryProtocol::skip_virt(TType type) {
  return apache::thrift::protocol::skip(static_cast<TProtocol&>(*this), type);
}

// Reads the bytes after a length already taken off the wire; the result leaves out the length's
// own four bytes. As in ReadContainerSize, a limit of zero or less means none.
uint32_t GrowingBinaryProtocol::ReadGrowing(std::string& text, int32_t claimed) {
  if (claimed < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  if (string_limit_ > 0 && claimed > string_limit_) {
    throw LimitExceeded(LimitExceeded::Limit::kString, claimed);
  }
  const auto size = static_cast<uint32_t>(claimed);
  // Fails at once when the claim exceeds what the message may still hold, before any memory is
  // taken.
  trans_->checkReadBytesAvailable(size);
  text.clear();
  if (size == 0) return 0;
  uint32_t available = size;
  // borrow() succeeds only if the whole string is already buffered; then one copy is enough, and
  // consume() must follow to move past the bytes.
  if (const uint8_t* buffered = trans_->borrow(nullptr, &available)) {
    text.assign(reinterpret_cast<const char*>(buffered), size);
    trans_->consume(size);
    return size;
  }
  // A claim of 40000 is read in steps of 16384, 16384 and 7232 bytes. If the peer stops sending,
  // readAll throws and the text is at most one step longer than what arrived.
  while (text.size() < size) {
    const size_t have = text.size();
    const size_t step = std::min<size_t>(kStringStepBytes, size - have);
    text.resize(have + step);
    trans_->readAll(reinterpret_cast<uint8_t*>(text.data() + have), static_cast<uint32_t>(step));
  }
  return size;
}

GrowingBinaryProtocolFactory::GrowingBinaryProtocolFactory(int32_t stringLimit,
                                                           int32_t containerLimit)
    : stringLimit(stringLimit), containerLimit(containerLimit) {}

std::shared_ptr<TProtocol> GrowingBinaryProtocolFactory::getProtocol(
    std::shared_ptr<TTransport> transport) {
  return std::make_shared<GrowingBinaryProtocol>(std::move(transport), stringLimit,
                                                 containerLimit);
}

}  // namespace ovra::moduleserverlib
