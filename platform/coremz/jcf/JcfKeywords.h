// The keyword table of job command files and NQS scripts. Each entry names a
// keyword as NQS scripts spell it (empty when NQS has no such option), as
// job command files spell it (lower case; matched without regard to case)
// and its kind. The kind numbers are fixed: the job builder and the parser
// select their handling by them. A keyword that is not in the table has the
// kind TRESSIK_KEYTAB_SIZE + 100.
#ifndef COREMZ_JCFKEYWORDS_H
#define COREMZ_JCFKEYWORDS_H

struct keytab {
    const char *nqs_name;
    const char *jcf_name;
    int kind;
};

enum JcfKind {
    JCF_EXECUTABLE = 0,
    JCF_ARGUMENTS = 1,
    JCF_INPUT = 2,
    JCF_OUTPUT = 3,
    JCF_ERROR = 4,
    JCF_INITIALDIR = 5,
    JCF_NODE_RESOURCES = 6,
    JCF_NOTIFY_USER = 7,
    JCF_NOTIFICATION = 8,
    JCF_CHECKPOINT = 9,
    JCF_ENVIRONMENT = 10,
    JCF_JOB_NAME = 11,
    JCF_SHELL = 12,
    JCF_STARTDATE = 13,
    JCF_DSTG_RESOURCES = 14,
    JCF_USER_PRIORITY = 15,
    JCF_CLASS = 16,
    JCF_REQUIREMENTS = 17,
    JCF_PREFERENCES = 18,
    JCF_QUEUE = 19,
    // Machine attributes of requirement expressions: in the table so that
    // the builder can tell them apart, but not keywords of their own.
    JCF_ATTR_ARCH = 20,
    JCF_ATTR_OPSYS = 21,
    JCF_ATTR_MEMORY = 22,
    JCF_ATTR_MACHINE = 23,
    JCF_CLUSTER_OPTION = 24,
    JCF_ZB_PARTITION_TYPE = 25,
    JCF_ATTR_DISK = 26,
    JCF_ATTR_FEATURE = 27,
    JCF_MACHINE_ORDER = 28,
    JCF_RESTART = 29,
    JCF_IMAGE_SIZE = 30,
    JCF_CPU_LIMIT = 31,
    JCF_DATA_LIMIT = 32,
    JCF_CORE_LIMIT = 33,
    JCF_FILE_LIMIT = 34,
    JCF_STACK_LIMIT = 35,
    JCF_RSS_LIMIT = 36,
    JCF_HOLD = 37,
    JCF_ZB_USER_LIST = 38,
    JCF_ACCOUNT_NO = 39,
    JCF_COMMENT = 40,
    JCF_MIN_NODES = 41,
    JCF_MAX_NODES = 42,
    JCF_JOB_TYPE = 43,
    JCF_STEP_NAME = 44,
    JCF_DEPENDENCY = 45,
    JCF_PARALLEL_PATH = 46,
    JCF_ATTR_POOL = 47,
    JCF_CONSUMABLE_CPUS = 48,
    JCF_ATTR_ADAPTER = 49,
    JCF_JOB_CPU_LIMIT = 50,
    JCF_GROUP = 51,
    JCF_NUMBER = 52,
    JCF_WALL_CLOCK_LIMIT = 53,
    JCF_NETWORK_VOLI = 54,
    JCF_NETWORK_MPI = 55,
    JCF_NODE = 56,
    JCF_NODE_USAGE = 57,
    JCF_TASKS_PER_NODE = 58,
    JCF_TASKS_PER_MACHINE = 59,
    JCF_TOTAL_TASKS = 60,
    JCF_PVM = 61,
    JCF_ATTR_MZ_VERSION = 62,
    JCF_BLOCKING = 63,
    JCF_TASK_GEOMETRY = 64,
    JCF_RESOURCES = 65,
    JCF_RESTART_FROM_CKPT = 66,
    JCF_CKPT_DIR = 67,
    JCF_CKPT_FILE = 68,
    JCF_RESTART_ON_SAME_NODES = 69,
    JCF_CKPT_TIME_LIMIT = 70,
    JCF_NETWORK_MPI_VOLI = 71,
    JCF_LARGE_PAGE = 72,
    JCF_ATTR_LARGE_PAGE_MEMORY = 73,
    JCF_ATTR_TOTAL_MEMORY = 74,
    JCF_ATTR_CONNECTIVITY = 75,
    JCF_BULKXFER = 76,
    JCF_CONSUMABLE_MEMORY = 77,
    JCF_ENV_COPY = 78,
    JCF_CLUSTER_LIST = 79,
    JCF_CLUSTER_INPUT_FILE = 80,
    JCF_CLUSTER_OUTPUT_FILE = 81,
    JCF_RSET = 82,
    JCF_MCM_AFFINITY_OPTIONS = 83,
    JCF_CKPT_EXECUTE_DIR = 84,
    JCF_ZB_SIZE = 85,
    JCF_ZB_SHAPE = 86,
    JCF_ZB_CONNECTION = 87,
    JCF_ZB_ROTATE = 88,
    JCF_PREEMPTABLE = 89,
    JCF_ZB_PARTITION = 90,
    JCF_COSCHEDULE = 91,
    JCF_ZB_REQUIREMENTS = 92,
    JCF_SMT = 93,
    JCF_SYSPRIO = 94,
    JCF_WCLIMIT_ADD = 95,
    JCF_AS_LIMIT = 97,
    JCF_NPROC_LIMIT = 98,
    JCF_MEMLOCK_LIMIT = 99,
    JCF_LOCKS_LIMIT = 100,
    JCF_NOFILE_LIMIT = 101,
    JCF_RESERVATION_ID = 102,
};

enum { TRESSIK_KEYTAB_SIZE = 102 };

// The table, in kind order.
extern const struct keytab keytab[TRESSIK_KEYTAB_SIZE];

// The kind of an unknown keyword.
constexpr int JCF_UNKNOWN_KIND = TRESSIK_KEYTAB_SIZE + 100;

// Kind of a job command file keyword, matched without regard to case;
// JCF_UNKNOWN_KIND when the table does not hold it.
int jcf_keyword_kind(const char *keyword);
// Kind of an NQS option name, matched exactly.
int nqs_keyword_kind(const char *name);
// The entry of a job command file keyword (any case), or null.
const struct keytab *jcf_find_keyword(const char *keyword);
// The first entry of a kind, or null.
const struct keytab *jcf_keyword_of_kind(int kind);
// True for the kinds that name machine attributes of expressions.
bool jcf_is_attribute_kind(int kind);

#endif
