#include "coremz/config/MzConfig.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <strings.h>

#include "coremz/config/ClusterLinkSettings.h"
#include "coremz/config/ConfigInt.h"
#include "coremz/model/ClassRules.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/SemaphoreConfig.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

// ------------------------------------------------------------ contents

namespace {

struct Keyword {
    std::string raw;    // as written
    std::string value;  // after $(NAME) expansion
    std::string file;   // "" for a built-in default
    int line = 0;
    bool expanded = false;
};

struct FileStamp {
    std::string path;
    bool exists = false;
    struct timespec mtime = {0, 0};
    off_t size = 0;
};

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

bool same_stamp(const FileStamp &a, const FileStamp &b) {
    return a.exists == b.exists && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

std::string lower(const std::string &s) {
    std::string r(s);
    for (char &c : r) c = char(tolower((unsigned char)c));
    return r;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool is_identifier(const std::string &s) {
    if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
    for (char c : s)
        if (!(isalnum((unsigned char)c) || c == '_')) return false;
    return true;
}

bool is_label(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (isspace((unsigned char)c) || c == '=' || c == ':' || c == '#' ||
            iscntrl((unsigned char)c))
            return false;
    return true;
}

const char *const default_config_path = "/etc/miroz/Miroz_config";

// The whole text of a configuration file. Only a regular file is read: a
// FIFO or a device could keep the reader waiting for ever, so the file is
// opened without waiting and anything else is refused.
bool read_regular_file(const std::string &path, std::string &text, std::string &why) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    struct stat st;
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
        if (n == 0) break;
        if (errno == EINTR) continue;
        why = strerror(errno);
        ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

// Longest value an expansion may produce, and deepest chain of references.
const size_t max_expanded_length = 1 << 20;
const int max_reference_depth = 32;

std::string local_host_name() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return "localhost";
    buf[sizeof buf - 1] = '\0';
    return buf[0] ? buf : "localhost";
}

struct Builtin {
    const char *name;
    const char *value;
};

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

// Keywords whose value is worked out from the machine.
const std::string &builtin_host() {
    static const std::string host = local_host_name();
    return host;
}

const std::string &builtin_mail_program() {
    static const std::string prog =
        access("/usr/sbin/sendmail", X_OK) == 0 ? "/usr/sbin/sendmail -oi" : "";
    return prog;
}

// Keywords that programs of the system read beyond the built-in ones; any
// other keyword is still kept, but logged as unknown.
const char *const known_keywords[] = {
    "ADMIN_FILE",
    "SCALE_ACROSS_TIMEOUT",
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
    // The first interval of an interactive job's client heartbeat.
    "API_HEARTBEAT_INTERVAL",
    "MAX_JOB_REJECT",
    "ACTION_ON_MAX_REJECT",
    "REJECT_HOLD_TYPE",
    "ACCT",
    "QUIESCOR_VIPSERVER_PORT",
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

bool is_known_keyword(const std::string &lname) {
    for (const Builtin &b : builtin_table)
        if (lower(b.name) == lname) return true;
    for (const char *k : known_keywords)
        if (lower(k) == lname) return true;
    return false;
}

}  // namespace

struct MzConfigContents {
    std::map<std::string, Keyword> keywords;  // by lower-case name
    std::map<int, std::map<std::string, ConfigStanza *>> stanzas;
    std::string config_file;
    std::string admin_file;
    std::vector<FileStamp> stamps;
    // The local cluster built from this configuration; one reference.
    MzCluster *cluster = nullptr;
    // The clusters of the cluster stanzas (the local one included), one
    // reference each; entered into the process's table of known clusters
    // when this configuration is taken.
    std::vector<MzMCluster *> mclusters;
    MzMCluster *local_mcluster = nullptr;
    // Keywords whose unusable value has been reported (by lower-case name).
    mutable std::mutex reported_lock;
    mutable std::set<std::string> reported;

    MzConfigContents() = default;
    MzConfigContents(const MzConfigContents &) = delete;
    MzConfigContents &operator=(const MzConfigContents &) = delete;
    ~MzConfigContents() {
        for (auto &t : stanzas)
            for (auto &s : t.second) s.second->rel_ref("MzConfigContents");
        if (cluster) cluster->rel_ref("MzConfigContents");
        for (MzMCluster *m : mclusters) m->rel_ref("MzConfigContents");
    }
};

// ------------------------------------------------------------ reader

class ConfigReader {
  public:
    explicit ConfigReader(MzConfigContents &c) : _c(c) {}

    bool read(const std::string &path, bool named);
    const std::string &error() const { return _error; }

  private:
    bool fail(const std::string &file, int line, const std::string &what);
    bool read_global(const std::string &path);
    void report_fallbacks(const std::string &path);
    bool read_admin(const std::string &path);
    bool admin_line(const std::string &file, int line, const std::string &text);
    bool user_stanza(const std::string &file, int line, ConfigStanza *cls, const std::string &text);
    bool expand(const std::string &text, const std::string &file, int line,
                std::vector<std::string> &stack, std::string &out);
    bool expand_keyword(const std::string &lname, std::vector<std::string> &stack);
    void finish_stanzas();
    bool build_cluster();
    bool build_mclusters(MzCluster *cl);
    bool class_label(const std::string &label, int type, const std::string &file, int line);
    bool class_rule(const std::string &file, int line, const std::string &key,
                    const std::string &value);
    ConfigStanza *add_stanza(const std::string &name, int type, const std::string &file, int line);

    MzConfigContents &_c;
    std::string _error;
    ConfigStanza *_current = nullptr;  // stanza being read
    bool _pending_type = false;        // label read, "type =" still to come
    std::string _pending_label;
    int _pending_line = 0;
};

bool ConfigReader::fail(const std::string &file, int line, const std::string &what) {
    char buf[64];
    snprintf(buf, sizeof buf, ", line %d: ", line);
    _error = (file.empty() ? std::string("(built-in)") : file) + buf + what;
    return false;
}

bool ConfigReader::read(const std::string &path, bool named) {
    for (const Builtin &b : builtin_table) {
        Keyword &k = _c.keywords[lower(b.name)];
        k.raw = b.value;
    }
    _c.keywords["host"].raw = builtin_host();
    _c.keywords["mail_program"].raw = builtin_mail_program();

    _c.config_file = path;
    if (!path.empty()) _c.stamps.push_back(stamp_of(path));
    if (!path.empty() && _c.stamps.back().exists) {
        if (!read_global(path)) return false;
    } else if (named) {
        return fail(path, 0,
                    std::string("cannot read the configuration file: ") + strerror(ENOENT));
    }

    for (auto &k : _c.keywords) {
        std::vector<std::string> stack;
        if (!expand_keyword(k.first, stack)) return false;
    }
    report_fallbacks(path);

    auto admin = _c.keywords.find("admin_file");
    if (admin != _c.keywords.end() && !admin->second.value.empty()) {
        std::string a = admin->second.value;
        if (a[0] != '/') {
            size_t slash = path.rfind('/');
            if (slash != std::string::npos) a = path.substr(0, slash + 1) + a;
        }
        _c.admin_file = a;
        _c.stamps.push_back(stamp_of(a));
        if (!read_admin(a)) return false;
    }
    finish_stanzas();
    return build_cluster();
}

// Says where the file leaves the built-in values in force without naming
// them: a file that sets no keyword, an empty daemon port (the built-in one
// is used), and a port of 0 (the daemon takes its port from the services
// database, else the built-in one, and whoever connects to it does too).
void ConfigReader::report_fallbacks(const std::string &path) {
    if (path.empty() || !_c.stamps.front().exists) return;
    bool any = false;
    for (const auto &k : _c.keywords) any = any || k.second.file == path;
    if (!any)
        dprintfx(D_ALWAYS,
                 "%s: the configuration file sets no keyword; the built-in defaults are "
                 "used.\n",
                 path.c_str());
    for (const Builtin &b : builtin_table) {
        std::string name = b.name;
        if (name.size() < 5 || name.compare(name.size() - 5, 5, "_PORT") != 0) continue;
        const Keyword &k = _c.keywords[lower(name)];
        if (k.file.empty()) continue;
        long long v = -1;
        std::string why;
        ConfigIntResult r = parse_config_int(k.value.c_str(), 0, 65535, v, why);
        if (r == CONFIG_INT_OK && v != 0) continue;
        if (r == CONFIG_INT_BAD) continue;  // reported where it is read
        if (r == CONFIG_INT_UNSET)
            dprintfx(D_ALWAYS, "%s, line %d: %s is empty; the built-in %s is used.\n",
                     k.file.c_str(), k.line, b.name, b.value);
        else
            dprintfx(D_ALWAYS,
                     "%s, line %d: %s is 0; the daemon listens on, and the daemons and "
                     "commands connect to, its port from the services database, or else the "
                     "built-in %s.\n",
                     k.file.c_str(), k.line, b.name, b.value);
    }
}

bool ConfigReader::read_global(const std::string &path) {
    std::string body, why;
    if (!read_regular_file(path, body, why))
        return fail(path, 0, "cannot read the configuration file: " + why);
    std::istringstream in(body);
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        line++;
        std::string t = trim(text);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail(path, line, "expected \"KEYWORD = value\": " + t);
        std::string key = trim(t.substr(0, eq));
        if (!is_identifier(key)) return fail(path, line, "not a keyword: \"" + key + "\"");
        std::string lname = lower(key);
        if (!is_known_keyword(lname))
            dprintfx(D_ALWAYS, "%s, line %d: unknown keyword \"%s\".\n", path.c_str(), line,
                     key.c_str());
        Keyword &k = _c.keywords[lname];
        k.raw = trim(t.substr(eq + 1));
        k.file = path;
        k.line = line;
    }
    return true;
}

bool ConfigReader::expand_keyword(const std::string &lname, std::vector<std::string> &stack) {
    Keyword &k = _c.keywords[lname];
    if (k.expanded) return true;
    stack.push_back(lname);
    std::string out;
    if (!expand(k.raw, k.file, k.line, stack, out)) return false;
    stack.pop_back();
    k.value = out;
    k.expanded = true;
    return true;
}

// Replaces each $(NAME) of text by NAME's expanded value. stack holds the
// keywords being expanded, to find a keyword that refers back to itself.
bool ConfigReader::expand(const std::string &text, const std::string &file, int line,
                          std::vector<std::string> &stack, std::string &out) {
    size_t pos = 0;
    out.clear();
    while (true) {
        size_t ref = text.find("$(", pos);
        if (ref == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, ref - pos);
        size_t close = text.find(')', ref + 2);
        if (close == std::string::npos) return fail(file, line, "unterminated \"$(\" in: " + text);
        std::string name = text.substr(ref + 2, close - ref - 2);
        if (!is_identifier(name)) return fail(file, line, "bad reference \"$(" + name + ")\"");
        std::string lname = lower(name);
        for (const std::string &s : stack)
            if (s == lname) return fail(file, line, "reference loop through \"" + name + "\"");
        if (int(stack.size()) >= max_reference_depth)
            return fail(file, line, "references nested too deeply at \"" + name + "\"");
        auto it = _c.keywords.find(lname);
        if (it == _c.keywords.end()) {
            dprintfx(D_ALWAYS,
                     "%s, line %d: \"$(%s)\" is not defined; it stands for an empty text.\n",
                     file.empty() ? "(built-in)" : file.c_str(), line, name.c_str());
        } else {
            if (!expand_keyword(lname, stack)) return false;
            out += it->second.value;
        }
        if (out.size() > max_expanded_length)
            return fail(file, line, "value too long after expansion");
        pos = close + 1;
    }
    return true;
}

ConfigStanza *ConfigReader::add_stanza(const std::string &name, int type, const std::string &file,
                                       int line) {
    auto &byname = _c.stanzas[type];
    auto it = byname.find(name);
    if (it != byname.end()) return it->second;
    ConfigStanza *s = new ConfigStanza(name.c_str(), type, file.c_str(), line);
    s->get_ref("ConfigReader::add_stanza");
    byname[name] = s;
    return s;
}

bool ConfigReader::read_admin(const std::string &path) {
    std::string body, why;
    if (!read_regular_file(path, body, why))
        return fail(path, 0, "cannot read the administration file: " + why);
    std::istringstream in(body);
    std::string text;
    int line = 0;
    _current = nullptr;
    _pending_type = false;
    while (std::getline(in, text)) {
        line++;
        if (!admin_line(path, line, text)) return false;
    }
    if (_pending_type)
        return fail(path, _pending_line, "stanza \"" + _pending_label + "\" has no type");
    return true;
}

bool ConfigReader::admin_line(const std::string &file, int line, const std::string &text) {
    std::string t = trim(text);
    if (t.empty() || t[0] == '#') return true;
    size_t eq = t.find('=');
    size_t colon = t.find(':');
    if (colon != std::string::npos && (eq == std::string::npos || colon < eq)) {
        // Label line: "name: type = kind" or "name:".
        if (_pending_type)
            return fail(file, _pending_line, "stanza \"" + _pending_label + "\" has no type");
        std::string label = trim(t.substr(0, colon));
        if (!is_label(label)) return fail(file, line, "bad stanza label \"" + label + "\"");
        std::string rest = trim(t.substr(colon + 1));
        if (rest.empty()) {
            _pending_type = true;
            _pending_label = label;
            _pending_line = line;
            _current = nullptr;
            return true;
        }
        size_t req = rest.find('=');
        if (req == std::string::npos || lower(trim(rest.substr(0, req))) != "type")
            return fail(file, line, "expected \"" + label + ": type = kind\"");
        std::string kind = trim(rest.substr(req + 1));
        int type = stanza_type_from_name(kind.c_str());
        if (type < 0) return fail(file, line, "unknown stanza type \"" + kind + "\"");
        if (!class_label(label, type, file, line)) return false;
        _current = add_stanza(label, type, file, line);
        return true;
    }
    if (eq == std::string::npos) return fail(file, line, "expected \"key = value\": " + t);
    std::string key = trim(t.substr(0, eq));
    std::string raw = trim(t.substr(eq + 1));
    if (!is_identifier(key)) return fail(file, line, "not a keyword: \"" + key + "\"");
    if (_pending_type) {
        if (lower(key) != "type")
            return fail(file, line,
                        "stanza \"" + _pending_label + "\" must begin with \"type = kind\"");
        int type = stanza_type_from_name(raw.c_str());
        if (type < 0) return fail(file, line, "unknown stanza type \"" + raw + "\"");
        if (!class_label(_pending_label, type, file, _pending_line)) return false;
        _current = add_stanza(_pending_label, type, file, _pending_line);
        _pending_type = false;
        return true;
    }
    if (!_current) return fail(file, line, "\"" + key + "\" outside any stanza");
    if (lower(key) == "type")
        return fail(file, line,
                    "stanza \"" + std::string(_current->getMyName()) + "\" has a second type");
    std::string value;
    std::vector<std::string> stack;
    if (!expand(raw, file, line, stack, value)) return false;
    if (lower(key) == "user_stanza") {
        if (_current->type() != STANZA_CLASS)
            return fail(file, line, "\"user_stanza\" outside a class stanza");
        return user_stanza(file, line, _current, value);
    }
    if (_current->type() == STANZA_CLASS && !class_rule(file, line, lower(key), value))
        return false;
    _current->set(key.c_str(), value.c_str());
    return true;
}

// "allclasses" stands for every class in the class rules, so no class
// may have that name.
bool ConfigReader::class_label(const std::string &label, int type, const std::string &file,
                               int line) {
    if (type == STANZA_CLASS && strcasecmp(label.c_str(), ALLCLASSES_NAME) == 0)
        return fail(file, line,
                    "\"" + label + "\" is reserved for every class and cannot name a class");
    return true;
}

// The class rules are checked where they are written, so that a fault
// names its line; the cluster parses them again when it is built.
bool ConfigReader::class_rule(const std::string &file, int line, const std::string &key,
                              const std::string &value) {
    string why;
    if (key == "start_class") {
        StartClassRule r;
        if (!parse_start_class(value.c_str(), false, r, why))
            return fail(file, line, std::string("start_class: ") + why.data());
    } else if (key == "preempt_class") {
        PreemptClassRule r;
        if (!parse_preempt_class(value.c_str(), r, why))
            return fail(file, line, std::string("preempt_class: ") + why.data());
    }
    return true;
}

// "user_stanza = NAME key = value key = value ..." inside a class stanza.
bool ConfigReader::user_stanza(const std::string &file, int line, ConfigStanza *cls,
                               const std::string &text) {
    // Close up the blanks around '=' so that every pair is one word.
    std::string packed;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '=') {
            while (!packed.empty() && (packed.back() == ' ' || packed.back() == '\t'))
                packed.pop_back();
            packed += '=';
            while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) i++;
        } else {
            packed += (c == '\t') ? ' ' : c;
        }
    }
    std::vector<std::string> words;
    size_t p = 0;
    while (p < packed.size()) {
        size_t b = packed.find_first_not_of(' ', p);
        if (b == std::string::npos) break;
        size_t e = packed.find(' ', b);
        if (e == std::string::npos) e = packed.size();
        words.push_back(packed.substr(b, e - b));
        p = e;
    }
    if (words.empty() || words[0].find('=') != std::string::npos || !is_label(words[0]))
        return fail(file, line, "\"user_stanza\" needs a user name first");
    ConfigStanza *sub;
    auto it = cls->_subs.find(words[0]);
    if (it != cls->_subs.end()) {
        sub = it->second;
    } else {
        sub = new ConfigStanza(words[0].c_str(), STANZA_CLASS_USER, file.c_str(), line);
        sub->get_ref("ConfigReader::user_stanza");
        cls->_subs[words[0]] = sub;
    }
    for (size_t i = 1; i < words.size(); i++) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == words[i].size() ||
            !is_identifier(words[i].substr(0, eq)))
            return fail(file, line,
                        "expected \"key = value\" in user_stanza, found \"" + words[i] + "\"");
        sub->set(words[i].substr(0, eq).c_str(), words[i].substr(eq + 1).c_str());
    }
    return true;
}

namespace {

void set_limits(ConfigStanza &s, std::initializer_list<const char *> keys, const char *value,
                void (*setter)(ConfigStanza &, const char *, const char *)) {
    for (const char *k : keys) setter(s, k, value);
}

}  // namespace

// Built-in stanzas, the "default" fallbacks and the local machine.
void ConfigReader::finish_stanzas() {
    auto setter = [](ConfigStanza &s, const char *k, const char *v) {
        if (!s.has_own(k)) s._inherited[ConfigStanza::canonical_key(s.type(), k)] = v;
    };
    const auto limits = {"maxqueued", "maxidle", "maxjobs", "max_total_tasks"};
    const auto reservation_limits = {"max_reservations", "max_reservation_duration",
                                     "max_reservation_expiration"};

    for (int type : {STANZA_USER, STANZA_GROUP, STANZA_CLASS}) {
        ConfigStanza *def = add_stanza("default", type, "", 0);
        set_limits(*def, limits, "-1", setter);
        if (type != STANZA_CLASS) {
            set_limits(*def, reservation_limits, "-1", setter);
            setter(*def, "fair_shares", "0");
        }
        if (type == STANZA_USER) {
            setter(*def, "default_class", "default");
            setter(*def, "default_group", "Unix_Group");
        }
        if (type == STANZA_CLASS) setter(*def, "priority", "0");
    }
    if (_c.stanzas[STANZA_MACHINE].empty() ||
        (_c.stanzas[STANZA_MACHINE].size() == 1 && _c.stanzas[STANZA_MACHINE].count("default"))) {
        add_stanza(builtin_host(), STANZA_MACHINE, "", 0);
    }

    // Every stanza takes what it does not set from its type's "default".
    for (auto &t : _c.stanzas) {
        auto def = t.second.find("default");
        if (def == t.second.end()) continue;
        for (auto &s : t.second)
            if (s.second != def->second) s.second->inherit(*def->second);
    }

    // Per-user sub-stanzas: the class "default" always has a "default" one;
    // another class without its own takes that one, and every sub-stanza
    // takes what it does not set from its class's "default".
    ConfigStanza *class_default = _c.stanzas[STANZA_CLASS]["default"];
    ConfigStanza *base_sub;
    auto bs = class_default->_subs.find("default");
    if (bs == class_default->_subs.end()) {
        base_sub = new ConfigStanza("default", STANZA_CLASS_USER, "", 0);
        base_sub->get_ref("ConfigReader::finish_stanzas");
        class_default->_subs["default"] = base_sub;
    } else {
        base_sub = bs->second;
    }
    set_limits(*base_sub, limits, "-1", setter);
    for (auto &s : class_default->_subs)
        if (s.second != base_sub) s.second->inherit(*base_sub);

    for (auto &c : _c.stanzas[STANZA_CLASS]) {
        ConfigStanza *cls = c.second;
        if (cls == class_default) continue;
        ConfigStanza *sub_default;
        auto d = cls->_subs.find("default");
        if (d == cls->_subs.end()) {
            sub_default = new ConfigStanza("default", STANZA_CLASS_USER, "", 0);
            sub_default->get_ref("ConfigReader::finish_stanzas");
            cls->_subs["default"] = sub_default;
        } else {
            sub_default = d->second;
        }
        sub_default->inherit(*base_sub);
        for (auto &s : cls->_subs)
            if (s.second != sub_default) s.second->inherit(*sub_default);
    }
}

namespace {

// A number keyword: def when unset; false when set to something else.
bool number_keyword(const MzConfigContents &c, const char *lname, int def, int &out,
                    std::string &why) {
    out = def;
    auto it = c.keywords.find(lname);
    if (it == c.keywords.end()) return true;
    long long v = def;
    std::string what;
    switch (parse_config_int(it->second.value.c_str(), 0, INT_MAX, v, what)) {
        case CONFIG_INT_UNSET:
            return true;
        case CONFIG_INT_OK:
            out = int(v);
            return true;
        case CONFIG_INT_BAD:
            break;
    }
    why = "\"" + it->second.value + "\" " + what;
    return false;
}

const Keyword *keyword_of(const MzConfigContents &c, const char *lname) {
    auto it = c.keywords.find(lname);
    return it == c.keywords.end() ? nullptr : &it->second;
}

}  // namespace

// The local cluster: the settings the daemons read from the global
// keywords, and the class rules from the class stanzas.
bool ConfigReader::build_cluster() {
    MzCluster *cl = new MzCluster();
    cl->get_ref("MzConfigContents");
    _c.cluster = cl;

    auto where = [this](const char *lname) -> std::pair<std::string, int> {
        const Keyword *k = keyword_of(_c, lname);
        return k ? std::make_pair(k->file, k->line) : std::make_pair(std::string(), 0);
    };

    // Scheduler type: a number (1 backfill, 2 API, 3 gang, any other the
    // default scheduler) or one of the names.
    static const char *const scheduler_names[] = {"MZ_DEFAULT", "BACKFILL", "API", "GANG"};
    cl->scheduler_type = 0;
    if (const Keyword *k = keyword_of(_c, "scheduler_type")) {
        string v(k->value.c_str());
        v.strip();
        if (v.isint()) {
            cl->scheduler_type = v.toint();
        } else if (!v.empty()) {
            int type = -1;
            for (int i = 0; i < 4; i++)
                if (v.caseCompare(scheduler_names[i]) == 0) type = i;
            if (type < 0)
                dprintfx(D_ALWAYS,
                         "%s, line %d: SCHEDULER_TYPE \"%s\" is none of MZ_DEFAULT, BACKFILL, API, "
                         "GANG; "
                         "the default scheduler is used.\n",
                         k->file.c_str(), k->line, k->value.c_str());
            cl->scheduler_type = type < 0 ? 0 : type;
        }
    }
    int t = cl->scheduler_type;
    cl->scheduler_name = scheduler_names[t >= 1 && t <= 3 ? t : 0];

    // Preemption support: a number or one of none (0), full (1, also when
    // the keyword is missing or empty) and no_adapter (3).
    cl->preemption_support = 1;
    if (const Keyword *k = keyword_of(_c, "preemption_support")) {
        string v(k->value.c_str());
        v.strip();
        if (v.isint())
            cl->preemption_support = v.toint();
        else if (v.caseCompare("none") == 0)
            cl->preemption_support = 0;
        else if (v.caseCompare("no_adapter") == 0)
            cl->preemption_support = 3;
        else if (!v.empty() && v.caseCompare("full") != 0)
            dprintfx(D_ALWAYS,
                     "%s, line %d: PREEMPTION_SUPPORT \"%s\" is none of NONE, FULL, NO_ADAPTER "
                     "or a number; full (1) is used.\n",
                     k->file.c_str(), k->line, k->value.c_str());
    }

    if (const Keyword *k = keyword_of(_c, "machprio")) cl->machprio = trim(k->value).c_str();
    if (const Keyword *k = keyword_of(_c, "sysprio")) cl->sysprio = trim(k->value).c_str();

    if (const Keyword *k = keyword_of(_c, "miroz_admin")) {
        const std::string &v = k->value;
        size_t p = 0;
        while (p < v.size()) {
            size_t b = v.find_first_not_of(" \t,", p);
            if (b == std::string::npos) break;
            size_t e = v.find_first_of(" \t,", b);
            if (e == std::string::npos) e = v.size();
            cl->admin_list.insert(string(v.substr(b, e - b).c_str()));
            p = e;
        }
    }

    struct Number {
        const char *lname;
        const char *name;
        int def;
        int *field;
    } numbers[] = {
        {"fair_share_interval", "FAIR_SHARE_INTERVAL", 168, &cl->fair_share_interval},
        {"fair_share_total_shares", "FAIR_SHARE_TOTAL_SHARES", 0, &cl->fair_share_total_shares},
        // Seconds between negotiation cycles as the cluster record reports
        // it; 0 or less: disabled.
        {"negotiator_interval", "NEGOTIATOR_INTERVAL", 60, &cl->negotiator_interval},
    };
    for (const Number &n : numbers) {
        std::string why;
        if (!number_keyword(_c, n.lname, n.def, *n.field, why)) {
            auto w = where(n.lname);
            return fail(w.first, w.second, std::string(n.name) + ": " + why);
        }
    }

    // The limits for every class.
    if (const Keyword *k = keyword_of(_c, "start_class")) {
        auto rule = std::make_unique<StartClassRule>();
        string why;
        if (!parse_start_class(k->value.c_str(), true, *rule, why))
            return fail(k->file, k->line, std::string("START_CLASS: ") + why.data());
        if (rule->count() > 0) cl->setCMStartclass(string(ALLCLASSES_NAME), std::move(rule));
    }

    // Every class stanza records its rules (its own or the "default"
    // stanza's), or that it has none.
    for (auto &s : _c.stanzas[STANZA_CLASS]) {
        ConfigStanza *cls = s.second;
        string name(s.first.c_str()), why;
        auto start = std::make_unique<StartClassRule>();
        const char *text = cls->value("start_class");
        if (!parse_start_class(text, false, *start, why))
            return fail(cls->file(), cls->line(), std::string("start_class: ") + why.data());
        cl->setCMStartclass(name, start->count() > 0 ? std::move(start) : nullptr);
        auto preempt = std::make_unique<PreemptClassRule>();
        text = cls->value("preempt_class");
        if (!parse_preempt_class(text, *preempt, why))
            return fail(cls->file(), cls->line(), std::string("preempt_class: ") + why.data());
        cl->setPreemptclass(name, preempt->count() > 0 ? std::move(preempt) : nullptr);
    }
    return build_mclusters(cl);
}

namespace {

// The blank-, tab- or comma-separated words of text.
void words_into(const char *text, Vector<string> &out) {
    std::string v = text ? text : "";
    size_t p = 0;
    while (p < v.size()) {
        size_t b = v.find_first_not_of(" \t,", p);
        if (b == std::string::npos) break;
        size_t e = v.find_first_of(" \t,", b);
        if (e == std::string::npos) e = v.size();
        out.insert(string(v.substr(b, e - b).c_str()));
        p = e;
    }
}

}  // namespace

// The scale-across time-out and the clusters of the cluster stanzas.
bool ConfigReader::build_mclusters(MzCluster *cl) {
    cl->scale_across_timeout = MzCluster::DEFAULT_SCALE_ACROSS_TIMEOUT;
    if (const Keyword *k = keyword_of(_c, "scale_across_timeout")) {
        long long v = 0;
        std::string why;
        switch (parse_config_int(k->value.c_str(), 1, 2000000, v, why)) {
            case CONFIG_INT_OK:
                cl->scale_across_timeout = int(v);
                break;
            case CONFIG_INT_UNSET:
                break;
            case CONFIG_INT_BAD:
                dprintfx(D_ALWAYS, "%s, line %d: SCALE_ACROSS_TIMEOUT \"%s\" %s; %d is used.\n",
                         k->file.c_str(), k->line, k->value.c_str(), why.c_str(),
                         int(MzCluster::DEFAULT_SCALE_ACROSS_TIMEOUT));
                break;
        }
    }
    auto global = [this](const char *lname) -> const char * {
        const Keyword *k = keyword_of(_c, lname);
        return k ? k->value.c_str() : "";
    };
    int schedd_port = atoi(global("schedd_port"));
    int negotiator_port = atoi(global("negotiator_port"));
    auto it = _c.stanzas.find(STANZA_CLUSTER);
    if (it == _c.stanzas.end()) return true;
    for (auto &e : it->second) {
        ConfigStanza *st = e.second;
        if (st->is_default()) continue;
        MzMCluster *mc = new MzMCluster(string(e.first.c_str()));
        mc->get_ref("MzConfigContents");
        _c.mclusters.push_back(mc);
        mc->local = st->get_bool("local", false) ? 1 : 0;
        mc->inbound_port = st->get_int("inbound_schedd_port", schedd_port);
        words_into(st->value("inbound_hosts"), mc->inbound_hosts);
        words_into(st->value("outbound_hosts"), mc->outbound_hosts);
        const char *cms = st->value("central_managers");
        words_into(cms ? cms : (mc->local ? global("central_managers") : ""), mc->cm_hosts);
        mc->cm_port = st->get_int("negotiator_port", negotiator_port);
        read_cluster_link_settings(*st, *mc);
        if (st->get_bool("main_scale_across_cluster", false))
            mc->setFlags(MzMCluster::SCALE_ACROSS_MAIN, true);
        if (st->get_bool("allow_scale_across_jobs", false))
            mc->setFlags(MzMCluster::SCALE_ACROSS_LOCAL, true);
        // Without a contact protocol between the clusters, a cluster whose
        // central managers the file names is taken as up and reachable.
        if (mc->cm_hosts.size() > 0) {
            mc->setFlags(MzMCluster::CM_CONTACT_KNOWN, true);
            mc->set_cluster_up(true);
        }
        if (mc->local) {
            if (_c.local_mcluster)
                return fail(st->file(), st->line(),
                            "cluster stanzas " + std::string(_c.local_mcluster->name().data()) +
                                " and " + e.first + " both say local = true");
            _c.local_mcluster = mc;
        }
    }
    if (!_c.local_mcluster) return true;
    cl->setMCluster(_c.local_mcluster);
    cl->multicluster = 1;
    // The cluster record goes by the name of its local cluster stanza.
    cl->name = _c.local_mcluster->name();
    return true;
}

namespace {

// The clusters the last configuration taken entered into the table, and
// that configuration.
std::mutex entered_lock;
std::vector<MzMCluster *> entered_clusters;
const MzConfig *entered_by = nullptr;

// Replaces the clusters the previous configuration entered with those of
// this one. With leaving, only the configuration that entered them takes
// them out (it goes).
void enter_clusters(const MzConfig *by, const std::vector<MzMCluster *> &now,
                    bool leaving = false) {
    std::lock_guard<std::mutex> hold(entered_lock);
    if (leaving && entered_by != by) return;
    entered_by = leaving ? nullptr : by;
    for (MzMCluster *old : entered_clusters) {
        MzMCluster::remove_cluster(old);
        old->rel_ref("enter_clusters");
    }
    entered_clusters.clear();
    for (MzMCluster *m : now) {
        if (!MzMCluster::add_cluster(m)) {
            dprintfx(D_ALWAYS, "Cluster %s is known already; its cluster stanza is not entered.\n",
                     m->name().data());
            continue;
        }
        m->get_ref("enter_clusters");
        entered_clusters.push_back(m);
    }
}

}  // namespace

// ------------------------------------------------------------ MzConfig

namespace {
std::mutex config_count_lock;
int config_count = 0;
MzConfig *current_config = nullptr;
std::mutex current_lock;
}  // namespace

StanzaSet &StanzaSet::operator=(StanzaSet &&o) noexcept {
    if (this != &o) {
        for (ConfigStanza *s : _items) s->rel_ref("StanzaSet");
        _items = std::move(o._items);
        o._items.clear();
    }
    return *this;
}

StanzaSet::~StanzaSet() {
    for (ConfigStanza *s : _items) s->rel_ref("StanzaSet");
}

MzConfig::MzConfig() {
    // Until a file is read the built-in defaults answer.
    auto c = std::make_shared<MzConfigContents>();
    ConfigReader r(*c);
    r.read("", false);
    _contents = c;
}

MzConfig::~MzConfig() {
    // The clusters this configuration entered leave the table with it.
    enter_clusters(this, {}, true);
}

std::shared_ptr<const MzConfigContents> MzConfig::contents() const {
    std::shared_lock<std::shared_mutex> hold(_mutex);
    return _contents;
}

namespace {

// Connections are authenticated with MUNGE credentials only. A configuration
// that asks for one of the other security mechanisms is refused, so that a
// cluster never runs believing it has a protection it does not have.
std::string unsupported_security_mechanism(const MzConfigContents &c) {
    auto it = c.keywords.find("security_mechanism");
    if (it == c.keywords.end()) return "";
    std::string v = it->second.value;
    for (char &ch : v) ch = (char)tolower((unsigned char)ch);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    if (v.empty() || v == "munge") return "";
    std::string where = it->second.file.empty()
                            ? std::string()
                            : it->second.file + ", line " + std::to_string(it->second.line) + ": ";
    if (v == "dce" || v == "wardex")
        return where + "SECURITY_MECHANISM = " + it->second.value +
               " is not available on this system; connections are authenticated with MUNGE "
               "(set SECURITY_MECHANISM = MUNGE or remove it)";
    return where + "SECURITY_MECHANISM = " + it->second.value +
           " is unknown; the only mechanism is MUNGE";
}

}  // namespace

int MzConfig::config(const char *file, int /*flags*/) {
    std::string path;
    bool named = true;
    if (file && *file) {
        path = file;
    } else if (const char *env = getenv("MIROZ_CONFIG"); env && *env) {
        path = env;
    } else {
        path = default_config_path;
        named = false;
    }
    _requested_file = file ? file : "";

    auto c = std::make_shared<MzConfigContents>();
    ConfigReader r(*c);
    if (!r.read(path, named)) {
        _last_error = r.error().c_str();
        dprintfx(D_ALWAYS, "Configuration not read: %s\n", _last_error.data());
        return -1;
    }
    if (std::string why = unsupported_security_mechanism(*c); !why.empty()) {
        _last_error = why.c_str();
        dprintfx(D_ALWAYS, "Configuration not read: %s\n", _last_error.data());
        return -1;
    }
    {
        std::unique_lock<std::shared_mutex> hold(_mutex);
        // What the daemons set on the cluster at run time is not in the
        // files: the new cluster takes it over from the old one.
        // The cluster stanzas give the multicluster object instead, when
        // this read or the one before had them.
        if (_contents && _contents->cluster) {
            MzCluster *old = _contents->cluster;
            if (c->local_mcluster == nullptr && _contents->local_mcluster == nullptr) {
                MzMCluster *mc = old->getMCluster();
                c->cluster->setMCluster(mc);
                if (mc) mc->rel_ref("MzConfig::config");
                c->cluster->multicluster = old->multicluster;
            }
            Vector<unsigned long> ids(0, 5);
            old->get_networkid_list_copy(ids);
            c->cluster->set_networkid_list(ids);
        }
        _contents = c;
    }
    enter_clusters(this, c->mclusters);
    _last_error = "";
    {
        std::lock_guard<std::mutex> hold(config_count_lock);
        config_count++;
    }
    return 0;
}

int MzConfig::reInit() { return config(_requested_file.data(), 0); }

int MzConfig::reconfigure() {
    SemaphoreConfig *lock = SemaphoreConfig::process_lock();
    if (!lock) return reInit();
    MZ_CONFIG_WRITE_HOLD(hold, *lock);
    return reInit();
}

bool MzConfig::isUptoDate() const {
    auto c = contents();
    for (const FileStamp &s : c->stamps)
        if (!same_stamp(s, stamp_of(s.path))) return false;
    return true;
}

MzCluster *MzConfig::this_cluster() const {
    MzCluster *cl = contents()->cluster;
    if (cl) cl->get_ref("MzConfig::this_cluster");
    return cl;
}

string MzConfig::config_file() const { return string(contents()->config_file.c_str()); }

string MzConfig::admin_file() const { return string(contents()->admin_file.c_str()); }

bool MzConfig::lookup(const char *name, string &value) const {
    if (!name) return false;
    auto c = contents();
    auto it = c->keywords.find(lower(name));
    if (it == c->keywords.end()) return false;
    value = it->second.value.c_str();
    return true;
}

char *MzConfig::param(const char *name) const {
    string v;
    if (!lookup(name, v) || v.empty()) return nullptr;
    return strdupx(v.data());
}

string MzConfig::param_string(const char *name, const char *def) const {
    string v;
    if (!lookup(name, v) || v.empty()) return string(def ? def : "");
    return v;
}

namespace {

// Logs a keyword's unusable value, once per read of the files.
void report_once(const MzConfigContents &c, const std::string &lname, const Keyword &k,
                 const char *name, const std::string &why, const std::string &then) {
    {
        std::lock_guard<std::mutex> hold(c.reported_lock);
        if (!c.reported.insert(lname).second) return;
    }
    report_config_value(k.file, k.line, name, k.value, why, then);
}

bool blank(const std::string &v) { return v.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

int MzConfig::param_int(const char *name, int def, int lo, int hi) const {
    if (!name) return def;
    auto c = contents();
    std::string lname = lower(name);
    auto it = c->keywords.find(lname);
    if (it == c->keywords.end()) return def;
    long long v = def;
    std::string why;
    switch (parse_config_int(it->second.value.c_str(), lo, hi, v, why)) {
        case CONFIG_INT_UNSET:
            return def;
        case CONFIG_INT_OK:
            return int(v);
        case CONFIG_INT_BAD:
            break;
    }
    report_once(*c, lname, it->second, name, why, config_default_used(def));
    return def;
}

double MzConfig::param_double(const char *name, double def, double lo, double hi) const {
    if (!name) return def;
    auto c = contents();
    std::string lname = lower(name);
    auto it = c->keywords.find(lname);
    if (it == c->keywords.end() || blank(it->second.value)) return def;
    const char *text = it->second.value.c_str();
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) end++;
    std::string why;
    if (end == text || !end || *end != '\0' || errno == ERANGE || v != v)
        why = "is not a number";
    else if (v < lo)
        why = string::format("is below the least value %g", lo).data();
    else if (v > hi)
        why = string::format("is above the largest value %g", hi).data();
    else
        return v;
    report_once(*c, lname, it->second, name, why,
                string::format("the default %g is used", def).data());
    return def;
}

bool MzConfig::param_bool(const char *name, bool def) const {
    if (!name) return def;
    auto c = contents();
    std::string lname = lower(name);
    auto it = c->keywords.find(lname);
    if (it == c->keywords.end()) return def;
    string v(it->second.value.c_str());
    v.strip();
    if (v.empty()) return def;
    for (const char *t : {"true", "yes", "on", "1"})
        if (v.caseCompare(t) == 0) return true;
    for (const char *f : {"false", "no", "off", "0"})
        if (v.caseCompare(f) == 0) return false;
    report_once(*c, lname, it->second, name, "is none of true, yes, on, 1, false, no, off, 0",
                def ? "the default true is used" : "the default false is used");
    return def;
}

bool MzConfig::is_configured(const char *name) const {
    if (!name) return false;
    auto c = contents();
    auto it = c->keywords.find(lower(name));
    return it != c->keywords.end() && !it->second.file.empty();
}

ConfigStanza *MzConfig::get_stanza(const char *name, int type) const {
    if (!name) return nullptr;
    auto c = contents();
    auto t = c->stanzas.find(type);
    if (t == c->stanzas.end()) return nullptr;
    auto s = t->second.find(name);
    if (s == t->second.end()) return nullptr;
    // The contents hold a reference until c goes, so this one is safe to add.
    s->second->get_ref("MzConfig::get_stanza");
    return s->second;
}

ConfigStanza *MzConfig::find_stanza(const char *name, int type) const {
    ConfigStanza *s = get_stanza(name, type);
    return s ? s : get_stanza("default", type);
}

StanzaSet MzConfig::select_tree(int type) const {
    StanzaSet set;
    auto c = contents();
    auto t = c->stanzas.find(type);
    if (t == c->stanzas.end()) return set;
    for (auto &s : t->second) {
        s.second->get_ref("MzConfig::select_tree");
        set._items.push_back(s.second);
    }
    return set;
}

int MzConfig::global_config_count() {
    std::lock_guard<std::mutex> hold(config_count_lock);
    return config_count;
}

void MzConfig::set_config_count(int n) {
    std::lock_guard<std::mutex> hold(config_count_lock);
    config_count = n;
}

MzConfig *MzConfig::current() {
    std::lock_guard<std::mutex> hold(current_lock);
    if (!current_config) current_config = new MzConfig;
    return current_config;
}

MzConfig *MzConfig::installed() {
    std::lock_guard<std::mutex> hold(current_lock);
    return current_config;
}

void MzConfig::setCurrent(MzConfig *config) {
    std::lock_guard<std::mutex> hold(current_lock);
    current_config = config;
}

const char *MzConfig::builtin_default(const char *name) {
    if (!name) return nullptr;
    std::string l = lower(name);
    for (const Builtin &b : builtin_table)
        if (lower(b.name) == l) return b.value;
    if (l == "host") return builtin_host().c_str();
    if (l == "mail_program") return builtin_mail_program().c_str();
    return nullptr;
}

int config(const char *file, int flags) { return MzConfig::current()->config(file, flags); }

char *param(const char *name) { return MzConfig::current()->param(name); }
