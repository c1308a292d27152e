// Wire contract shared by every module of the module-server system.
// Every party (host, modules, peers) must be built from this one file.

// ---------------------------------------------------------------------------
// Identifier and connection records
// ---------------------------------------------------------------------------

struct ChainId {
  1: string id
}

struct RequestId {
  1: string id
}

struct ProjectId {
  1: string id
}

struct ServerId {
  1: string id
  2: ProjectId project_id
  3: optional string client_id
}

struct Caller {
  1: string host
  2: i32 port
}

enum NetworkMode {
  NORMAL_ = 0,
  HOSTONLY_ = 1,
}

struct ModuleConnectionInfo {
  1: string name
  2: string host
  3: i32 port
  4: NetworkMode mode = NetworkMode.NORMAL_
}

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

enum Severity {
  EMERGENCY_ = 0,
  ALERT_ = 1,
  CRITICAL_ = 2,
  ERROR_ = 3,
  WARNING_ = 4,
  NOTICE_ = 5,
  INFORMATION_ = 6,
  DEBUG_ = 7,
}

enum ProgressType {
  INFINITY_ = 0,
  LIMITED_ = 1,
}

enum ProjectState {
  UNKNOWN_ = 0,
  OPEN_ = 1,
  CLOSED_ = 2,
}

enum ServerState {
  UNKNOWN_ = 0,
  STOPPED_ = 1,
  STARTED_ = 2,
}

enum ProjectProgressOperation {
  IDLE_ = 0,
  CREATING_ = 1,
  OPENING_ = 2,
  CLOSING_ = 3,
  DELETING_ = 4,
}

enum ServerProgressOperation {
  IDLE_ = 0,
  CREATING_ = 1,
  DEPLOYING_ = 2,
  STARTING_ = 3,
  STOPPING_ = 4,
  UPGRADING_ = 5,
  DELETING_ = 6,
  APPLYING_TEMPLATE_ = 7,
  ADDING_ = 8,
  SETTING_PASSWORD_ = 9,
  UPDATING_ = 10,
  RENAMING_ = 11,
  WAITING_ = 12,
  ADDING_CHILDSERVER_ = 13,
  BACKING_UP_ = 14,
  TRANSFERRING_BACKUP = 15,
  RESTARTING_ = 16,
  RESTORING_ = 17,
  REPAIR_VERSION_NUMBER_ = 18,
}

enum Answer {
  YES = 0,
  NO = 1,
  TIMEOUT = 2,
}

enum ValueType {
  STRING_ = 0,
  BOOL_ = 1,
  DATETIME_ = 2,
  INTEGER_ = 3,
  DOUBLE_ = 4,
}

enum ReadyStatus {
  NOT_READY_ = 1,
  READY_ = 2,
}

enum LifecycleState {
  UNKNOWN_ = 0,
  NOT_READY_ = 1,
  READY_ = 2,
  SHUTTING_DOWN_ = 3,
}

enum ServerErrorCodes {
  TQB_COMMUNICATION_ERROR = 0,
  TQB_CSP_DECODE_ERROR = 1,
  TQB_CSP_DECODE_WRONG_TYPE = 2,
  TQB_CSP_ERROR = 3,
  TQB_CSP_PARSE_ERROR = 4,
  TQB_CSP_UNKNOWN_ERROR = 5,
  TQB_CSP_VALIDATION_ERROR = 6,
  TQB_HTTP_MISSING_COOKIE = 7,
  TQB_HTTP_RESULT_ERROR = 8,
  TQB_HTTP_VERSION_ERROR = 9,
  TQB_HTTP_HEADER_MISSING = 10,
  DEPLOY_SERVER_NOT_FOUND = 11,
  DEPLOY_UNKNOWN_ERROR = 12,
  DEPLOY_ZERO_FILESIZE = 13,
  DEPLOY_FAILED = 14,
  PROJECT_ALREADY_EXIST = 15,
  PROJECT_DOES_NOT_EXIST = 16,
  SERVER_ALREADY_EXIST = 17,
  SERVER_DOES_NOT_EXIST = 18,
  SERVER_UNKNOWN_ERROR = 19,
  INVALID_PARAMETER = 20,
  UNABLE_TO_READ_FILE = 21,
  UNABLE_TO_WRITE_FILE = 22,
  INVALID_PATH = 23,
  ADDTOSYSTEM_UNKNOWN_ERROR = 24,
  ADDTOSYSTEM_FAILED = 25,
  TQB_SERVER_OFFLINE = 26,
  RENAMESERVER_UNKNOWN_ERROR = 27,
  SERVER_VERSIONS_ERROR = 28,
  SERVER_TYPE_DOES_NOT_EXIST = 29,
  RENAMESERVER_FAILED = 30,
  UNKNOWN_ERROR = 31,
  CONFIG_FILE_DOES_NOT_EXIST = 32,
  NOTIFYLOGINENABLED_FAILED = 33,
  TIMEOUT = 34,
  START_SERVER_FAILED = 35,
  OPEN_PROJECT_FAILED = 36,
  EDIT_PROJECT_FAILED = 37,
  CLOSE_PROJECT_FAILED = 38,
  DELETE_PROJECT_FAILED = 39,
  ADD_SERVER_FAILED = 40,
  UPDATE_SERVER_FAILED = 41,
  SERVER_NAME_MISMATCH = 42,
  SERVER_TYPE_MISMATCH = 43,
  SERVER_VERSION_MISMATCH = 44,
  TOO_MANY_SERVERS_OF_TYPE = 45,
  LOGON_FAILED = 46,
  LOGON_TIMEOUT = 47,
  RENAME_SERVER_FAILED = 48,
  LOGGER_FOLDER_NOT_SPECIFIED = 49,
  STORAGE_FOLDER_NOT_SPECIFIED = 50,
  SERVER_INSTALLATIONS_FOLDER_NOT_SPECIFIED = 51,
  SERVER_INSTALLATIONS_FOLDER_DOES_NOT_EXIST = 52,
  SERVER_INSTALLATIONS_CONFIG_FILE_NOT_SPECIFIED = 53,
  TQB_TEMP_FOLDER_NOT_SPECIFIED = 54,
  ADD_PROJECT_FAILED = 55,
  UPDATE_PROJECT_FAILED = 56,
  PROPERTY_NOT_UNIQUE = 57,
  MANDATORY_PROPERTY_EMPTY = 58,
  INVALID_OPTIONS = 59,
  GET_PROJECTS_ERROR = 60,
  NO_PREDEFINED_PROPERTIES_SPECIFIED = 61,
  COMMUNICATION_ERROR = 62,
  VM_TEMPLATE_NOT_SPECIFIED = 63,
  VM_TEMPLATE_DOES_NOT_EXIST = 64,
  CREATEVM_FAILED = 65,
  STARTVM_FAILED = 66,
  VMMODULE_UNABLE_TO_EXECUTE_COMMAND = 67,
  SERVERVALIDATION_NOVIRTUALPORTS = 68,
  SERVERVALIDATION_NOLIVEHOST = 69,
  SERVERVALIDATION_NOVIRTUALHOST = 70,
  DEPLOY_ALREADY_EXECUTING = 71,
  ADD_SERVERTEMPLATE_FAILED = 72,
  ADD_SERVERPACKAGE_FAILED = 73,
  UNNKOWN_FILEDATA = 74,
  FILETRANSFER_IS_ALREADY_STARTED = 75,
  TEMPLATE_ALREADY_EXIST = 76,
  SERVERTEMPLATE_FOLDER_NOT_SPECIFIED = 77,
  FILE_DOES_NOT_EXIST = 78,
  UNKNOWN_FILE_ERROR = 79,
  DELETE_SERVER_FAILED = 80,
  EDIT_SERVER_FAILED = 81,
  SERVER_IS_RUNNING = 82,
  SERVER_HAS_CHILDSERVER = 83,
  UNABLE_TO_FIND_TQB_COMM_OBJECT = 84,
  STOP_SERVER_FAILED = 85,
  ADD_SERVER_TO_SYSTEM_FAILED = 86,
  UPGRADE_SERVER_NOT_FOUND = 87,
  UPGRADE_UNKNOWN_ERROR = 88,
  UPGRADE_FAILED = 89,
  UPGRADE_ALREADY_EXECUTING = 90,
  TQB_ERROR = 91,
  PARENT_SERVER_NOT_RUNNING = 92,
  VERSION_MAJOR_MINOR_MAINT_MISMATCH = 93,
  VM_OUT_OF_MEMORY = 94,
  ADD_FROM_TEMPLATE_NOT_ALLOWED_FOR_SERVER_TYPE = 95,
  UNABLE_TO_FIND_PROJECT_WITH_MAC_ADDRESS = 96,
  UNABLE_TO_IP_OF_HOST_ONLY_IF = 97,
  RESTART_OF_SERVER_NEEDED_FOR_VALUES_TO_APPLY = 98,
  UNABLE_TO_EXECUTE__COMMAND = 99,
  SET_PASSWORD_FAILED = 100,
  CLONE_SERVER_FAILED = 101,
  STORE_PROJECT_FAILED = 102,
  STORE_SERVER_FAILED = 103,
  FAILED_TO_HANDLE_NEW_TEMPLATE = 104,
  ABOUT_TO_HANDLE_NEW_TEMPLATE = 105,
  NEW_TEMPLATE_HANDLED = 106,
  SERVERTEMPLATE_WRONG_SERVER_TYPE = 107,
  SERVERTEMPLATE_VERSION_NOT_AVAILABLE = 108,
  SERVERTEMPLATE_SERVER_TYPE_NOT_AVAILABLE = 109,
  UNABLE_TO_START_PROJECT_MEMORY_MONITOR = 110,
  PROJECT_MEMORY_EXCEEDED_SYSTEM_MEMORY = 111,
  TQB_ERROR_GENERIC = 112,
  TQB_ERROR_ALREADY_PART_OF_MULTI_SERVER_SYSTEM = 113,
  TQB_ERROR_WRONG_USER_OR_PASSWORD = 114,
  PROJECT_ID_NOT_UNIQUE = 115,
  SERVER_LIVE_HOST_NOT_UNIQUE = 116,
  DELETE_SERVERTEMPLATE_FAILED = 117,
  TEMPLATE_LOCKED = 118,
  TQB_ERROR_PWD_NUM_OF_CHARS = 119,
  TQB_ERROR_PWD_MIN_NUM_CHARS = 120,
  TQB_ERROR_PWD_MIN_NUM_LOWCASE_CHARS = 121,
  TQB_ERROR_PWD_MIN_NUM_UPPERCASE_CHARS = 122,
  TQB_ERROR_PWD_MIN_NUM_NUMERIC_CHARS = 123,
  TQB_ERROR_PWD_NUM_CHAR_INSIDE = 124,
  TQB_ERROR_PWD_MIN_NUM_SPECIAL_CHARS = 125,
  TQB_ERROR_PWD_SPECIAL_CHAR_INSIDE = 126,
  TQB_ERROR_PWD_NUM_CONSECUTIVE_BEFORE_REUSE = 127,
  TQB_ERROR_PWD_MAX_THREE_IDENTICAL_REPEATED_CHARS = 128,
  CRYPTO_PROBLEM = 129,
  SYSTEMMEMORY_EXCEEDS_LIMIT = 130,
  PROJECTMEMORY_EXCEEDS_LIMIT = 131,
  PROJECT_CORES_EXCEEDED_CPU_CORES = 132,
  GET_REPDEFINED_PROPERTIES_FAILED = 133,
  WRONG_HOST_ONLY_IP = 134,
  VERSION_NOT_EXACTLY_SAME = 135,
  TQB_ERROR_BLACKLIST = 136,
  VIRTUALBOX_NO_VIRTUALIZATION_SUPPORT = 137,
  VIRTUALBOX_HOSTONLY_ERROR = 138,
  VIRTUALBOX_GENERIC_POWERUP_FAILED = 139,
  RESTORE_FAILED = 140,
  MODULE_STATRTUP_FAILED = 141,
  SERVER_IP_ADDRESS_NOT_VALID = 142,
  SERVER_NAME_NOT_VALID = 143,
  PROCESS_TIMED_OUT = 144,
  UNABLE_TO_DETECT_VIRTUALIZATION_SUPPORT = 145,
  VIRTUALIZATION_NOT_ENABLED = 146,
  RESTART_OF_PROJECT_NEEDED_FOR_VALUES_TO_APPLY = 147,
  ERROR_GETTING_SERVER_VERSIONS = 148,
  ERROR_GETTING_SERVER_TYPES = 149,
  COULD_NOT_GENERATE_VALID_RSA_KEY = 150,
  UNABLE_TO_GET_HOST_ONLY_IF = 151,
  TEMPLATE_WITH_BACNET_NOT_SUPPORTED = 152,
  DETACH_NEEDED_BEFORE_ADDING_TO_NEW_PARENT = 153,
  UPGRADE_RESULT = 154,
  FORCE_SET_PASSWORD = 155,
  COMMAND_BLOCKED = 156,
  TQB_ERROR_SERVERS_MUST_BE_OF_THE_SAME_VERSION = 157,
  TQB_ERROR_ROUTED_OFFLINE_ERROR = 158,
  VM_IP_STATUS_OK = 159,
  VM_IP_STATUS_DHCP_PROBLEM = 160,
  VM_IS_RUNNING = 161,
  VM_POSSIBLE_FIREWALL_ISSUE = 162,
  VM_OUTBOUND_CONNECTION_OK = 163,
  VM_INBOUND_CONNECTION_ISSUE = 164,
  VM_INBOUND_CONNECTION_BROKEN = 165,
  VM_INBOUND_CONNECTION_OK = 166,
  VIRTUALBOX_MORE_THAN_ONE_HOSTONLYIF = 167,
  PROJECTS_WITH_SAME_IP_ADDRESS = 168,
  SERVERTEMPLATE_NOT_FOUND = 169,
  CORRUPT_PROJECT_FILE = 170,
  CORRUPT_SERVER_FILE = 171,
  FAILED_TO_REFRESH_VERSIONS = 172,
  MISSING_VERSION_TO_UPGRADE_FROM = 173,
  FAILED_TO_ALLOCATE_MEMORY = 174,
  ERROR_NO_SHARED_POINTER = 175,
  BACKUP_ALREADY_EXECUTING = 176,
  BACKUP_FAILED = 177,
  MORE_THAN_ONE_MATCHING_SERVER_VERSION = 178,
  NO_MACTHING_SERVER_VERSION = 179,
}

// ---------------------------------------------------------------------------
// Error, progress and statistics records
// ---------------------------------------------------------------------------

struct ErrorValue {
  1: string name
  2: string value
}

// Field 1 is unused; error_message carries a ServerErrorCodes value.
struct ErrorDefinition {
  2: Severity level
  3: ServerErrorCodes error_message
  4: list<ErrorValue> values
}

struct ProgressData {
  1: string info
  2: ProgressType type
  3: i32 limited_min
  4: i32 limited_max
  5: i32 limited_current
}

struct MemoryInfo {
  1: string load
  2: string total
  3: string used
}

struct StatisticDetails {
  1: string name
  2: i32 count
}

struct CallerStatistics {
  1: Caller caller
  2: i32 count
}

struct ModuleStatistics {
  1: i32 received_calls
  2: i32 sent_calls
  3: list<StatisticDetails> received_details
  4: list<StatisticDetails> sent_details
}

struct ModuleCallerStatistics {
  1: i32 port
  2: list<CallerStatistics> callers
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

service BrokerModuleInterface {
  void Register(1: ModuleConnectionInfo info)
  void Unregister(1: string module_name)
  ModuleConnectionInfo GetInfo(1: string module_name)
}

service ErrorInterface {
  void Error(1: RequestId request_id, 2: ChainId chain_id, 3: list<ErrorDefinition> errors)
}

service ProgressInterface {
  RequestId SetProjectOperationProgress(1: Caller caller, 2: ChainId chain_id, 3: ProjectId project_id, 4: ProjectProgressOperation operation)
  RequestId SetProjectState(1: Caller caller, 2: ChainId chain_id, 3: ProjectId project_id, 4: ProjectState new_state)
  RequestId SetProjectMemInfo(1: Caller caller, 2: ChainId chain_id, 3: ProjectId project_id, 4: MemoryInfo info)
  RequestId SetDeviceOperationProgress(1: Caller caller, 2: ChainId chain_id, 3: ServerId server_id, 4: ServerProgressOperation operation)
  RequestId SetDeviceState(1: Caller caller, 2: ChainId chain_id, 3: ServerId server_id, 4: ServerState new_state)
  RequestId SetDeviceProgressData(1: Caller caller, 2: ChainId chain_id, 3: ServerId server_id, 4: ProgressData data)
}

service RuntimeErrorInterface {
  RequestId SetDashboardError(1: Caller caller, 2: ChainId chain_id, 3: string id, 4: list<ErrorDefinition> errors)
  RequestId SetProjectError(1: Caller caller, 2: ChainId chain_id, 3: ProjectId project_id, 4: list<ErrorDefinition> errors)
  RequestId SetDeviceError(1: Caller caller, 2: ChainId chain_id, 3: ServerId server_id, 4: list<ErrorDefinition> errors)
}

service WatchdogInterface {
  RequestId Ping(1: Caller caller)
}

service WatchdogResultInterface {
  void Ping(1: RequestId request_id)
}

service NotificationRegistrationInterface {
  void Register(1: string host, 2: i32 port)
  void Unregister(1: string host, 2: i32 port)
}

service StatisticInterface {
  ModuleStatistics GetStatistics()
  ModuleCallerStatistics GetCallerStatistics()
}

// ---------------------------------------------------------------------------
// Operator services (additive: no service above changes)
// ---------------------------------------------------------------------------

// What the broker's health checks last found of a record's address.
struct RecordHealth {
  1: bool healthy
  // Checks failed in a row (0 after one that succeeded).
  2: i32 failures
  // When the last check ended, in milliseconds since the Unix epoch.
  3: i64 checked_at_ms
  // How long the last check took, in microseconds.
  4: i64 latency_us
}

// One page of the broker's registrations, sorted by name.
struct RegistrationPage {
  1: list<ModuleConnectionInfo> records
  // True when records after the last one of this page match as well.
  2: bool more
  // Empty unless the registry backend failed to list; then why (no records).
  3: string problem
  // The registry's revision this page is consistent with: a Watch from it
  // sees every change the page may lack.
  4: i64 revision
  // The last health check of the page's records that are checked, by name.
  5: map<string, RecordHealth> health
}

// One change of a record, at the registry revision that made it.
struct RegistryChange {
  1: string name
  // True when the record was removed (unregistered, expired or found
  // unhealthy); `record` is then empty.
  2: bool removed
  3: ModuleConnectionInfo record
  4: i64 revision
}

// What a Watch call answers.
struct WatchAnswer {
  // The changes after the revision asked for, oldest first.
  1: list<RegistryChange> changes
  // The revision to watch from next.
  2: i64 revision
  // True when the changes after the revision asked for are no longer kept
  // (or never were at this broker): List again and watch from its revision.
  3: bool reset
  // Empty unless the watch was refused or the registry failed; then why.
  4: string problem
}

// Upper bounds, in microseconds, of the health check latency buckets
// counted in RegistryCounters.check_latency_buckets (a last bucket counts
// the checks above the last bound).
const list<i64> CHECK_LATENCY_BOUNDS_US = [500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000]

// The broker's registry at one moment; counts since the broker started.
struct RegistryCounters {
  1: i64 records
  2: i64 max_records
  // New names ignored because the registry was full.
  3: i64 refused_registrations
  // Calls whose registry operation failed in the backend.
  4: i64 registry_failures
  // Empty while the registry backend is in sync; else why it is not.
  5: string problem
  // Register and Unregister calls ignored because the caller's certificate
  // does not name the module.
  6: i64 refused_changes
  // Of a replicated backend (0 otherwise): writes answered and not yet
  // committed or superseded; writes that never landed because a newer write
  // to the name came first; watches of the backend lost; times the backend
  // was seen out of space.
  7: i64 pending_writes
  8: i64 superseded_writes
  9: i64 watch_losses
  10: i64 space_alarms
  // Records whose last health check failed; watches waiting now.
  11: i64 unhealthy_records
  12: i64 watchers
  // Health checks made by this broker, by latency bucket (bounds in
  // CHECK_LATENCY_BOUNDS_US), and the sum of their latencies.
  13: list<i64> check_latency_buckets
  14: i64 check_latency_sum_us
}

// Read-only view of the broker's registry for operators and tools, served by
// the broker module beside BrokerModuleInterface.
service BrokerAdminInterface {
  // The records whose name starts with `prefix` and sorts after `after`
  // (bytewise; "" for the first page), by name, at most `limit` of them
  // (at most 1000; a limit below 1 counts as 1000).
  RegistrationPage List(1: string prefix, 2: string after, 3: i32 limit)
  RegistryCounters GetCounters()
  // The changes to records whose name starts with `prefix` after revision
  // `after_revision`, answered as soon as there is one, or with none once
  // `wait_ms` (0 to 60000) passed. At most 1000 changes per answer.
  WatchAnswer Watch(1: string prefix, 2: i64 after_revision, 3: i32 wait_ms)
}
