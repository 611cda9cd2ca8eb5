// The command codes shared by every program. A transaction starts with its
// code; the code indexes the receiving daemon's command table and is the low
// 24 bits of the route flag objects are encoded under. Numbers are fixed and
// never reused; numbers not listed here stay reserved.
#ifndef COREMZ_ALLCOMMANDS_H
#define COREMZ_ALLCOMMANDS_H

enum AllCommands : int {
    MZ_CMD_EOT = 0,
    MZ_CMD_MACHINE_FAILURE = 2,
    MZ_CMD_JOB_START = 3,
    MZ_CMD_JOB_FLAGS = 4,
    MZ_CMD_JOB_PRIO = 5,
    MZ_CMD_JOB_REMOVE = 6,
    MZ_CMD_JOB_NEW = 7,
    MZ_CMD_JOB_REMOVED = 8,
    MZ_CMD_JOB_STARTED = 9,
    MZ_CMD_JOB_COMPLETED = 10,
    MZ_CMD_JOB_REJECTED = 11,
    MZ_CMD_JOB_VACATED = 12,
    MZ_CMD_GET_ACTIVE_SCHEDDS = 14,
    MZ_CMD_GET_SCHEDD_LIST = 15,
    MZ_CMD_QUERY_CLUSTERS = 18,
    MZ_CMD_SCHEDD_INFO = 19,
    MZ_CMD_STARTD_INFO = 20,
    MZ_CMD_CLEAN_MACH = 21,
    MZ_CMD_SCHEDD_RESET = 22,
    MZ_CMD_SCHEDD_INFO_ALT = 23,
    MZ_CMD_SCHEDD_SHUTDOWN = 24,
    MZ_CMD_SEND_ALL_JOBS = 25,
    MZ_CMD_STARTD_SHUTDOWN = 27,
    MZ_CMD_X_EVENT = 28,
    MZ_CMD_TARN_EVENT = 29,
    MZ_CMD_GET_JOBID = 30,
    MZ_CMD_QUERY_JOBS = 31,
    MZ_CMD_QUERY_MACHINES = 32,
    MZ_CMD_JOB_ARRIVED = 34,
    MZ_CMD_MODIFY_JOB = 35,
    MZ_CMD_PROTOCOL_RESET = 36,
    MZ_CMD_PRIO = 38,
    MZ_CMD_REMOVE = 39,
    MZ_CMD_HOLD = 40,
    MZ_CMD_ORDER_USER = 41,
    MZ_CMD_ORDER_JOB = 42,
    MZ_CMD_DRAIN_SCHEDD = 45,
    MZ_CMD_RESUME_SCHEDD = 46,
    MZ_CMD_FLUSH_SCHEDD = 47,
    MZ_CMD_SUSPEND = 48,
    MZ_CMD_GET_HISTORY = 49,
    MZ_CMD_VERIFY_JOBS = 50,
    MZ_CMD_REQUEST_SCHED_TYPE = 51,
    MZ_CMD_STARTD_VACATE = 56,
    MZ_CMD_COPY_OUTPUT_FILES = 58,
    MZ_CMD_SEND_EXECUTABLE = 59,
    MZ_CMD_ACCT_UPDATE = 60,
    MZ_CMD_ACCT_EVENT = 61,
    MZ_CMD_JOB_STATUS = 63,
    MZ_CMD_INITIATE_EXECUTABLE = 64,
    MZ_CMD_JOB_NOT_RUN = 65,
    MZ_CMD_CM_TIMEOUT = 66,
    MZ_CMD_CM_NOTIFY = 67,
    MZ_CMD_CM_HEARTBEAT = 68,
    MZ_CMD_CM_REQUEST = 69,
    MZ_CMD_CM_RETIRING = 70,
    MZ_CMD_CONTROL = 71,
    MZ_CMD_JOB_CHECK = 72,
    MZ_CMD_PING = 75,
    MZ_CMD_JOB_LIMIT = 78,
    MZ_CMD_SEND_CREDENTIALS = 81,
    MZ_CMD_DAEMON_INFO = 82,
    MZ_CMD_START = 84,
    MZ_CMD_DRAIN_CLASS = 85,
    MZ_CMD_RESUME_CLASS = 86,
    MZ_CMD_STARTER_FAILURE = 87,
    MZ_CMD_SEND_JOB_STEP = 88,
    MZ_CMD_COMPLETE_JOB = 89,
    MZ_CMD_STEP_LIMIT = 90,
    MZ_CMD_SWITCH_TABLE_FAILURE = 92,
    MZ_CMD_CKPT_UPDATE = 93,
    MZ_CMD_CKPT_ORDER = 94,
    MZ_CMD_PREEMPT_JOB = 95,
    MZ_CMD_JOB_RESUME = 96,
    MZ_CMD_PREEMPTED_JOB = 98,
    MZ_CMD_RESUMED_JOB = 99,
    MZ_CMD_HIERARCHICAL_FAILURE = 102,
    MZ_CMD_HIERARCHICAL_MESSAGE = 103,
    MZ_CMD_REMOTE_CM_CONTACT = 104,
    MZ_CMD_JOB_MAP_ROUTE1 = 105,
    MZ_CMD_JOB_MAP_ROUTE2 = 106,
    MZ_CMD_JOB_MAP_ROUTE3 = 107,
    MZ_CMD_SEND_JOB_MAP = 108,
    MZ_CMD_LOCAL_RESOURCES = 109,
    MZ_CMD_SCALE_ACROSS_DISPATCH = 110,
    MZ_CMD_BINARY_CONTROL_LOGGING = 111,
    MZ_CMD_BINARY_CONTROL_SAVELOG = 112,
    MZ_CMD_CONTROL_ACCOUNTING = 113,
    MZ_CMD_STARTING_JOB = 114,
    MZ_CMD_REFETCH_JOBS = 116,
    MZ_CMD_USER_TASKS_TERMINATED = 117,
    MZ_CMD_ENABLE_NEGOTIATOR_QUEUE = 118,
    MZ_CMD_QUERY_CLASSES = 119,
    MZ_CMD_SEND_ALL_ADAPTERS = 120,
    MZ_CMD_DISABLE_SAVELOG = 121,
    MZ_CMD_TASK_INSTANCE_PIDS_UPDATE = 122,
    MZ_CMD_MAKE_RESERVATION = 123,
    MZ_CMD_CHANGE_RESERVATION = 124,
    MZ_CMD_REMOVE_RESERVATION = 125,
    MZ_CMD_JOB_BIND = 126,
    MZ_CMD_QUERY_RESERVATIONS = 127,
    MZ_CMD_JOB_STEP = 128,
    MZ_CMD_AVAILABLE_STARTER = 129,
    MZ_CMD_SEND_ALL_RESERVATIONS = 131,
    MZ_CMD_RESERVATION_SYNC = 132,
    MZ_CMD_JOB_TERMINATE = 133,
    MZ_CMD_RUN_SCHEDULER = 134,
    MZ_CMD_REMOTE_CMD = 135,
    MZ_CMD_REMOTE_RETURN = 136,
    MZ_CMD_REMOTE_JOB = 137,
    MZ_CMD_FORWARD_REMOTE_JOB = 138,
    MZ_CMD_REMOTE_MAIL = 139,
    MZ_CMD_QUERY_MCLUSTER = 141,
    MZ_CMD_SCHEDD_REMOTE = 142,
    MZ_CMD_MOVE_JOB = 143,
    MZ_CMD_REMOVE_MOVED_JOB = 144,
    MZ_CMD_CONTROL_RESERVATION_ACCOUNTING = 145,
    MZ_CMD_REMOTE_CKPT_UPDATE = 146,
    MZ_CMD_QUERY_JOB_SCHEDD = 147,
    MZ_CMD_REMOVE_DUPLICATE_REMOTE_JOB = 148,
    MZ_CMD_FORWARD_MAIL = 149,
    MZ_CMD_QUERY_ZORBANE = 150,
    MZ_CMD_ZB_JOB_INFO = 151,
    MZ_CMD_CLEAR_JOB_QUEUE_KEY = 152,
    MZ_CMD_SEND_FAIR_SHARE_DATA = 153,
    MZ_CMD_QUERY_FAIR_SHARE = 154,
    MZ_CMD_FAIR_SHARE_ORDER = 155,
    MZ_CMD_MOVE_SPOOL_JOBS = 156,
    MZ_CMD_HIERARCHICAL_STATUS = 158,
    MZ_CMD_HIERARCHICAL_ACCT = 160,
    MZ_CMD_SEND_MASTER_PORT = 163,
    MZ_CMD_MPICH_READY = 164,
    MZ_CMD_MPICH_TERMINATE_STEP = 166,
    MZ_CMD_SPAWN_MPICH_TASK = 167,
    MZ_CMD_SEND_TASK_STATUS = 168,
    MZ_CMD_SEND_DAEMONS_RUNS_HERE = 169,
    MZ_CMD_DUMPLOGS = 170,
    MZ_CMD_RECURRING_JOB_ARRIVED = 171,
    MZ_CMD_META = 172,
    MZ_CMD_DISTRIBUTE_JOB = 173,
    MZ_CMD_REMOTE_JOB_REJECTED = 174,
    MZ_CMD_REMOTE_JOB_STARTED = 175,
    MZ_CMD_REMOTE_JOB_REMOVED = 176,
    MZ_CMD_REMOTE_JOB_VACATED = 177,
    MZ_CMD_REMOTE_JOB_COMPLETED = 178,
    MZ_CMD_REMOTE_STARTING_JOB = 179,
    MZ_CMD_REMOTE_SCHEDD_RESET = 180,
    MZ_CMD_REMOTE_SEND_ALL_JOBS = 181,
    MZ_CMD_REMOTE_ENABLE_NEGOTIATOR_QUEUE = 182,
    MZ_CMD_DISTRIBUTE_FAIL = 183,
    MZ_CMD_POLLING_LOCAL_CM = 184,
    MZ_CMD_LOCAL_CM_RESET = 185,
    MZ_CMD_LOCAL_CM_SHUTDOWN = 186,
    MZ_CMD_CLUSTER_FAILURE = 187,
    MZ_CMD_ZB_JOB_ERROR = 188,
    MZ_CMD_POWER_STATUS = 189,
    MZ_CMD_QUERY_TESSEL_STAT = 190,
};

// Name of a code for logs (the name the first registering daemon stores, or
// the sending class for codes no daemon registers). Takes a code or a whole
// route flag: only the low 24 bits count. "UnknownCommand" for codes that are
// not in the table.
const char *transaction_name(int code);

// The daemons that keep a command table.
enum MzCommandDaemon {
    MZ_NEGOTIATOR_TABLE = 0,
    MZ_SCHEDD_TABLE,
    MZ_STARTER_TABLE,
    MZ_MASTER_TABLE
};

// Who a receiving daemon accepts a code from: the check its transaction
// makes before the body runs, or, where the transaction has no such check,
// the one its handler makes first. Identities come from the connection's
// credential (user, uid) and its peer machine.
enum MzSender : unsigned char {
    MZ_SENDER_NONE = 0,         // the daemon does not serve the code
    MZ_SENDER_ANYONE,           // no check
    MZ_SENDER_USER,             // an authenticated user; the handler decides what it may touch
    MZ_SENDER_ADMINISTRATOR,    // an administrator of the cluster (the handler checks)
    MZ_SENDER_DAEMON_OR_ADMIN,  // a daemon of the cluster or an administrator
    MZ_SENDER_DAEMON,           // a daemon of the cluster (root or the daemons' user)
    MZ_SENDER_CENTRAL_MANAGER,  // the daemons of a central-manager machine
    MZ_SENDER_CENTRAL_MANAGER_OR_LOCAL,  // the same, or a daemon of this machine
    MZ_SENDER_LOCAL_DAEMON,              // a daemon of this machine
    MZ_SENDER_LOCAL_ROOT,                // root on this machine
    MZ_SENDER_DAEMON_USER,               // root or the daemons' user
    MZ_SENDER_DAEMON_USER_OR_OWNER,      // the same, or the owner of the starter's job
    MZ_SENDER_STARTER,                   // a starter of this startd
    MZ_SENDER_STARTER_OR_LOCAL,          // the same, or a daemon of this machine
    MZ_SENDER_DAEMON_OR_MAIN_SCHEDD,     // a daemon of the cluster or, on a scale-across
                                         // local, the main cluster's schedd
};

// The daemons that receive commands, in the order of a declaration's
// accepted_from (the first four are the MzCommandDaemon tables).
enum MzReceiver {
    MZ_TO_NEGOTIATOR = 0,
    MZ_TO_SCHEDD,
    MZ_TO_STARTER,
    MZ_TO_MASTER,
    MZ_TO_STARTD,
    MZ_RECEIVER_COUNT
};

// The programs that send a code (bits of a declaration's sent_by).
enum MzSendingProgram : unsigned {
    MZ_BY_COMMANDS = 1u << 0,  // the user commands and the API
    MZ_BY_NEGOTIATOR = 1u << 1,
    MZ_BY_SCHEDD = 1u << 2,
    MZ_BY_STARTD = 1u << 3,
    MZ_BY_STARTER = 1u << 4,
    MZ_BY_MASTER = 1u << 5,
    MZ_BY_ALL = (1u << 6) - 1,
    MZ_PROGRAM_BITS = 6
};

// One code of the table: its names, who serves it and from whom, who
// sends it and what travels.
struct MzCommandDecl {
    int code;
    const char *enumerator;     // the AllCommands name of the code
    const char *name;           // its name for logs (transaction_name)
    const char *registered[4];  // per MzCommandDaemon: the name it registers, or null
    MzSender accepted_from[MZ_RECEIVER_COUNT];  // per MzReceiver
    unsigned sent_by;                           // MzSendingProgram bits
    const char *request;                        // what the sender writes after the code, or null
    const char *answer;                         // what the receiver answers, or null
};

// The declaration of code, or null when the code is not in the table.
const MzCommandDecl *command_decl(int code);
// Entry i of the table (0 <= i < command_table_size()), ascending by code.
const MzCommandDecl &command_decl_at(int i);

// Texts for the protocol page and for logs.
const char *sender_text(MzSender sender);
const char *receiver_name(MzReceiver receiver);
// The name of one MzSendingProgram bit ("" for anything else).
const char *sending_program_name(unsigned bit);

// Name under which the given daemon registers code, or null when that daemon's
// table does not name the code.
const char *registered_name(int code, MzCommandDaemon daemon);

// True when code is a number of the table (including the route-only 105-107).
bool is_known_command(int code);

// Number of entries in the table; entry i gives its code (ascending).
int command_table_size();
int command_table_code(int i);

#endif
