// GrowingBinaryProtocol: the binary protocol of every wire stack, reading a
// string or binary field into memory that grows with the bytes received, in
// steps of kStringStepBytes, instead of reserving the whole length the peer
// claims before its bytes arrive. The same limits apply as in libthrift's
// binary protocol (string and container limits, the transport's message size
// limit, a claim beyond it fails at once). Covers field values, skipped
// fields and the name in a header of the old, non-strict form. Used by the
// one thread that owns the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>

namespace ovra::moduleserverlib {

// How far a string being received grows at a time.
inline constexpr uint32_t kStringStepBytes = 16 * 1024;

// A string or container longer than the protocol's limit: which limit, and
// the length the peer claimed. A protocol error of type SIZE_LIMIT.
class LimitExceeded : public apache::thrift::protocol::TProtocolException {
 public:
  enum class Limit { kString, kContainer };
  LimitExceeded(Limit limit, int64_t claimed);

  const Limit limit;
  const int64_t claimed;
};

class GrowingBinaryProtocol : public apache::thrift::protocol::TBinaryProtocol {
 public:
  GrowingBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                        int32_t stringLimit, int32_t containerLimit);

  uint32_t readMessageBegin_virt(std::string& name,
                                 apache::thrift::protocol::TMessageType& type,
                                 int32_t& sequenceId) override;
  uint32_t readString_virt(std::string& text) override;
  uint32_t readBinary_virt(std::string& bytes) override;
  uint32_t readListBegin_virt(apache::thrift::protocol::TType& elementType,
                              uint32_t& size) override;
  uint32_t readSetBegin_virt(apache::thrift::protocol::TType& elementType,
                             uint32_t& size) override;
  uint32_t readMapBegin_virt(apache::thrift::protocol::TType& keyType,
                             apache::thrift::protocol::TType& valueType, uint32_t& size) override;
  // Skips through the virtual reads above, so a skipped field grows as well.
  uint32_t skip_virt(apache::thrift::protocol::TType type) override;

 private:
  uint32_t ReadGrowing(std::string& text, int32_t claimed);
  uint32_t ReadElementsHeader(apache::thrift::protocol::TType& elementType, uint32_t& size);
  uint32_t ReadContainerSize(uint32_t& size);

  const int32_t containerLimit;  // the base class checks none, so that ours names the size
};

// Strict write, either header form read; as the wire stacks build it.
class GrowingBinaryProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
 public:
  GrowingBinaryProtocolFactory(int32_t stringLimit, int32_t containerLimit);

  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

 private:
  const int32_t stringLimit;
  const int32_t containerLimit;
};

}  // namespace ovra::moduleserverlib
