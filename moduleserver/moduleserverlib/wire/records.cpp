/*
 * Fills small wire records and turns records and enumeration values into text. The stream
 * operators write a record as its type name with `field=value` pairs in parentheses, and they
 * build on each other: a list or nested record is written through the operator of its element.
 * Enumeration names appear only in the string helpers, which share one lookup over the generated
 * name tables. The ordering of callers at the end decides how an ordered container would sort
 * them. Nothing here keeps state between calls.
 */
#include "moduleserver/wire/records.h"

#include <ostream>

namespace ovra::moduleserverlib {

Caller MakeCaller(const std::string& host, int32_t port) {
  Caller caller;
  caller.host = host;
  caller.port = port;
  return caller;
}

RequestId MakeRequestId(const std::string& id) {
  RequestId request;
  request.id = id;
  return request;
}

// Takes a plain int, so a number outside the declared enumerators can be passed as well; what is
// written for it is up to AppendEnumText, which adds to the empty text made here.
std::string EnumText(const std::map<int, const char*>& names, int value) {
  std::string text;
  AppendEnumText(text, names, value);
  return text;
}

std::string SeverityText(int value) { return EnumText(_Severity_VALUES_TO_NAMES, value); }

std::string ErrorCodeText(int value) { return EnumText(_ServerErrorCodes_VALUES_TO_NAMES, value); }

}  // namespace ovra::moduleserverlib

// ---------------------------------------------------------------------------
// Text forms declared by the generated code. Enumeration values print as
// signed decimal numbers, never by name.
// ---------------------------------------------------------------------------

namespace {

// Works for element types that have a stream operator. The separator goes before each item but the
// first, so no items give "[]", one gives "[a]" and two give "[a, b]".
template <typename T>
std::ostream& PrintList(std::ostream& out, const std::vector<T>& items) {
  out << "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out << ", ";
    out << items[i];
  }
  return out << "]";
}

}  // namespace

// The cast to int is essential: streaming `val` itself would pick this same operator again and
// recurse without end. Each use expands to a whole function definition, which is why the uses
// below carry no semicolon.
#define OVRA_ENUM_AS_NUMBER(Enum)                                              \
  std::ostream& operator<<(std::ostream& out, const Enum::type& val) {         \
    return out << static_cast<int>(val);                                       \
  }
OVRA_ENUM_AS_NUMBER(NetworkMode)
OVRA_ENUM_AS_NUMBER(Severity)
OVRA_ENUM_AS_NUMBER(ProgressType)
OVRA_ENUM_AS_NUMBER(ProjectState)
OVRA_ENUM_AS_NUMBER(ServerState)
OVRA_ENUM_AS_NUMBER(ProjectProgressOperation)
OVRA_ENUM_AS_NUMBER(ServerProgressOperation)
OVRA_ENUM_AS_NUMBER(Answer)
OVRA_ENUM_AS_NUMBER(ValueType)
OVRA_ENUM_AS_NUMBER(ReadyStatus)
OVRA_ENUM_AS_NUMBER(LifecycleState)
OVRA_ENUM_AS_NUMBER(ServerErrorCodes)
#undef OVRA_ENUM_AS_NUMBER

std::ostream& operator<<(std::ostream& out, const ChainId& obj) {
  return out << "ChainId(id=" << obj.id << ")";
}

std::ostream& operator<<(std::ostream& out, const RequestId& obj) {
  return out << "RequestId(id=" << obj.id << ")";
}

std::ostream& operator<<(std::ostream& out, const ProjectId& obj) {
  return out << "ProjectId(id=" << obj.id << ")";
}

std::ostream& operator<<(std::ostream& out, const ServerId& obj) {
  out << "ServerId(id=" << obj.id << ", project_id=" << obj.project_id << ", client_id=";
  // client_id is optional, so its flag is checked first. An unset one prints as `<null>` and
  // cannot be mistaken for a set field that holds its default value.
  if (obj.__isset.client_id) {
    out << obj.client_id;
  } else {
    out << "<null>";
  }
  return out << ")";
}

std::ostream& operator<<(std::ostream& out, const Caller& obj) {
  return out << "Caller(host=" << obj.host << ", port=" << obj.port << ")";
}

std::ostream& operator<<(std::ostream& out, const ModuleConnectionInfo& obj) {
  return out << "ModuleConnectionInfo(name=" << obj.name << ", host=" << obj.host
             << ", port=" << obj.port << ", mode=" << static_cast<int>(obj.mode) << ")";
}

std::ostream& operator<<(std::ostream& out, const ErrorValue& obj) {
  return out << "ErrorValue(name=" << obj.name << ", value=" << obj.value << ")";
}

std::ostream& operator<<(std::ostream& out, const ErrorDefinition& obj) {
  out << "ErrorDefinition(level=" << static_cast<int>(obj.level)
      << ", error_message=" << static_cast<int>(obj.error_message) << ", values=";
  // Each value is written by the ErrorValue operator, so the list reads
  // `values=[ErrorValue(name=..., value=...), ...]`, and `values=[]` when there are none.
  PrintList(out, obj.values);
  return out << ")";
}

std::ostream& operator<<(std::ostream& out, const ProgressData& obj) {
  // The three limited_ numbers are printed whatever the type is, so their presence in the text
  // says nothing about whether they apply.
  return out << "ProgressData(info=" << obj.info << ", type=" << static_cast<int>(obj.type)
             << ", limited_min=" << obj.limited_min << ", limited_max=" << obj.limited_max
             << ", limited_current=" << obj.limited_current << ")";
}

std::ostream& operator<<(std::ostream& out, const MemoryInfo& obj) {
  return out << "MemoryInfo(load=" << obj.load << ", total=" << obj.total
             << ", used=" << obj.used << ")";
}

std::ostream& operator<<(std::ostream& out, const StatisticDetails& obj) {
  return out << "StatisticDetails(name=" << obj.name << ", count=" << obj.count << ")";
}

std::ostream& operator<<(std::ostream& out, const CallerStatistics& obj) {
  return out << "CallerStatistics(caller=" << obj.caller << ", count=" << obj.count << ")";
}

std::ostream& operator<<(std::ostream& out, const ModuleStatistics& obj) {
  out << "ModuleStatistics(received_calls=" << obj.received_calls
      << ", sent_calls=" << obj.sent_calls << ", received_details=";
  // PrintList is a function on the stream and not something to stream into it, so the chain of
  // `<<` has to be broken around each list.
  PrintList(out, obj.received_details);
  out << ", sent_details=";
  PrintList(out, obj.sent_details);
  return out << ")";
}

std::ostream& operator<<(std::ostream& out, const ModuleCallerStatistics& obj) {
  out << "ModuleCallerStatistics(port=" << obj.port << ", callers=";
  PrintList(out, obj.callers);
  return out << ")";
}

// Hosts in descending byte order, then ports ascending within one host.
bool Caller::operator<(const Caller& other) const {
  int order = host.compare(other.host);
  // Ports count only between equal hosts, and a positive result puts the greater host first: "b"
  // with port 9 sorts before "a" with port 1, which sorts before "a" with port 2. Equal callers
  // give false both ways, as ordered containers require.
  if (order != 0) return order > 0;
  return port < other.port;
}
