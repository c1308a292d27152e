// Writes the seed corpus of the fuzz targets: valid records for records_fuzz
// and valid call sequences, as a peer's client sends them, for served_fuzz.
//   fuzzcorpus DIR   writes DIR/records/* and DIR/served/*
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>

#include "BrokerModuleInterface.h"
#include "ErrorInterface.h"
#include "NotificationRegistrationInterface.h"
#include "RuntimeErrorInterface.h"
#include "StatisticInterface.h"
#include "WatchdogInterface.h"
#include "fuzzsupport/recordkind.h"
#include "fuzzsupport/servedprotocol.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;
using ovra::fuzzing::RecordKind;

// Creates the missing parent directories first, so callers can pass a path below a directory that
// does not exist yet; create_directories throws if it cannot. An existing file is replaced. The
// stream is a temporary, so it is flushed and closed before the function returns, and binary mode
// keeps the bytes untranslated.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The result is one selector byte followed by the record in Thrift's binary protocol. The byte is
// the enumerator's position, so a kServerId seed starts with 1 and a kErrorArgs seed with 12.
// Reordering RecordKind therefore changes what existing seed files mean. The compiler does not
// check that `kind` matches Record; the caller must pair them.
template <typename Record>
std::string RecordSeed(RecordKind kind, const Record& record) {
  auto output = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(output);
  record.write(&protocol);
  // No flush is needed here, unlike in CallStream::Bytes: the protocol writes straight into the
  // memory buffer.
  return std::string(1, static_cast<char>(kind)) + output->getBufferAsString();
}

ModuleConnectionInfo Info(const std::string& name, const std::string& host, int32_t port) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = host;
  info.port = port;
  return info;
}

Caller LoopbackCaller() {
  Caller caller;
  caller.host = "127.0.0.1";
  caller.port = 9;
  return caller;
}

ErrorDefinition SampleError() {
  ErrorValue value;
  value.name = "Message";
  value.value = "disk full";
  ErrorDefinition error;
  error.level = Severity::ERROR_;
  error.error_message = ServerErrorCodes::COMMUNICATION_ERROR;
  error.values = {value};
  return error;
}

ServerId SampleServer() {
  ServerId server;
  server.id = "s1";
  server.project_id.id = "p1";
  // The setter also raises the field's isset mark, which Thrift's write() consults before emitting
  // an optional field; a plain assignment would leave the mark unchanged.
  server.__set_client_id("c1");
  return server;
}

// File names are only labels, since the kind travels in the first byte of each seed. The lists are
// given elements so that the seeds reach the nested structs too. The two _args structs are the
// generated argument records of a call, written here without a message header.
void WriteRecordSeeds(const std::filesystem::path& dir) {
  ErrorInterface_Error_args errorArgs;
  errorArgs.request_id.id = "r1";
  errorArgs.chain_id.id = "c1";
  errorArgs.errors = {SampleError(), SampleError()};
  RuntimeErrorInterface_SetDeviceError_args deviceArgs;
  deviceArgs.caller = LoopbackCaller();
  deviceArgs.server_id = SampleServer();
  deviceArgs.errors = {SampleError()};
  ModuleCallerStatistics callers;
  callers.port = 9090;
  // The second entry stays default-constructed, so the list holds one filled and one default
  // element.
  callers.callers.resize(2);
  callers.callers[0].caller = LoopbackCaller();
  callers.callers[0].count = 3;

  WriteFile(dir / "module_connection_info",
            RecordSeed(RecordKind::kModuleConnectionInfo, Info("alarms", "10.1.2.3", 900)));
  WriteFile(dir / "server_id", RecordSeed(RecordKind::kServerId, SampleServer()));
  WriteFile(dir / "caller", RecordSeed(RecordKind::kCaller, LoopbackCaller()));
  WriteFile(dir / "error_definition", RecordSeed(RecordKind::kErrorDefinition, SampleError()));
  WriteFile(dir / "module_caller_statistics",
            RecordSeed(RecordKind::kModuleCallerStatistics, callers));
  WriteFile(dir / "error_args", RecordSeed(RecordKind::kErrorArgs, errorArgs));
  WriteFile(dir / "device_error_args", RecordSeed(RecordKind::kDeviceErrorArgs, deviceArgs));
}

// Calls as a peer's generated client sends them over the served stack, one
// multiplexed service per client, all into one byte stream.
class CallStream {
 public:
  CallStream() : output(std::make_shared<TMemoryBuffer>()),
                 transport(std::make_shared<TBufferedTransport>(output)),
                 binary(std::make_shared<TBinaryProtocol>(transport)) {}

  // Each client gets its own multiplexing wrapper around the one shared binary protocol. The
  // wrapper puts the service name before the method, as in "BrokerModuleInterface:GetInfo", and
  // the calls land in the stream in the order they are sent. The client shares ownership of its
  // protocol, so it may be a temporary.
  template <typename Client>
  Client For(const std::string& service) {
    return Client(std::make_shared<TMultiplexedProtocol>(binary, service));
  }

  // The buffered transport may still hold written bytes; flushing moves them into `output` before
  // it is copied.
  std::string Bytes() {
    transport->flush();
    return output->getBufferAsString();
  }

 private:
  // Declaration order matters: members are initialised in this order, and each is built from the
  // one before.
  std::shared_ptr<TMemoryBuffer> output;
  std::shared_ptr<TBufferedTransport> transport;
  std::shared_ptr<TBinaryProtocol> binary;
};

using Calls = std::function<void(CallStream&)>;

// Each entry pairs a file name with the calls that go into that file.
void WriteServedSeeds(const std::filesystem::path& dir) {
  const std::vector<std::pair<std::string, Calls>> seeds = {
      {"register_lookup_unregister",
       [](CallStream& s) {
         auto broker = s.For<BrokerModuleInterfaceClient>("BrokerModuleInterface");
         // Only the send_ halves are used, as nothing answers here. A full GetInfo would go on to
         // read a reply from the buffer that holds the requests.
         broker.send_Register(Info("alarms", "10.1.2.3", 900));
         broker.send_GetInfo("alarms");
         broker.send_Unregister("alarms");
         broker.send_GetInfo("alarms");
       }},
      {"register_ignored",
       [](CallStream& s) {
         auto broker = s.For<BrokerModuleInterfaceClient>("BrokerModuleInterface");
         // Edge values: a blank name with an empty host and port 0, then a padded name and host
         // with a negative port.
         broker.send_Register(Info("  ", "", 0));
         broker.send_Register(Info(" alarms\t", " 10.1.2.3 ", -1));
         broker.send_Unregister(" ");
         broker.send_GetInfo("");
       }},
      {"watchdog_ping",
       [](CallStream& s) {
         s.For<WatchdogInterfaceClient>("WatchdogInterface").send_Ping(LoopbackCaller());
       }},
      {"statistics",
       [](CallStream& s) {
         auto statistics = s.For<StatisticInterfaceClient>("StatisticInterface");
         statistics.send_GetStatistics();
         statistics.send_GetCallerStatistics();
       }},
      {"notification_registration",
       [](CallStream& s) {
         auto notifications =
             s.For<NotificationRegistrationInterfaceClient>("NotificationRegistrationInterface");
         notifications.send_Register("127.0.0.1", 9);
         notifications.send_Unregister("127.0.0.1", 9);
       }},
      {"unknown_service",
       [](CallStream& s) {
         s.For<ErrorInterfaceClient>("ErrorInterface")
             .send_Error(RequestId(), ChainId(), {SampleError()});
       }},
  };
  for (const auto& [name, calls] : seeds) {
    // A fresh stream per entry keeps the calls of one seed out of the next.
    CallStream stream;
    calls(stream);
    WriteFile(dir / name, stream.Bytes());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count ends with status 2 before anything is written.
  if (argc != 2) {
    std::cerr << "usage: fuzzcorpus DIR\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  WriteRecordSeeds(root / "records");
  WriteServedSeeds(root / "served");
  return 0;
}
