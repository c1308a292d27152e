// The server side's wire stack over memory: what a peer's bytes pass through
// before a processor sees them. Used by the fuzz targets and by fuzzcorpus,
// so that seeds and fuzzed inputs are read exactly as a served connection
// reads them. Stateless; safe from any thread.
#pragma once

#include <memory>

#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace ovra::fuzzing {

// The host's binary protocol with its default limits over the host's buffered
// transport (message size limit) over `transport`.
std::shared_ptr<apache::thrift::protocol::TProtocol> MakeServedProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport);

// An in-memory input that reads a copy of `size` bytes at `data`.
std::shared_ptr<apache::thrift::transport::TMemoryBuffer> MakeInput(const uint8_t* data,
                                                                     size_t size);

}  // namespace ovra::fuzzing
