// The records on the wire through TBinaryProtocol: field ids, wire types and
// defaults that every peer relies on, and the read rules (unknown or wrongly
// typed fields skipped, out-of-range enumeration values kept).
#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <string>
#include <vector>

#include "moduleserver_types.h"
#include "moduleserver/wire/records.h"
#include "support/wirehelpers.h"

namespace ovra::moduleserverlib {
namespace {

using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransportException;
using testing::FieldHeaders;
using testing::MemoryWire;
using testing::ReadRecord;
using testing::RoundTrip;
using testing::WireField;
using testing::WriteRecord;

using Layout = std::vector<WireField>;

// Goes through the setters, so the record has its flags raised just as one read from the wire
// would have.
ErrorValue Value(const std::string& name, const std::string& value) {
  ErrorValue result;
  result.__set_name(name);
  result.__set_value(value);
  return result;
}

// Plain ints for level and code let a test pass numbers outside the named values, such as 9 and
// 999 further down.
ErrorDefinition Error(int level, int code, std::vector<ErrorValue> values) {
  ErrorDefinition error;
  error.__set_level(static_cast<Severity::type>(level));
  error.__set_error_message(static_cast<ServerErrorCodes::type>(code));
  // The list was taken by value, so it can be moved on into the setter without touching the
  // caller's copy.
  error.__set_values(std::move(values));
  return error;
}

// Raises both flags, unlike MakeCaller, which leaves them clear. The bytes written are the same
// either way.
Caller CallerAt(const std::string& host, int32_t port) {
  Caller caller;
  caller.__set_host(host);
  caller.__set_port(port);
  return caller;
}

StatisticDetails Details(const std::string& name, int32_t count) {
  StatisticDetails details;
  details.__set_name(name);
  details.__set_count(count);
  return details;
}

// A sample of each record with every field away from its default, and the
// field headers that record must put on the wire.
template <typename Record>
struct Sample;

// Make and Fields belong together: the headers must be those that the record from Make writes, in
// writing order. The typed tests below use nothing else about a record, so a field added to a
// definition needs a change in both.
template <>
struct Sample<ChainId> {
  static ChainId Make() {
    ChainId chain;
    chain.__set_id("chain-9a41");
    return chain;
  }
  static Layout Fields() { return {{1, T_STRING}}; }
};

template <>
struct Sample<RequestId> {
  static RequestId Make() {
    RequestId request;
    request.__set_id("3f0c");
    return request;
  }
  static Layout Fields() { return {{1, T_STRING}}; }
};

template <>
struct Sample<ProjectId> {
  static ProjectId Make() {
    ProjectId project;
    project.__set_id("p1");
    return project;
  }
  static Layout Fields() { return {{1, T_STRING}}; }
};

// client_id (optional) is left unset here; its own tests set it.
template <>
struct Sample<ServerId> {
  static ServerId Make() {
    ServerId server;
    server.__set_id("s1");
    server.__set_project_id(Sample<ProjectId>::Make());
    return server;
  }
  // Only two headers, because Make leaves the optional client_id unset and an unset optional field
  // isn't written. That also lets this layout match a default ServerId.
  static Layout Fields() { return {{1, T_STRING}, {2, T_STRUCT}}; }
};

template <>
struct Sample<Caller> {
  static Caller Make() { return CallerAt("10.0.0.5", 9090); }
  static Layout Fields() { return {{1, T_STRING}, {2, T_I32}}; }
};

template <>
struct Sample<ModuleConnectionInfo> {
  static ModuleConnectionInfo Make() {
    ModuleConnectionInfo info;
    info.__set_name("Broker");
    info.__set_host("10.0.0.5");
    info.__set_port(9090);
    // The declared default is NORMAL_, so HOSTONLY_ is used. A mode lost on the way would come
    // back as the default and make the records differ.
    info.__set_mode(NetworkMode::HOSTONLY_);
    return info;
  }
  static Layout Fields() { return {{1, T_STRING}, {2, T_STRING}, {3, T_I32}, {4, T_I32}}; }
};

template <>
struct Sample<ErrorValue> {
  static ErrorValue Make() { return Value("ErrorMessage", "refused"); }
  static Layout Fields() { return {{1, T_STRING}, {2, T_STRING}}; }
};

template <>
struct Sample<ErrorDefinition> {
  static ErrorDefinition Make() {
    // Two values with different texts, so a list that came back shortened or in another order
    // would show.
    return Error(Severity::ERROR_, ServerErrorCodes::COMMUNICATION_ERROR,
                 {Value("ErrorMessage", "refused"), Value("Line", "12")});
  }
  // The ids start at 2. Field 1 isn't part of this record, and a test further down checks that
  // readers pass over it.
  static Layout Fields() { return {{2, T_I32}, {3, T_I32}, {4, T_LIST}}; }
};

template <>
struct Sample<ProgressData> {
  static ProgressData Make() {
    ProgressData data;
    data.__set_info("copying");
    data.__set_type(ProgressType::LIMITED_);
    // A negative bound shows that the sign survives the i32 encoding. Minimum, maximum and current
    // all differ, so swapped fields would be noticed.
    data.__set_limited_min(-5);
    data.__set_limited_max(100);
    data.__set_limited_current(42);
    return data;
  }
  static Layout Fields() {
    return {{1, T_STRING}, {2, T_I32}, {3, T_I32}, {4, T_I32}, {5, T_I32}};
  }
};

template <>
struct Sample<MemoryInfo> {
  static MemoryInfo Make() {
    MemoryInfo info;
    info.__set_load("75%");
    info.__set_total("16 GB");
    info.__set_used("12 GB");
    return info;
  }
  static Layout Fields() { return {{1, T_STRING}, {2, T_STRING}, {3, T_STRING}}; }
};

template <>
struct Sample<StatisticDetails> {
  static StatisticDetails Make() { return Details("Ping", 4); }
  static Layout Fields() { return {{1, T_STRING}, {2, T_I32}}; }
};

template <>
struct Sample<CallerStatistics> {
  static CallerStatistics Make() {
    CallerStatistics perCaller;
    perCaller.__set_caller(CallerAt("a", 1));
    perCaller.__set_count(2);
    return perCaller;
  }
  static Layout Fields() { return {{1, T_STRUCT}, {2, T_I32}}; }
};

template <>
struct Sample<ModuleStatistics> {
  static ModuleStatistics Make() {
    ModuleStatistics statistics;
    statistics.__set_received_calls(3);
    statistics.__set_sent_calls(5);
    statistics.__set_received_details({Details("Ping", 3)});
    // One entry in the received list and two in the sent list, so a mix-up of the two lists can't
    // go unnoticed.
    statistics.__set_sent_details({Details("Error", 1), Details("SetDeviceState", 4)});
    return statistics;
  }
  static Layout Fields() { return {{1, T_I32}, {2, T_I32}, {3, T_LIST}, {4, T_LIST}}; }
};

template <>
struct Sample<ModuleCallerStatistics> {
  static ModuleCallerStatistics Make() {
    ModuleCallerStatistics statistics;
    statistics.__set_port(9091);
    // Reuses the nested sample twice, which exercises a list whose elements themselves contain a
    // struct.
    statistics.__set_callers({Sample<CallerStatistics>::Make(), Sample<CallerStatistics>::Make()});
    return statistics;
  }
  static Layout Fields() { return {{1, T_I32}, {2, T_LIST}}; }
};

// One field of the given type with a harmless value, for hand-made structs.
void WriteField(apache::thrift::protocol::TProtocol& out, int16_t id, TType type) {
  // The name can stay empty because the binary protocol sends only the type and the id of a field.
  out.writeFieldBegin("", type, id);
  switch (type) {
    case T_STRING:
      out.writeString("stray");
      break;
    case T_I32:
      out.writeI32(77);
      break;
    case T_STRUCT:
      out.writeStructBegin("");
      // The nested struct holds a single string field. That branch doesn't call WriteField again,
      // so the recursion ends after one level.
      WriteField(out, 1, T_STRING);
      out.writeFieldStop();
      out.writeStructEnd();
      break;
    // Any type other than the three above gets a list body. Callers must therefore pass only
    // T_LIST besides those three, or the header would announce one type and the bytes hold
    // another.
    default:
      out.writeListBegin(T_I32, 2);
      out.writeI32(1);
      out.writeI32(2);
      out.writeListEnd();
      break;
  }
  out.writeFieldEnd();
}

// The bytes of a struct made of the given fields only.
std::string HandMade(const Layout& fields) {
  MemoryWire wire;
  wire.protocol->writeStructBegin("");
  for (const WireField& field : fields) WriteField(*wire.protocol, field.id, field.type);
  // The stop marker is the last byte of the result. Tests that splice structs together cut exactly
  // that byte off.
  wire.protocol->writeFieldStop();
  wire.protocol->writeStructEnd();
  return wire.Bytes();
}

// An empty fixture. It only carries the record type into the typed tests, which reach it as
// TypeParam.
template <typename Record>
class RecordWire : public ::testing::Test {};

using Records = ::testing::Types<ChainId, RequestId, ProjectId, ServerId, Caller,
                                 ModuleConnectionInfo, ErrorValue, ErrorDefinition, ProgressData,
                                 MemoryInfo, StatisticDetails, CallerStatistics, ModuleStatistics,
                                 ModuleCallerStatistics>;
// Runs each typed test once for every type in Records. A type added to that list also needs a
// Sample specialisation, since the primary template has no definition and the tests wouldn't
// compile.
TYPED_TEST_SUITE(RecordWire, Records);

TYPED_TEST(RecordWire, RoundTripKeepsEveryField) {
  const TypeParam sample = Sample<TypeParam>::Make();
  const TypeParam back = RoundTrip(sample);
  EXPECT_EQ(back, sample);
  // Comparing the bytes as well goes further than operator==: it also shows that the copy which
  // was read writes the same headers and values again.
  EXPECT_EQ(WriteRecord(back), WriteRecord(sample));
}

TYPED_TEST(RecordWire, WritesItsFieldIdsAndTypesInOrder) {
  EXPECT_EQ(FieldHeaders(WriteRecord(Sample<TypeParam>::Make())), Sample<TypeParam>::Fields());
}

// Default requiredness: every field is written whether or not its flag is set.
TYPED_TEST(RecordWire, DefaultRecordWritesEveryField) {
  EXPECT_EQ(FieldHeaders(WriteRecord(TypeParam())), Sample<TypeParam>::Fields());
}

// Every known id arriving with another wire type, plus unknown ids of every
// type: all skipped, the record stays at its defaults.
TYPED_TEST(RecordWire, SkipsWronglyTypedAndUnknownFields) {
  // The ids 99, 100, 101 and -1 belong to none of the records. Together with the string, their
  // struct, list and i32 bodies make the reader skip values of different shapes.
  Layout foreign = {{99, T_STRUCT}, {-1, T_STRING}, {100, T_LIST}};
  for (const WireField& field : Sample<TypeParam>::Fields()) {
    // A string field arrives as an i32 and any other field as a string, so the type never matches.
    // For Caller this gives field 1 as T_I32 and field 2 as T_STRING.
    foreign.push_back({field.id, field.type == T_STRING ? T_I32 : T_STRING});
  }
  foreign.push_back({101, T_I32});
  // Compared as bytes, a field that had taken over a foreign value would show up as a difference
  // from the default record.
  EXPECT_EQ(WriteRecord(ReadRecord<TypeParam>(HandMade(foreign))), WriteRecord(TypeParam()));
}

TYPED_TEST(RecordWire, UnknownFieldsAroundKnownOnesAreSkipped) {
  const TypeParam sample = Sample<TypeParam>::Make();
  std::string known = WriteRecord(sample);
  const std::string unknownBefore = HandMade({{90, T_STRUCT}, {91, T_LIST}});
  const std::string unknownAfter = HandMade({{92, T_STRING}});
  // A binary struct is its fields and a one-byte stop marker: splice the
  // unknown fields in front of and behind the known ones.
  known.pop_back();
  // Only the front part loses its stop marker here. The tail keeps its own, so the whole has
  // exactly one, at the end: fields 90 and 91, the known fields, field 92, stop. A marker left in
  // the middle would end the read early.
  const std::string mixed = unknownBefore.substr(0, unknownBefore.size() - 1) + known +
                            unknownAfter;
  EXPECT_EQ(ReadRecord<TypeParam>(mixed), sample);
}

// Fixes what a fresh record holds before anything is set or read. Readers leave absent fields at
// these values, so a changed default changes what a shorter message means.
TEST(RecordDefaults, AsDeclared) {
  const ModuleConnectionInfo info;
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(info.host, "");
  EXPECT_EQ(info.port, 0);
  EXPECT_EQ(info.mode, NetworkMode::NORMAL_);
  EXPECT_FALSE(info.__isset.name);
  EXPECT_FALSE(info.__isset.host);
  EXPECT_FALSE(info.__isset.port);
  EXPECT_TRUE(info.__isset.mode);  // declared default

  const ErrorDefinition error;
  // Compared as numbers because level and error_message start at plain zero, which happens to be a
  // named value in both enumerations. The clear flags tell this apart from a value that was really
  // set.
  EXPECT_EQ(static_cast<int>(error.level), 0);
  EXPECT_EQ(static_cast<int>(error.error_message), 0);
  EXPECT_TRUE(error.values.empty());
  EXPECT_FALSE(error.__isset.level || error.__isset.error_message || error.__isset.values);

  const ServerId server;
  // For the optional field the flag decides whether it is written at all, so it has to start out
  // clear.
  EXPECT_FALSE(server.__isset.client_id);
  EXPECT_EQ(server.project_id, ProjectId());

  const Caller caller;
  EXPECT_EQ(caller.port, 0);
  EXPECT_FALSE(caller.__isset.host || caller.__isset.port);
}

TEST(RecordBytes, CallerExactly) {
  using namespace std::string_literals;
  // The s suffix matters: the text contains zero bytes, and a std::string built from a plain
  // literal would end at the first one. Numbers are big-endian, and the whole record takes 16
  // bytes: 3 + 4 + 1 for the host, 3 + 4 for the port, 1 for the stop.
  const std::string expected =
      "\x0b\x00\x01"s "\x00\x00\x00\x01"s "h"s   // field 1, string, length 1
      "\x08\x00\x02"s "\x00\x00\x00\x07"s        // field 2, i32
      "\x00"s;                                   // stop
  EXPECT_EQ(WriteRecord(CallerAt("h", 7)), expected);
}

TEST(RecordBytes, EmptyStringIsZeroLength) {
  using namespace std::string_literals;
  // Three bytes of field header, four for the length 0 and one stop marker make 8 bytes. An empty
  // string is still sent as a field instead of being left out.
  const std::string expected = "\x0b\x00\x01\x00\x00\x00\x00\x00"s;
  EXPECT_EQ(WriteRecord(ChainId()), expected);
}

TEST(ServerIdClient, WrittenOnlyWhenSet) {
  ServerId server = Sample<ServerId>::Make();
  server.client_id = "ignored";  // text without the flag is not written
  EXPECT_EQ(FieldHeaders(WriteRecord(server)), (Layout{{1, T_STRING}, {2, T_STRUCT}}));
  // The field never reached the wire, so the reader has nothing to raise the flag with, and the
  // text stays at its default instead of "ignored".
  EXPECT_FALSE(RoundTrip(server).__isset.client_id);
  EXPECT_EQ(RoundTrip(server).client_id, "");

  // Replaces the earlier text and raises the flag. From here on the client id is present but
  // empty, which the wire must keep apart from absent.
  server.__set_client_id("");
  EXPECT_EQ(FieldHeaders(WriteRecord(server)),
            (Layout{{1, T_STRING}, {2, T_STRUCT}, {3, T_STRING}}));
  const ServerId back = RoundTrip(server);
  EXPECT_TRUE(back.__isset.client_id);
  EXPECT_EQ(back.client_id, "");
  EXPECT_EQ(back, server);
  // The two records differ only in that one has an empty client id set and the other has none.
  // Equality has to look at the flag, since both texts are empty.
  EXPECT_NE(back, Sample<ServerId>::Make());  // a set client id is part of equality
}

TEST(ReadRules, PortArrivingAsStringIsSkipped) {
  MemoryWire wire;
  apache::thrift::protocol::TProtocol& out = *wire.protocol;
  out.writeStructBegin("");
  out.writeFieldBegin("", T_STRING, 1);
  out.writeString("Broker");
  out.writeFieldEnd();
  out.writeFieldBegin("", T_STRING, 2);
  out.writeString("h");
  out.writeFieldEnd();
  // Field 3 is the port, which the record expects as an i32. The reader has to consume the whole
  // string, length and text, or it would take bytes of "9090" for the next field header.
  out.writeFieldBegin("", T_STRING, 3);
  out.writeString("9090");
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();

  const auto info = ReadRecord<ModuleConnectionInfo>(wire.Bytes());
  EXPECT_EQ(info.name, "Broker");
  EXPECT_EQ(info.host, "h");
  EXPECT_TRUE(info.__isset.name && info.__isset.host);
  // The text isn't converted to a number. The port keeps its default 0, and the clear flag shows
  // that no port was received.
  EXPECT_EQ(info.port, 0);
  EXPECT_FALSE(info.__isset.port);
}

// Enumeration fields are kept as read, so a value unknown to this side
// reaches the next peer unchanged.
TEST(ReadRules, OutOfRangeEnumerationValuesSurviveReadAndWrite) {
  // The record is written by hand so that its exact bytes are at hand for the comparison below.
  MemoryWire info;
  apache::thrift::protocol::TProtocol& out = *info.protocol;
  out.writeStructBegin("");
  out.writeFieldBegin("", T_STRING, 1);
  out.writeString("m");
  out.writeFieldEnd();
  out.writeFieldBegin("", T_STRING, 2);
  out.writeString("h");
  out.writeFieldEnd();
  out.writeFieldBegin("", T_I32, 3);
  out.writeI32(1);
  out.writeFieldEnd();
  out.writeFieldBegin("", T_I32, 4);
  // NetworkMode names only 0 and 1, so 7 stands for a value this side doesn't know.
  out.writeI32(7);
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();

  const auto read = ReadRecord<ModuleConnectionInfo>(info.Bytes());
  EXPECT_EQ(static_cast<int>(read.mode), 7);
  // The fields above were written by rising id, the order in which the record writes itself. That
  // is what makes a byte for byte comparison possible.
  EXPECT_EQ(WriteRecord(read), info.Bytes());

  // The same rule inside ErrorDefinition: severities end at 7 and codes at 179, and both numbers
  // must come back unchanged.
  const ErrorDefinition error = Error(9, 999, {});
  const ErrorDefinition back = RoundTrip(error);
  EXPECT_EQ(static_cast<int>(back.level), 9);
  EXPECT_EQ(static_cast<int>(back.error_message), 999);
}

TEST(ErrorDefinitionWire, FieldOneIsSkippedAndValuesListHasStructElements) {
  const std::string known = WriteRecord(Sample<ErrorDefinition>::Make());
  const std::string fieldOne = HandMade({{1, T_STRING}});
  // Field 1 is placed in front of a complete record, with its stop marker cut off. The reader must
  // pass over it and still find fields 2 to 4.
  EXPECT_EQ(ReadRecord<ErrorDefinition>(fieldOne.substr(0, fieldOne.size() - 1) + known),
            Sample<ErrorDefinition>::Make());

  // An empty list still names its element type, so the header is checked for zero elements as well
  // as for two.
  for (size_t count : {size_t{0}, size_t{2}}) {
    ErrorDefinition error = Sample<ErrorDefinition>::Make();
    // The sample has two values: resizing to 0 empties the list, and resizing to 2 leaves it as it
    // was.
    error.values.resize(count);
    MemoryWire wire(WriteRecord(error));
    std::string name;
    TType type;
    int16_t id = 0;
    // From here the loop reads one field header at a time and skips the value until it meets id 4.
    // It relies on the list being written even when empty, as there is no check for the stop
    // marker.
    wire.protocol->readStructBegin(name);
    while (wire.protocol->readFieldBegin(name, type, id), id != 4) wire.protocol->skip(type);
    TType element;
    uint32_t size;
    // Reads just the list header, which gives the element type and the count. The elements that
    // follow are left unread.
    wire.protocol->readListBegin(element, size);
    EXPECT_EQ(element, T_STRUCT);
    EXPECT_EQ(size, count);
  }
}

// A record nested deeper than the protocol allows fails with DEPTH_LIMIT
// before any of the nested record is written.
TEST(Nesting, DepthLimitStopsWriteAndRead) {
  const ServerId server = Sample<ServerId>::Make();
  MemoryWire write;
  // With a limit of 1 the outer ServerId uses up the only level, so entering the nested project_id
  // goes one too deep.
  write.protocol->setRecurisionLimit(1);
  try {
    server.write(write.protocol.get());
    FAIL() << "write passed the depth limit";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
  }
  // Field 1 and the header of field 2 only.
  EXPECT_EQ(write.Bytes().size(), 3u + 4u + 2u + 3u);

  // These bytes come from a write without the lowered limit, so the record is complete and the
  // failure can come only from the depth check while reading.
  MemoryWire read(WriteRecord(server));
  read.protocol->setRecurisionLimit(1);
  ServerId target;
  EXPECT_THROW(target.read(read.protocol.get()), TProtocolException);

  MemoryWire flat;
  flat.protocol->setRecurisionLimit(1);
  // Caller contains no struct and needs just one level. It shows that a depth equal to the limit
  // is still allowed.
  EXPECT_NO_THROW(Sample<Caller>::Make().write(flat.protocol.get()));
}

TEST(ReadFailure, KeepsTheFieldsReadSoFar) {
  std::string bytes = WriteRecord(Sample<ModuleConnectionInfo>::Make());
  // Cut inside field 3's value: name and host are complete.
  const size_t cut = (3 + 4 + 6) + (3 + 4 + 8) + 3 + 2;
  bytes.resize(cut);
  MemoryWire wire(bytes);
  ModuleConnectionInfo info;
  // The wire runs out in the middle of the i32, which surfaces as a transport error and not as a
  // protocol error.
  EXPECT_THROW(info.read(wire.protocol.get()), TTransportException);
  EXPECT_EQ(info.name, "Broker");
  EXPECT_EQ(info.host, "10.0.0.5");
  // A flag is raised only after its value was read in full. After a failed read the flags
  // therefore tell which members arrived: name and host did, the port didn't.
  EXPECT_TRUE(info.__isset.name && info.__isset.host);
  EXPECT_FALSE(info.__isset.port);
}

}  // namespace
}  // namespace ovra::moduleserverlib
