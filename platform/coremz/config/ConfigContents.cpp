/*
 * Supplies the groundwork that the configuration reader and the configuration object share: file
 * stamps, text helpers, a guarded file read, the built-in keyword values and the list of known
 * keywords. The text helpers carry the syntax rules, so what counts as a keyword or a stanza label
 * is settled here and not in the parser. Values that depend on the machine, its host name and mail
 * program, are worked out once per process and then handed out by reference. The destructor at the
 * end gives back the references that the reader took while it filled the contents.
 */
#include "coremz/config/ConfigContents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "coremz/config/ConfigStanza.h"
#include "coremz/model/MzCluster.h"

namespace mzconfig {

// A file that cannot be examined, for whatever reason, yields a stamp with exists false and the
// zero time and size of a fresh FileStamp. Such a stamp can still be kept and compared, so the
// later appearance of the file shows as a change.
FileStamp stamp_of(const std::string &path) {
    FileStamp s;
    s.path = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        s.exists = true;
        s.mtime = st.st_mtim;
        s.size = st.st_size;
    }
    return s;
}

// The paths are not compared, so the caller must pair stamps of the same file. Two stamps of an
// absent file are equal because both keep the zero defaults. The nanoseconds matter when a file is
// rewritten twice within one second with the same size.
bool same_stamp(const FileStamp &a, const FileStamp &b) {
    return a.exists == b.exists && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

std::string lower(const std::string &s) {
    std::string r(s);
    // The cast keeps bytes above 127 from reaching tolower as negative numbers, for which its
    // behaviour is undefined where char is signed.
    for (char &c : r) c = char(tolower((unsigned char)c));
    return r;
}

// Unlike trim_view this returns a copy, which may outlive s.
std::string trim(const std::string &s) { return std::string(trim_view(s)); }

// The result points into the caller's text and is valid only as long as that text. For " a b\t"
// the loops stop at b = 1 and e = 4, which gives "a b"; a text of blanks alone ends with b equal
// to e and gives an empty view.
std::string_view trim_view(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) b++;
    while (e > b && blank(s[e - 1])) e--;
    return s.substr(b, e - b);
}

// Only s is lowered, so text must already be in lower case: "TYPE" matches "type", but nothing
// matches a text of "TYPE".
bool equals_lower(std::string_view s, std::string_view text) {
    if (s.size() != text.size()) return false;
    for (size_t i = 0; i < s.size(); i++)
        if (char(tolower((unsigned char)s[i])) != text[i]) return false;
    return true;
}

// A letter or underscore, then letters, digits and underscores. The empty text is refused before
// s[0] is read.
bool is_identifier(std::string_view s) {
    if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
    for (char c : s)
        if (!(isalnum((unsigned char)c) || c == '_')) return false;
    return true;
}

// Looser than is_identifier, so that host names such as "node-1.site" can head a stanza. The
// characters refused are blanks, control characters and those that the administration file's own
// syntax uses.
bool is_label(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (isspace((unsigned char)c) || c == '=' || c == ':' || c == '#' ||
            iscntrl((unsigned char)c))
            return false;
    return true;
}

// On failure why holds the reason and the descriptor is closed on each path that had opened it. A
// read error can leave the part read so far in text, so text counts only when the result is true.
bool read_regular_file(const std::string &path, std::string &text, std::string &why) {
    int fd;
    do {
        // O_NONBLOCK makes the open of a FIFO without a writer return at once, O_NOCTTY keeps a
        // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
        // programs started meanwhile.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    struct stat st;
    // The check is made on the open descriptor and not on the path, so it holds for the very file
    // that is read below even if the path is replaced in between.
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        ::close(fd);
        return false;
    }
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, size_t(n));
            continue;
        }
        // Zero is the end of the file, while an interrupted read is simply tried again. Data is
        // appended by count, so zero bytes in the file are kept.
        if (n == 0) break;
        if (errno == EINTR) continue;
        why = strerror(errno);
        ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

namespace {

std::string local_host_name() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return "localhost";
    // gethostname need not end a name that it had to cut short, so the last byte is set by hand.
    buf[sizeof buf - 1] = '\0';
    return buf[0] ? buf : "localhost";
}

// The built-in defaults: a one-machine cluster on the local host.
const Builtin builtin_table[] = {
    {"MIROZ_BASE", "/var/lib/miroz"},
    {"SPOOL", "$(MIROZ_BASE)/spool"},
    {"EXECUTE", "$(MIROZ_BASE)/execute"},
    {"LOGDIR", "$(MIROZ_BASE)/log"},
    {"COMM", "$(MIROZ_BASE)/comm"},
    {"CENTRAL_MANAGERS", "$(HOST)"},
    {"MIROZ_ADMIN", "root"},
    {"NEGOTIATOR_PORT", "9614"},
    {"NEGOTIATOR_UPDATE_PORT", "9612"},
    {"SCHEDD_PORT", "9605"},
    {"SCHEDD_UPDATE_PORT", "9606"},
    {"MASTER_PORT", "9616"},
    {"MASTER_HEARTBEAT_PORT", "9617"},
    {"MUNGE_SOCKET", ""},
    {"MAIL_DROP_DIR", ""},
};

}  // namespace

const std::string &builtin_host() {
    // Looked up at the first call and kept for the life of the process; a host renamed later is
    // not noticed.
    static const std::string host = local_host_name();
    return host;
}

const std::string &builtin_mail_program() {
    // Empty when the program is missing or may not be run. This too is decided once, at the first
    // call.
    static const std::string prog =
        access("/usr/sbin/sendmail", X_OK) == 0 ? "/usr/sbin/sendmail -oi" : "";
    return prog;
}

namespace {

// Keywords that programs of the system read beyond the built-in ones; any
// other keyword is still kept, but logged as unknown.
const char *const known_keywords[] = {
    "ADMIN_FILE",
    "SCALE_ACROSS_TIMEOUT",
    "LOCAL_CM_POLLING_INTERVAL",
    "RELEASEDIR",
    "BIN",
    "print_btree_info",
    "print_btree_info_cm",
    "print_btree_info_schedd",
    "SCHEDULER_TYPE",
    "Min_CM_cycle_delay",
    "Max_CM_cycle_delay",
    "MAX_TOP_DOGS",
    "NEGOTIATOR_CYCLE_TIME_LIMIT",
    "SYSPRIO_THRESHOLD_TO_IGNORE_STEP",
    "MACHPRIO",
    "SYSPRIO",
    "SCHEDULE_BY_RESOURCES",
    "vm_image_algorithm",
    "dstg_time",
    "dstg_min_scheduling_interval",
    "Machine_Authenticate",
    "START_CLASS",
    "preempt_class",
    "ENFORCE_RESOURCE_SUBMISSION",
    "GANG_SCHEDULER",
    "FAIR_SHARE_INTERVAL",
    "NEGOTIATOR_INTERVAL",
    "FAIR_SHARE_TOTAL_SHARES",
    "FAIR_SHARE_SAVEDIR",
    "MAX_RESERVATIONS",
    "RESERVATION_SETUP_TIME",
    "RESERVATION_MIN_ADVANCE_TIME",
    "RESERVATION_REMOVE_DELAY",
    "RESERVATION_PRIORITY",
    "RESERVATION_PREEMPTION",
    "RESERVATION_PREEMPT_METHOD",
    "RESERVATION_STEPS_MAY_OUTLAST",
    "SCHEDD_INTERVAL",
    "CKPT_CLEANUP_INTERVAL",
    // How long the move-spool call waits for the next job's report.
    "MOVE_SPOOL_REPORT_WAIT",
    // How long the move-job call waits for the outcome of a move.
    "MOVE_JOB_WAIT",
    // The first interval of an interactive job's client heartbeat.
    "API_HEARTBEAT_INTERVAL",
    "MAX_JOB_REJECT",
    "ACTION_ON_MAX_REJECT",
    "REJECT_HOLD_TYPE",
    "ACCT",
    "QUIESCOR_VIPSERVER_PORT",
    // The host of each network's virtual-IP server ("network:host" words).
    "QUIESCOR_VIPSERVER_HOSTS",
    // The physical network of a machine whose primary adapter's network is
    // not known.
    "DEFAULT_PHYSNET",
    "GLOBAL_HISTORY",
    "POLLING_FEQUENCY",
    "MIROZ_STARTD_PORT",
    "STARTD_MACHINE",
    "STARTD_ADDRESS",
    "STARTD_INTERVAL",
    "STARTD_CPUS",
    "STARTD_LOG",
    "STARTD_DEBUG",
    "MAX_STARTD_LOG",
    "STARTD_LOG_BUFFER",
    "TRUNC_STARTD_LOG_ON_OPEN",
    "MASTER",
    "MASTER_LOG",
    "PublishObituaries",
    "Lines",
    "RESTARTS_PER_HOUR",
    "JOB_LIMIT_POLICY",
    "JOB_ACCT_Q_POLICY",
    "CENTRAL_MANAGER_HEARTBEAT_INTERVAL",
    "CENTRAL_MANAGER_TIMEOUT",
    "Startd_runs_here",
    "Schedd_runs_here",
    "Kbdd_runs_here",
    "START_DAEMONS",
    "QUIESCOR_ENABLEMENT",
    "pvm_root",
    "polling_frequency",
    "polls_per_update",
    "SEC_ADMIN_GROUP",
    "DCE_ADMIN_GROUP",
    "SEC_SERVICES_GROUP",
    "DCE_SERVICES_GROUP",
    "MZ_RSH_COMMAND",
    "STEP_NOTIFIER",
    "CLUSTER_METRIC",
    "cluster_user_mapper",
    "HOST",
    "MAIL_PROGRAM",
    "SECURITY_MECHANISM",
    // The master: the product user, its log, and each daemon's program,
    // log and core directory.
    "MIROZ_USER",
    "MASTER_DEBUG",
    "MAX_MASTER_LOG",
    "MASTER_LOG_BUFFER",
    "TRUNC_MASTER_LOG_ON_OPEN",
    "DAEMON_STOP_TIMEOUT",
    // The master's file-system monitors.
    "FS_INTERVAL",
    "FS_NOTIFY",
    "FS_SUSPEND",
    "FS_TERMINATE",
    "INODE_NOTIFY",
    "INODE_SUSPEND",
    "INODE_TERMINATE",
    "SAVELOGS",
    "NEGOTIATOR",
    "NEGOTIATOR_COREDUMP_DIR",
    "SCHEDD",
    "SCHEDD_COREDUMP_DIR",
    "STARTD",
    "STARTD_LOG",
    "STARTD_COREDUMP_DIR",
    "STARTER",
    "STARTER_LOG",
    "STARTER_COREDUMP_DIR",
    "KBDD",
    "KBDD_LOG",
    "KBDD_COREDUMP_DIR",
    "KBDD_DEBUG",
    "MAX_KBDD_LOG",
    "KBDD_LOG_BUFFER",
    "TRUNC_KBDD_LOG_ON_OPEN",
    "KBDD_XAUTHORITY",
    // The negotiator's log and intervals.
    "NEGOTIATOR_LOG",
    "NEGOTIATOR_DEBUG",
    "MAX_NEGOTIATOR_LOG",
    "NEGOTIATOR_LOG_BUFFER",
    "TRUNC_NEGOTIATOR_LOG_ON_OPEN",
    "CM_RESCAN_SECONDS",
    "PREEMPTION_SUPPORT",
    "CM_PARALLEL_HOLD_SECONDS",
    "CM_COMPLETED_KEEP_SECONDS",
    "CM_REJECT_DEFER_SECONDS",
    "CM_LOADAVG_STEP",
    "CM_MACHINE_CHECK_SECONDS",
    "CM_SYSPRIO_RECALC_SECONDS",
    "TESSEL_WORKLOAD_MANAGEMENT",
    "SCHEDD_LOG",
    // The starter's log.
    "STARTER_LOG",
    "STARTER_DEBUG",
    "MAX_STARTER_LOG",
    "STARTER_LOG_BUFFER",
    "TRUNC_STARTER_LOG_ON_OPEN",
    // The programs the starter runs before a step.
    "JOB_PROLOG",
    "JOB_USER_PROLOG",
    // ... after it, how long it waits for a step's processes to end, and
    // where the checkpoint programs are.
    "JOB_EPILOG",
    "JOB_USER_EPILOG",
    "STARTER_TERMINATE_WAIT",
    "CHECKPOINT_TOOL_DIR",
    "SCHEDD_DEBUG",
    "MAX_SCHEDD_LOG",
    "SCHEDD_LOG_BUFFER",
    "TRUNC_SCHEDD_LOG_ON_OPEN",
    // The bounds of every daemon's connections.
    "MAX_CONNECTIONS",
    "MAX_CONNECTIONS_PER_HOST",
    "REQUEST_TIMEOUT",
    // The schedd's accounting files and the checkpoint clean-up program.
    "HISTORY",
    "RESERVATION_HISTORY",
    "HISTORY_PERMISSION",
    "CKPT_CLEANUP_PROGRAM",
};

}  // namespace

// lname must already be in lower case, since only the table entries are lowered here. Both tables
// are searched from the start at each call, which is why an entry that stands twice in the list
// does no harm.
bool is_known_keyword(const std::string &lname) {
    for (const Builtin &b : builtin_table)
        if (lower(b.name) == lname) return true;
    for (const char *k : known_keywords)
        if (lower(k) == lname) return true;
    return false;
}

// The span refers to the static table itself, so it stays valid for the whole run and nothing is
// copied.
std::span<const Builtin> builtin_defaults() { return builtin_table; }

}  // namespace mzconfig

// Gives back one reference for each stanza, for the cluster and for each entry of mclusters,
// matching the get_ref calls of the reader. local_mcluster is also an entry of mclusters and holds
// no reference of its own, so it must not be released a second time here.
MzConfigContents::~MzConfigContents() {
    for (auto &t : stanzas)
        for (auto &s : t.second) s.second->rel_ref("MzConfigContents");
    if (cluster) cluster->rel_ref("MzConfigContents");
    for (MzMCluster *m : mclusters) m->rel_ref("MzConfigContents");
}
