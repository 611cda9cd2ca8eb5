/*
 * Holds the keyword table and the lookups that turn a keyword's text into its kind number and a
 * kind back into its entry. Every lookup walks the same constant table from the front and stops at
 * the first match, so nothing has to be set up before a call and no call changes state. Lookups
 * that return an entry hand out a pointer into the table itself, which stays valid for the whole
 * run and must not be freed. A position in the table is not a kind: the kinds skip 96, so as_limit
 * stands at position 96 but has kind 97, and mz_res_id at position 101 has kind 102.
 */
#include "coremz/jcf/JcfKeywords.h"

#include <strings.h>

#include <cstring>

// NQS scripts give their options as "#@$-<option> value"; the NQS name is
// the option with its dash. Keywords that NQS has no option for have an
// empty NQS name.
const struct keytab keytab[TRESSIK_KEYTAB_SIZE] = {
    {"", "executable", JCF_EXECUTABLE},
    {"", "arguments", JCF_ARGUMENTS},
    {"", "input", JCF_INPUT},
    {"-o", "output", JCF_OUTPUT},
    {"-e", "error", JCF_ERROR},
    {"", "initialdir", JCF_INITIALDIR},
    {"", "node_resources", JCF_NODE_RESOURCES},
    {"-mu", "notify_user", JCF_NOTIFY_USER},
    {"", "notification", JCF_NOTIFICATION},
    {"", "checkpoint", JCF_CHECKPOINT},
    {"", "environment", JCF_ENVIRONMENT},
    {"-r", "job_name", JCF_JOB_NAME},
    {"-s", "shell", JCF_SHELL},
    {"-a", "startdate", JCF_STARTDATE},
    {"", "dstg_resources", JCF_DSTG_RESOURCES},
    {"-p", "user_priority", JCF_USER_PRIORITY},
    {"-q", "class", JCF_CLASS},
    {"", "requirements", JCF_REQUIREMENTS},
    {"", "preferences", JCF_PREFERENCES},
    {"", "queue", JCF_QUEUE},
    {"", "arch", JCF_ATTR_ARCH},
    {"", "opsys", JCF_ATTR_OPSYS},
    {"", "memory", JCF_ATTR_MEMORY},
    {"", "machine", JCF_ATTR_MACHINE},
    {"", "cluster_option", JCF_CLUSTER_OPTION},
    {"", "zb_partition_type", JCF_ZB_PARTITION_TYPE},
    {"", "disk", JCF_ATTR_DISK},
    {"", "feature", JCF_ATTR_FEATURE},
    {"", "machine_order", JCF_MACHINE_ORDER},
    {"", "restart", JCF_RESTART},
    {"", "image_size", JCF_IMAGE_SIZE},
    {"-lt", "cpu_limit", JCF_CPU_LIMIT},
    {"-ld", "data_limit", JCF_DATA_LIMIT},
    {"-lc", "core_limit", JCF_CORE_LIMIT},
    {"-lf", "file_limit", JCF_FILE_LIMIT},
    {"-ls", "stack_limit", JCF_STACK_LIMIT},
    {"-lw", "rss_limit", JCF_RSS_LIMIT},
    {"", "hold", JCF_HOLD},
    {"", "zb_user_list", JCF_ZB_USER_LIST},
    {"", "account_no", JCF_ACCOUNT_NO},
    {"", "comment", JCF_COMMENT},
    {"", "min_nodes", JCF_MIN_NODES},
    {"", "max_nodes", JCF_MAX_NODES},
    {"", "job_type", JCF_JOB_TYPE},
    {"", "step_name", JCF_STEP_NAME},
    {"", "dependency", JCF_DEPENDENCY},
    {"", "parallel_path", JCF_PARALLEL_PATH},
    {"", "pool", JCF_ATTR_POOL},
    {"", "consumablecpus", JCF_CONSUMABLE_CPUS},
    {"", "adapter", JCF_ATTR_ADAPTER},
    {"-lT", "job_cpu_limit", JCF_JOB_CPU_LIMIT},
    {"", "group", JCF_GROUP},
    {"", "number", JCF_NUMBER},
    {"", "wall_clock_limit", JCF_WALL_CLOCK_LIMIT},
    {"", "network.voli", JCF_NETWORK_VOLI},
    {"", "network.mpi", JCF_NETWORK_MPI},
    {"", "node", JCF_NODE},
    {"", "node_usage", JCF_NODE_USAGE},
    {"", "tasks_per_node", JCF_TASKS_PER_NODE},
    {"", "tasks_per_machine", JCF_TASKS_PER_MACHINE},
    {"", "total_tasks", JCF_TOTAL_TASKS},
    {"", "pvm", JCF_PVM},
    {"", "mz_version", JCF_ATTR_MZ_VERSION},
    {"", "blocking", JCF_BLOCKING},
    {"", "task_geometry", JCF_TASK_GEOMETRY},
    {"", "resources", JCF_RESOURCES},
    {"", "restart_from_ckpt", JCF_RESTART_FROM_CKPT},
    {"", "ckpt_dir", JCF_CKPT_DIR},
    {"", "ckpt_file", JCF_CKPT_FILE},
    {"", "restart_on_same_nodes", JCF_RESTART_ON_SAME_NODES},
    {"", "ckpt_time_limit", JCF_CKPT_TIME_LIMIT},
    {"", "network.mpi_voli", JCF_NETWORK_MPI_VOLI},
    {"", "large_page", JCF_LARGE_PAGE},
    {"", "largepagememory", JCF_ATTR_LARGE_PAGE_MEMORY},
    {"", "totalmemory", JCF_ATTR_TOTAL_MEMORY},
    {"", "connectivity", JCF_ATTR_CONNECTIVITY},
    {"", "bulkxfer", JCF_BULKXFER},
    {"", "consumablememory", JCF_CONSUMABLE_MEMORY},
    {"", "env_copy", JCF_ENV_COPY},
    {"", "cluster_list", JCF_CLUSTER_LIST},
    {"", "cluster_input_file", JCF_CLUSTER_INPUT_FILE},
    {"", "cluster_output_file", JCF_CLUSTER_OUTPUT_FILE},
    {"", "rset", JCF_RSET},
    {"", "mcm_affinity_options", JCF_MCM_AFFINITY_OPTIONS},
    {"", "ckpt_execute_dir", JCF_CKPT_EXECUTE_DIR},
    {"", "zb_size", JCF_ZB_SIZE},
    {"", "zb_shape", JCF_ZB_SHAPE},
    {"", "zb_connection", JCF_ZB_CONNECTION},
    {"", "zb_rotate", JCF_ZB_ROTATE},
    {"", "preemptable", JCF_PREEMPTABLE},
    {"", "zb_partition", JCF_ZB_PARTITION},
    {"", "coschedule", JCF_COSCHEDULE},
    {"", "zb_requirements", JCF_ZB_REQUIREMENTS},
    {"", "smt", JCF_SMT},
    {"", "sysprio", JCF_SYSPRIO},
    {"", "wclimit_add", JCF_WCLIMIT_ADD},
    {"", "as_limit", JCF_AS_LIMIT},
    {"", "nproc_limit", JCF_NPROC_LIMIT},
    {"", "memlock_limit", JCF_MEMLOCK_LIMIT},
    {"", "locks_limit", JCF_LOCKS_LIMIT},
    {"", "nofile_limit", JCF_NOFILE_LIMIT},
    {"", "mz_res_id", JCF_RESERVATION_ID},
};

// A null or empty keyword is answered at once with null, before strcasecmp would read it. The
// whole name has to match, so "network.MPI" finds network.mpi and not network.mpi_voli.
const struct keytab *jcf_find_keyword(const char *keyword) {
    if (keyword == nullptr || *keyword == '\0') return nullptr;
    for (const struct keytab &k : keytab) {
        if (strcasecmp(k.jcf_name, keyword) == 0) return &k;
    }
    return nullptr;
}

int jcf_keyword_kind(const char *keyword) {
    const struct keytab *k = jcf_find_keyword(keyword);
    // Kind 0 is a real kind (executable), so a miss cannot be reported as 0; it comes back as 102
    // + 100 = 202, above every kind in the table.
    return k ? k->kind : JCF_UNKNOWN_KIND;
}

// The comparison must respect case because two options differ in nothing else: "-lt" is cpu_limit
// (31) and "-lT" is job_cpu_limit (50).
int nqs_keyword_kind(const char *name) {
    if (name == nullptr || *name == '\0') return JCF_UNKNOWN_KIND;
    for (const struct keytab &k : keytab) {
        // An empty nqs_name marks an entry without an NQS option, so such entries are passed over
        // before the comparison.
        if (k.nqs_name[0] != '\0' && strcmp(k.nqs_name, name) == 0) return k.kind;
    }
    return JCF_UNKNOWN_KIND;
}

// Searches by the kind field instead of indexing with it. Indexing would return the wrong entry
// from kind 97 on and run past the end for kind 102. A number that no entry carries, such as 96 or
// JCF_UNKNOWN_KIND, gives null.
const struct keytab *jcf_keyword_of_kind(int kind) {
    for (const struct keytab &k : keytab) {
        if (k.kind == kind) return &k;
    }
    return nullptr;
}

bool jcf_is_attribute_kind(int kind) {
    // The attribute kinds do not form one range: 20 to 23 are attributes, 24 and 25 are ordinary
    // keywords, 26 and 27 are attributes again. Each one is therefore listed, and a new attribute
    // kind counts as an ordinary keyword until it is added here.
    switch (kind) {
        case JCF_ATTR_ARCH:
        case JCF_ATTR_OPSYS:
        case JCF_ATTR_MEMORY:
        case JCF_ATTR_MACHINE:
        case JCF_ATTR_DISK:
        case JCF_ATTR_FEATURE:
        case JCF_ATTR_POOL:
        case JCF_ATTR_ADAPTER:
        case JCF_ATTR_MZ_VERSION:
        case JCF_ATTR_LARGE_PAGE_MEMORY:
        case JCF_ATTR_TOTAL_MEMORY:
        case JCF_ATTR_CONNECTIVITY:
            return true;
        default:
            return false;
    }
}
