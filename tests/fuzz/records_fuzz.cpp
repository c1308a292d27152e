// Fuzzes the generated record readers as a served connection runs them. The
// first byte picks the record type; the rest is read as that record through the
// served protocol. A record that reads must also survive a write and a second
// read unchanged, write the same bytes twice, and print its text form.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <thrift/Thrift.h>

#include "ErrorInterface.h"
#include "RuntimeErrorInterface.h"
#include "fuzzsupport/recordkind.h"
#include "fuzzsupport/servedprotocol.h"
#include "moduleserver_types.h"
#include "moduleserver/wire/records.h"

namespace {

using apache::thrift::TException;
using apache::thrift::transport::TMemoryBuffer;
using ovra::fuzzing::MakeInput;
using ovra::fuzzing::MakeServedProtocol;

template <typename Record>
std::string Written(const Record& record) {
  auto output = std::make_shared<TMemoryBuffer>();
  auto protocol = MakeServedProtocol(output);
  record.write(protocol.get());
  protocol->getTransport()->flush();
  return output->getBufferAsString();
}

template <typename Record>
void Read(Record& record, const uint8_t* data, size_t size) {
  record.read(MakeServedProtocol(MakeInput(data, size)).get());
}

template <typename Record>
void RoundTrip(const uint8_t* data, size_t size) {
  Record first;
  try {
    Read(first, data, size);
  } catch (const TException&) {
    return;  // rejected input: the reader's only job is not to misbehave
  }
  const std::string bytes = Written(first);
  Record second;
  Read(second, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!(first == second) || Written(second) != bytes) std::abort();
  if constexpr (requires(std::ostream& out) { out << second; }) {
    std::ostringstream text;
    text << second;
  }
}

using Reader = void (*)(const uint8_t*, size_t);
using ovra::fuzzing::RecordKind;

// Indexed by RecordKind.
constexpr Reader kReaders[] = {
    RoundTrip<ModuleConnectionInfo>,
    RoundTrip<ServerId>,
    RoundTrip<Caller>,
    RoundTrip<ChainId>,
    RoundTrip<RequestId>,
    RoundTrip<ProjectId>,
    RoundTrip<ErrorValue>,
    RoundTrip<ErrorDefinition>,
    RoundTrip<ProgressData>,
    RoundTrip<MemoryInfo>,
    RoundTrip<ModuleStatistics>,
    RoundTrip<ModuleCallerStatistics>,
    RoundTrip<ErrorInterface_Error_args>,
    RoundTrip<RuntimeErrorInterface_SetDeviceError_args>,
};
static_assert(std::size(kReaders) == static_cast<size_t>(RecordKind::kCount));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kReaders[data[0] % std::size(kReaders)](data + 1, size - 1);
  return 0;
}
