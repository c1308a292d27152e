// Fuzzes the served stack with raw bytes exactly as a peer's connection
// delivers them: the host's buffered transport and binary protocol with its
// limits over an in-memory input, and the host's multiplexed processor with the
// broker module's real handlers. Messages are processed until the input is
// exhausted or the stream is rejected, as a served connection would end.
//
// A Thrift exception ends the connection, as in the server; any other exception
// escaping the processor would end it too, but means that reading a peer's
// bytes failed in a way the limits should prevent, so it is a finding.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>

#include <thrift/Thrift.h>
#include <thrift/transport/TBufferTransports.h>

#include "fuzzsupport/fuzzedmodule.h"
#include "fuzzsupport/servedprotocol.h"

namespace {

using apache::thrift::TException;
using apache::thrift::transport::TMemoryBuffer;

constexpr int kMaxMessages = 10000;

void Quiet(const char*) {}

}  // namespace

// The Thrift library prints every failed connect; here every connect fails.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  apache::thrift::GlobalOutput.setOutputFunction(Quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ovra::fuzzing::FuzzedModule module;
  auto input = ovra::fuzzing::MakeServedProtocol(ovra::fuzzing::MakeInput(data, size));
  auto output = std::make_shared<TMemoryBuffer>();
  auto replies = ovra::fuzzing::MakeServedProtocol(output);
  try {
    for (int i = 0; i < kMaxMessages; ++i) {
      if (!module.Processor().process(input, replies, nullptr)) break;
      output->resetBuffer();
      module.Drain();
    }
  } catch (const TException&) {
    // The connection ends here, as it would in the server.
  } catch (const std::exception& e) {
    std::cerr << "exception escaped the processor: " << e.what() << "\n";
    std::abort();
  }
  return 0;
}
