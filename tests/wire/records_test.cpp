// Text forms, Caller ordering, the record builders and enumeration names.
#include "moduleserver/wire/records.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <vector>

#include "support/wirehelpers.h"

namespace ovra::moduleserverlib {
namespace {

using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_STRING;
using testing::WireField;

// Goes through operator<< of the value's type, so the same helper serves records and enumerations.
// Text(NetworkMode::HOSTONLY_) gives "1", not the name.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Assigns the fields directly and leaves client_id unset, which the text form shows as <null>.
// Cases that need a client id set it afterwards.
ServerId Server(const std::string& id, const std::string& project) {
  ServerId server;
  server.id = id;
  server.project_id.id = project;
  return server;
}

ErrorValue Value(const std::string& name, const std::string& value) {
  ErrorValue result;
  result.name = name;
  result.value = value;
  return result;
}

// Takes the mode as a plain int so that a case can pass a number the enumeration does not declare,
// such as 7.
ModuleConnectionInfo Info(const std::string& name, const std::string& host, int32_t port,
                          int mode) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = host;
  info.port = port;
  info.mode = static_cast<NetworkMode::type>(mode);
  return info;
}

// Each record is built first and its text compared at the end with a literal. The cases cover
// default records, empty strings, undeclared enumeration numbers and the optional client_id, which
// has three states: unset, set but empty, and set.
TEST(RecordText, MatchesTheSystemForms) {
  ChainId chain;
  chain.id = "c1";
  ProjectId project;
  project.id = "p1";
  ServerId withClient = Server("s1", "p1");
  // The generated setter stores the value and raises its flag together. The text form goes by the
  // flag, so a plain assignment would not show the value.
  withClient.__set_client_id("c7");
  ServerId emptyClient = Server("s1", "p1");
  // Set but empty has to stay distinct from unset: it prints "client_id=" and not
  // "client_id=<null>".
  emptyClient.__set_client_id("");
  ServerId unsetClient = Server("s1", "p1");
  unsetClient.client_id = "ghost";  // text without its flag does not count
  ErrorDefinition error;
  // Enumerations appear in the text as numbers: ERROR_ is 3 and COMMUNICATION_ERROR is 62.
  error.level = Severity::ERROR_;
  error.error_message = ServerErrorCodes::COMMUNICATION_ERROR;
  error.values = {Value("ErrorMessage", "refused")};
  ErrorDefinition twoValues;
  // Severity ends at 7 and the error codes at 179, so 9 and 180 have no name. The text must still
  // carry them as they are.
  twoValues.level = static_cast<Severity::type>(9);
  twoValues.error_message = static_cast<ServerErrorCodes::type>(180);
  // Two entries bring in the ", " separator, and the empty second one shows that an entry without
  // content is still printed in full.
  twoValues.values = {Value("a", "1"), Value("", "")};
  StatisticDetails details;
  details.name = "Ping";
  details.count = 4;
  CallerStatistics perCaller;
  perCaller.caller = MakeCaller("a", 1);
  perCaller.count = 2;

  const std::vector<std::pair<std::string, std::string>> cases = {
      {Text(chain), "ChainId(id=c1)"},
      {Text(MakeRequestId("")), "RequestId(id=)"},
      {Text(project), "ProjectId(id=p1)"},
      {Text(Server("s1", "p1")), "ServerId(id=s1, project_id=ProjectId(id=p1), client_id=<null>)"},
      {Text(unsetClient), "ServerId(id=s1, project_id=ProjectId(id=p1), client_id=<null>)"},
      {Text(emptyClient), "ServerId(id=s1, project_id=ProjectId(id=p1), client_id=)"},
      {Text(withClient), "ServerId(id=s1, project_id=ProjectId(id=p1), client_id=c7)"},
      {Text(MakeCaller("10.0.0.5", 9090)), "Caller(host=10.0.0.5, port=9090)"},
      {Text(MakeCaller("", -1)), "Caller(host=, port=-1)"},
      {Text(ModuleConnectionInfo()), "ModuleConnectionInfo(name=, host=, port=0, mode=0)"},
      {Text(Info("Broker", "h", 9090, NetworkMode::HOSTONLY_)),
       "ModuleConnectionInfo(name=Broker, host=h, port=9090, mode=1)"},
      {Text(Info("x", "h", 1, 7)), "ModuleConnectionInfo(name=x, host=h, port=1, mode=7)"},
      {Text(Value("ErrorMessage", "refused")), "ErrorValue(name=ErrorMessage, value=refused)"},
      {Text(error),
       "ErrorDefinition(level=3, error_message=62, values=[ErrorValue(name=ErrorMessage, "
       "value=refused)])"},
      {Text(twoValues),
       "ErrorDefinition(level=9, error_message=180, values=[ErrorValue(name=a, value=1), "
       "ErrorValue(name=, value=)])"},
      {Text(ErrorDefinition()), "ErrorDefinition(level=0, error_message=0, values=[])"},
      {Text(details), "StatisticDetails(name=Ping, count=4)"},
      {Text(perCaller), "CallerStatistics(caller=Caller(host=a, port=1), count=2)"},
      {Text(NetworkMode::HOSTONLY_), "1"},
      {Text(ServerErrorCodes::TIMEOUT), "34"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every form that differs.
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// A pair in which lesser must sort strictly before greater.
struct OrderCase {
  Caller lesser;
  Caller greater;
};

// The order runs backwards for hosts and forwards for ports: "b" comes before "a", but port 1
// before port 2. The port only decides when the hosts are equal, which is why ("ab", 9) still
// comes before ("a", 1).
TEST(CallerOrder, HostsDescendThenPortsAscend) {
  const std::vector<OrderCase> cases = {
      {MakeCaller("b", 1), MakeCaller("a", 1)},
      {MakeCaller("a", 1), MakeCaller("a", 2)},
      {MakeCaller("ab", 9), MakeCaller("a", 1)},  // "a" is a prefix of "ab": the lesser host
      {MakeCaller("ab", 0), MakeCaller("a", 9)},
      {MakeCaller("a", 5), MakeCaller("", 0)},
      {MakeCaller("\xff", 1), MakeCaller("a", 1)},  // bytes compare unsigned
      {MakeCaller("a", -1), MakeCaller("a", 0)},
      {MakeCaller("a", 1), MakeCaller("A", 1)},  // case-sensitive: 'A' < 'a'
  };
  for (const OrderCase& c : cases) {
    EXPECT_TRUE(c.lesser < c.greater) << Text(c.lesser) << " < " << Text(c.greater);
    // The reverse must be false as well. An operator that answered true both ways would pass the
    // first check and yet break any ordered container.
    EXPECT_FALSE(c.greater < c.lesser) << Text(c.greater) << " < " << Text(c.lesser);
  }
  // Equal callers are not less than each other. std::set relies on this to recognise a duplicate.
  EXPECT_FALSE(MakeCaller("a", 1) < MakeCaller("a", 1));
}

TEST(CallerOrder, KeysASetInStatisticsOrder) {
  // Five entries go in and four remain, because ("b", 1) is given twice.
  const std::set<Caller> callers = {MakeCaller("a", 2), MakeCaller("b", 1), MakeCaller("a", 1),
                                    MakeCaller("ab", 3), MakeCaller("b", 1)};
  std::vector<std::string> order;
  for (const Caller& caller : callers) order.push_back(Text(caller));
  // By bytes "b" is greater than "ab", and "ab" greater than "a", so the descending hosts give b,
  // ab, a. The two callers on "a" then follow by port, 1 before 2.
  EXPECT_EQ(order, (std::vector<std::string>{"Caller(host=b, port=1)", "Caller(host=ab, port=3)",
                                             "Caller(host=a, port=1)", "Caller(host=a, port=2)"}));
}

// Equality has to agree with the order above: hosts are compared byte for byte, so "h" and "H" are
// different callers, and so are two ports on one host.
TEST(CallerEquality, SameHostBytesAndPort) {
  EXPECT_TRUE(MakeCaller("h", 1) == MakeCaller("h", 1));
  EXPECT_FALSE(MakeCaller("h", 1) == MakeCaller("H", 1));
  EXPECT_FALSE(MakeCaller("h", 1) == MakeCaller("h", 2));
}

// The builders fill the fields without raising the __isset flags. These fields are not optional,
// so the generated writer sends them whatever the flags say, and a peer still receives the whole
// record.
TEST(RecordBuilders, LeaveFlagsClearAndStillWriteEveryField) {
  const Caller caller = MakeCaller("10.0.0.5", 9090);
  EXPECT_EQ(caller.host, "10.0.0.5");
  EXPECT_EQ(caller.port, 9090);
  EXPECT_FALSE(caller.__isset.host);
  EXPECT_FALSE(caller.__isset.port);
  // The field ids and types are what a peer reads, so they are checked in the order written: 1 as
  // a string, 2 as a 32-bit integer.
  EXPECT_EQ(testing::FieldHeaders(testing::WriteRecord(caller)),
            (std::vector<WireField>{{1, T_STRING}, {2, T_I32}}));
  // Generated readers raise the flag of each field they find, while the flags of caller are clear.
  // The equality therefore has to rest on host and port and not on the flags.
  EXPECT_EQ(testing::RoundTrip(caller), caller);

  const RequestId request = MakeRequestId("r-1");
  EXPECT_EQ(request.id, "r-1");
  // The same rule for the one-field record: the flag stays clear and field 1 is written all the
  // same.
  EXPECT_FALSE(request.__isset.id);
  EXPECT_EQ(testing::FieldHeaders(testing::WriteRecord(request)),
            (std::vector<WireField>{{1, T_STRING}}));
}

// A declared number gives its name with the number in brackets, and an undeclared one gives the
// number alone. The cases sit at the edges of the tables: 179 is the last error code and 180 the
// first without a name. ReadyStatus starts at 1, so its 0 is already a bare number. A negative
// number must not fail either.
TEST(EnumText, NameWithNumberOrBareNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {SeverityText(3), "ERROR_(3)"},
      {SeverityText(0), "EMERGENCY_(0)"},
      {SeverityText(7), "DEBUG_(7)"},
      {SeverityText(9), "9"},
      {SeverityText(-1), "-1"},
      {ErrorCodeText(0), "TQB_COMMUNICATION_ERROR(0)"},
      {ErrorCodeText(34), "TIMEOUT(34)"},
      {ErrorCodeText(175), "ERROR_NO_SHARED_POINTER(175)"},
      {ErrorCodeText(179), "NO_MACTHING_SERVER_VERSION(179)"},
      {ErrorCodeText(180), "180"},
      {EnumText(_ReadyStatus_VALUES_TO_NAMES, 0), "0"},
      {EnumText(_ReadyStatus_VALUES_TO_NAMES, 1), "NOT_READY_(1)"},
      {EnumText(_ServerProgressOperation_VALUES_TO_NAMES, 15), "TRANSFERRING_BACKUP(15)"},
      {EnumText(_ServerProgressOperation_VALUES_TO_NAMES, 19), "19"},
      {EnumText(_ProjectProgressOperation_VALUES_TO_NAMES, 3), "CLOSING_(3)"},
      {EnumText(_Answer_VALUES_TO_NAMES, 2), "TIMEOUT(2)"},
      {EnumText(_NetworkMode_VALUES_TO_NAMES, 1), "HOSTONLY_(1)"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// Splits at any run of blanks and yields no empty words. The long list of error codes needs this,
// because its last piece ends with a blank that must not count as one more name.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  // The loop ends when the extraction fails, which is at the end of the text, so an empty text
  // gives no words.
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// One enumeration as it is expected to be: its names in the order of their values, counted up from
// first.
struct NameTable {
  const char* enumeration;
  // A reference to the generated map and not a copy, so the map has to outlive the table.
  const std::map<int, const char*>& names;
  // The value of the first name. It is 0 in all tables below except ReadyStatus, which starts at
  // 1.
  int first;
  std::string expected;  // names of first, first + 1, ... separated by blanks
};

// Peers are built from the same definition: every name letter for letter,
// every value without gaps, nothing more.
TEST(EnumNames, EveryEnumerationDeclaresExactlyItsNames) {
  // The position of a name fixes its value, so inserting or removing one in the middle shifts all
  // that follow. Names are compared exactly as spelled, with or without a trailing underscore:
  // TRANSFERRING_BACKUP has none, while its neighbours do.
  const std::vector<NameTable> tables = {
      {"NetworkMode", _NetworkMode_VALUES_TO_NAMES, 0, "NORMAL_ HOSTONLY_"},
      {"Severity", _Severity_VALUES_TO_NAMES, 0,
       "EMERGENCY_ ALERT_ CRITICAL_ ERROR_ WARNING_ NOTICE_ INFORMATION_ DEBUG_"},
      {"ProgressType", _ProgressType_VALUES_TO_NAMES, 0, "INFINITY_ LIMITED_"},
      {"ProjectState", _ProjectState_VALUES_TO_NAMES, 0, "UNKNOWN_ OPEN_ CLOSED_"},
      {"ServerState", _ServerState_VALUES_TO_NAMES, 0, "UNKNOWN_ STOPPED_ STARTED_"},
      {"ProjectProgressOperation", _ProjectProgressOperation_VALUES_TO_NAMES, 0,
       "IDLE_ CREATING_ OPENING_ CLOSING_ DELETING_"},
      {"ServerProgressOperation", _ServerProgressOperation_VALUES_TO_NAMES, 0,
       "IDLE_ CREATING_ DEPLOYING_ STARTING_ STOPPING_ UPGRADING_ DELETING_ APPLYING_TEMPLATE_ "
       "ADDING_ SETTING_PASSWORD_ UPDATING_ RENAMING_ WAITING_ ADDING_CHILDSERVER_ BACKING_UP_ "
       "TRANSFERRING_BACKUP RESTARTING_ RESTORING_ REPAIR_VERSION_NUMBER_"},
      {"Answer", _Answer_VALUES_TO_NAMES, 0, "YES NO TIMEOUT"},
      {"ValueType", _ValueType_VALUES_TO_NAMES, 0, "STRING_ BOOL_ DATETIME_ INTEGER_ DOUBLE_"},
      {"ReadyStatus", _ReadyStatus_VALUES_TO_NAMES, 1, "NOT_READY_ READY_"},
      {"LifecycleState", _LifecycleState_VALUES_TO_NAMES, 0,
       "UNKNOWN_ NOT_READY_ READY_ SHUTTING_DOWN_"},
      {"ServerErrorCodes", _ServerErrorCodes_VALUES_TO_NAMES, 0,
    "TQB_COMMUNICATION_ERROR TQB_CSP_DECODE_ERROR TQB_CSP_DECODE_WRONG_TYPE TQB_CSP_ERROR TQB_CSP_PARSE_ERROR "
    "TQB_CSP_UNKNOWN_ERROR TQB_CSP_VALIDATION_ERROR TQB_HTTP_MISSING_COOKIE TQB_HTTP_RESULT_ERROR TQB_HTTP_VERSION_ERROR "
    "TQB_HTTP_HEADER_MISSING DEPLOY_SERVER_NOT_FOUND DEPLOY_UNKNOWN_ERROR DEPLOY_ZERO_FILESIZE DEPLOY_FAILED "
    "PROJECT_ALREADY_EXIST PROJECT_DOES_NOT_EXIST SERVER_ALREADY_EXIST SERVER_DOES_NOT_EXIST SERVER_UNKNOWN_ERROR "
    "INVALID_PARAMETER UNABLE_TO_READ_FILE UNABLE_TO_WRITE_FILE INVALID_PATH ADDTOSYSTEM_UNKNOWN_ERROR "
    "ADDTOSYSTEM_FAILED TQB_SERVER_OFFLINE RENAMESERVER_UNKNOWN_ERROR SERVER_VERSIONS_ERROR SERVER_TYPE_DOES_NOT_EXIST "
    "RENAMESERVER_FAILED UNKNOWN_ERROR CONFIG_FILE_DOES_NOT_EXIST NOTIFYLOGINENABLED_FAILED TIMEOUT "
    "START_SERVER_FAILED OPEN_PROJECT_FAILED EDIT_PROJECT_FAILED CLOSE_PROJECT_FAILED DELETE_PROJECT_FAILED "
    "ADD_SERVER_FAILED UPDATE_SERVER_FAILED SERVER_NAME_MISMATCH SERVER_TYPE_MISMATCH SERVER_VERSION_MISMATCH "
    "TOO_MANY_SERVERS_OF_TYPE LOGON_FAILED LOGON_TIMEOUT RENAME_SERVER_FAILED LOGGER_FOLDER_NOT_SPECIFIED "
    "STORAGE_FOLDER_NOT_SPECIFIED SERVER_INSTALLATIONS_FOLDER_NOT_SPECIFIED SERVER_INSTALLATIONS_FOLDER_DOES_NOT_EXIST SERVER_INSTALLATIONS_CONFIG_FILE_NOT_SPECIFIED TQB_TEMP_FOLDER_NOT_SPECIFIED "
    "ADD_PROJECT_FAILED UPDATE_PROJECT_FAILED PROPERTY_NOT_UNIQUE MANDATORY_PROPERTY_EMPTY INVALID_OPTIONS "
    "GET_PROJECTS_ERROR NO_PREDEFINED_PROPERTIES_SPECIFIED COMMUNICATION_ERROR VM_TEMPLATE_NOT_SPECIFIED VM_TEMPLATE_DOES_NOT_EXIST "
    "CREATEVM_FAILED STARTVM_FAILED VMMODULE_UNABLE_TO_EXECUTE_COMMAND SERVERVALIDATION_NOVIRTUALPORTS SERVERVALIDATION_NOLIVEHOST "
    "SERVERVALIDATION_NOVIRTUALHOST DEPLOY_ALREADY_EXECUTING ADD_SERVERTEMPLATE_FAILED ADD_SERVERPACKAGE_FAILED UNNKOWN_FILEDATA "
    "FILETRANSFER_IS_ALREADY_STARTED TEMPLATE_ALREADY_EXIST SERVERTEMPLATE_FOLDER_NOT_SPECIFIED FILE_DOES_NOT_EXIST UNKNOWN_FILE_ERROR "
    "DELETE_SERVER_FAILED EDIT_SERVER_FAILED SERVER_IS_RUNNING SERVER_HAS_CHILDSERVER UNABLE_TO_FIND_TQB_COMM_OBJECT "
    "STOP_SERVER_FAILED ADD_SERVER_TO_SYSTEM_FAILED UPGRADE_SERVER_NOT_FOUND UPGRADE_UNKNOWN_ERROR UPGRADE_FAILED "
    "UPGRADE_ALREADY_EXECUTING TQB_ERROR PARENT_SERVER_NOT_RUNNING VERSION_MAJOR_MINOR_MAINT_MISMATCH VM_OUT_OF_MEMORY "
    "ADD_FROM_TEMPLATE_NOT_ALLOWED_FOR_SERVER_TYPE UNABLE_TO_FIND_PROJECT_WITH_MAC_ADDRESS UNABLE_TO_IP_OF_HOST_ONLY_IF RESTART_OF_SERVER_NEEDED_FOR_VALUES_TO_APPLY UNABLE_TO_EXECUTE__COMMAND "
    "SET_PASSWORD_FAILED CLONE_SERVER_FAILED STORE_PROJECT_FAILED STORE_SERVER_FAILED FAILED_TO_HANDLE_NEW_TEMPLATE "
    "ABOUT_TO_HANDLE_NEW_TEMPLATE NEW_TEMPLATE_HANDLED SERVERTEMPLATE_WRONG_SERVER_TYPE SERVERTEMPLATE_VERSION_NOT_AVAILABLE SERVERTEMPLATE_SERVER_TYPE_NOT_AVAILABLE "
    "UNABLE_TO_START_PROJECT_MEMORY_MONITOR PROJECT_MEMORY_EXCEEDED_SYSTEM_MEMORY TQB_ERROR_GENERIC TQB_ERROR_ALREADY_PART_OF_MULTI_SERVER_SYSTEM TQB_ERROR_WRONG_USER_OR_PASSWORD "
    "PROJECT_ID_NOT_UNIQUE SERVER_LIVE_HOST_NOT_UNIQUE DELETE_SERVERTEMPLATE_FAILED TEMPLATE_LOCKED TQB_ERROR_PWD_NUM_OF_CHARS "
    "TQB_ERROR_PWD_MIN_NUM_CHARS TQB_ERROR_PWD_MIN_NUM_LOWCASE_CHARS TQB_ERROR_PWD_MIN_NUM_UPPERCASE_CHARS TQB_ERROR_PWD_MIN_NUM_NUMERIC_CHARS TQB_ERROR_PWD_NUM_CHAR_INSIDE "
    "TQB_ERROR_PWD_MIN_NUM_SPECIAL_CHARS TQB_ERROR_PWD_SPECIAL_CHAR_INSIDE TQB_ERROR_PWD_NUM_CONSECUTIVE_BEFORE_REUSE TQB_ERROR_PWD_MAX_THREE_IDENTICAL_REPEATED_CHARS CRYPTO_PROBLEM "
    "SYSTEMMEMORY_EXCEEDS_LIMIT PROJECTMEMORY_EXCEEDS_LIMIT PROJECT_CORES_EXCEEDED_CPU_CORES GET_REPDEFINED_PROPERTIES_FAILED WRONG_HOST_ONLY_IP "
    "VERSION_NOT_EXACTLY_SAME TQB_ERROR_BLACKLIST VIRTUALBOX_NO_VIRTUALIZATION_SUPPORT VIRTUALBOX_HOSTONLY_ERROR VIRTUALBOX_GENERIC_POWERUP_FAILED "
    "RESTORE_FAILED MODULE_STATRTUP_FAILED SERVER_IP_ADDRESS_NOT_VALID SERVER_NAME_NOT_VALID PROCESS_TIMED_OUT "
    "UNABLE_TO_DETECT_VIRTUALIZATION_SUPPORT VIRTUALIZATION_NOT_ENABLED RESTART_OF_PROJECT_NEEDED_FOR_VALUES_TO_APPLY ERROR_GETTING_SERVER_VERSIONS ERROR_GETTING_SERVER_TYPES "
    "COULD_NOT_GENERATE_VALID_RSA_KEY UNABLE_TO_GET_HOST_ONLY_IF TEMPLATE_WITH_BACNET_NOT_SUPPORTED DETACH_NEEDED_BEFORE_ADDING_TO_NEW_PARENT UPGRADE_RESULT "
    "FORCE_SET_PASSWORD COMMAND_BLOCKED TQB_ERROR_SERVERS_MUST_BE_OF_THE_SAME_VERSION TQB_ERROR_ROUTED_OFFLINE_ERROR VM_IP_STATUS_OK "
    "VM_IP_STATUS_DHCP_PROBLEM VM_IS_RUNNING VM_POSSIBLE_FIREWALL_ISSUE VM_OUTBOUND_CONNECTION_OK VM_INBOUND_CONNECTION_ISSUE "
    "VM_INBOUND_CONNECTION_BROKEN VM_INBOUND_CONNECTION_OK VIRTUALBOX_MORE_THAN_ONE_HOSTONLYIF PROJECTS_WITH_SAME_IP_ADDRESS SERVERTEMPLATE_NOT_FOUND "
    "CORRUPT_PROJECT_FILE CORRUPT_SERVER_FILE FAILED_TO_REFRESH_VERSIONS MISSING_VERSION_TO_UPGRADE_FROM FAILED_TO_ALLOCATE_MEMORY "
    "ERROR_NO_SHARED_POINTER BACKUP_ALREADY_EXECUTING BACKUP_FAILED MORE_THAN_ONE_MATCHING_SERVER_VERSION NO_MACTHING_SERVER_VERSION "},
  };
  for (const NameTable& table : tables) {
    std::map<int, std::string> expected;
    int value = table.first;
    // Numbers the words from first upwards: for ReadyStatus this gives 1 for NOT_READY_ and 2 for
    // READY_.
    for (const std::string& name : Words(table.expected)) expected[value++] = name;
    // The generated map holds const char* values. Copying them into strings makes the comparison
    // look at the letters and not at the pointers.
    std::map<int, std::string> actual(table.names.begin(), table.names.end());
    // Comparing whole maps catches a missing name, an additional one, a changed value and a
    // changed spelling alike.
    EXPECT_EQ(actual, expected) << table.enumeration;
  }
  // A count that does not depend on the list above: a name dropped from both the definition and
  // the list would pass the comparison but fail here. The values 0 to 179 make 180.
  EXPECT_EQ(_ServerErrorCodes_VALUES_TO_NAMES.size(), 180u);
}

}  // namespace
}  // namespace ovra::moduleserverlib
