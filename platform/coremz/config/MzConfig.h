// The configuration object: the global configuration file "Miroz_config"
// and the administration file that its ADMIN_FILE keyword names.
//
// Global file: one "KEYWORD = value" per line; lines starting with "#" (after
// blanks) are comments; "$(NAME)" in a value is replaced by the value of the
// keyword NAME (built-in defaults included). Keywords are compared without
// case. A keyword set twice keeps the last value.
//
// Administration file: a stanza starts with a label line "name: type = kind"
// (or "name:" followed by a "type = kind" line), kind one of machine, class,
// user, group, cluster, adapter, feature, pool, adapter_choice; then
// "key = value" lines, indented or not, until the next label line. A class
// stanza holds per-user limits as
//     user_stanza = alice maxjobs = 2 maxidle = 4
// (first word the user, then key = value pairs). A stanza label given twice
// for one type adds to the first stanza.
// The class rules (start_class, preempt_class and the global START_CLASS)
// are checked as they are read: see coremz/ClassRules.h. No class may be
// named "allclasses".
//
// Without any file at all the built-in defaults describe a one-machine
// cluster: the local host is the central manager and runs every daemon on
// the default ports. The stanzas "default" of the user, group and class
// types, and a "default" per-user sub-stanza in every class, always exist.
//
// Locking: daemons hold the process-wide configuration lock (SemaphoreConfig)
// for read around lookups and for write around a re-read; reconfigure() takes
// the write hold itself. The object also guards its own contents, so a lookup
// never sees a half-read configuration.
#ifndef COREMZ_MZCONFIG_H
#define COREMZ_MZCONFIG_H

#include <climits>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "coremz/config/ConfigStanza.h"
#include "coremz/runtime/string.h"

struct MzConfigContents;
class MzCluster;

// Referenced stanzas of one type in name order; releases them when destroyed.
class StanzaSet {
  public:
    StanzaSet() {}
    StanzaSet(StanzaSet &&o) noexcept : _items(std::move(o._items)) {}
    StanzaSet &operator=(StanzaSet &&o) noexcept;
    StanzaSet(const StanzaSet &) = delete;
    StanzaSet &operator=(const StanzaSet &) = delete;
    ~StanzaSet();

    int count() const { return int(_items.size()); }
    ConfigStanza *operator[](int i) const { return (i >= 0 && i < count()) ? _items[i] : nullptr; }

  private:
    friend class MzConfig;
    std::vector<ConfigStanza *> _items;
};

class MzConfig {
  public:
    MzConfig();
    virtual ~MzConfig();
    MzConfig(const MzConfig &) = delete;
    MzConfig &operator=(const MzConfig &) = delete;

    // Reads the global file and the administration file. file "" takes the
    // environment variable MIROZ_CONFIG, else "/etc/miroz/Miroz_config"; a
    // missing default file leaves the built-in defaults, a missing file that
    // was named is an error. 0 on success; -1 on an error, which is logged
    // with file and line and kept in last_error(), and which leaves the
    // previous contents in place.
    int config(const char *file = "", int flags = 0);
    // Reads the same files again.
    int reInit();
    // reInit holding the process's configuration lock
    // (SemaphoreConfig::process_lock(), when installed) for write; the
    // caller must not hold it.
    int reconfigure();
    const string &last_error() const { return _last_error; }

    // False once a file read has changed (or appeared, or gone) since.
    bool isUptoDate() const;
    string config_file() const;
    string admin_file() const;

    // Global keywords. param gives a malloc'ed copy of the expanded value
    // (the caller frees it) or null when the keyword has no value.
    char *param(const char *name) const;
    bool lookup(const char *name, string &value) const;
    string param_string(const char *name, const char *def = "") const;
    // A whole-number keyword (read with parse_config_int, ConfigInt.h):
    // def when it is unset or empty. A value that is not a whole number
    // within [lo, hi] is reported with file, line, keyword and value (once
    // per read of the files) and def is used.
    int param_int(const char *name, int def, int lo = INT_MIN, int hi = INT_MAX) const;
    // A decimal number keyword, checked and reported as param_int does.
    double param_double(const char *name, double def, double lo, double hi) const;
    // true/yes/on/1 or false/no/off/0 (any case); def when unset or empty;
    // anything else is reported as param_int does and def is used.
    bool param_bool(const char *name, bool def) const;
    // Largest size of a daemon's log, in bytes, unless its keyword says
    // otherwise (0 there: no limit), so that a flood of lines cannot fill
    // the disk.
    enum { DEFAULT_MAX_LOG_SIZE = 64 * 1024 * 1024 };
    // True when a file (not the built-in defaults) sets the keyword.
    bool is_configured(const char *name) const;

    // Stanzas. find_stanza gives the stanza name of the type, else that
    // type's "default", else null; get_stanza only the stanza name. Both
    // referenced: release with rel_ref(label).
    ConfigStanza *find_stanza(const char *name, int type) const;
    ConfigStanza *get_stanza(const char *name, int type) const;
    // Every stanza of the type ("default" included), in name order.
    StanzaSet select_tree(int type) const;

    // The local cluster as this configuration describes it (scheduler
    // type, SYSPRIO and MACHPRIO texts as written, administrators,
    // fair-share settings, class rules), with a reference for the caller,
    // who releases it with rel_ref(label). Each successful read makes a new
    // cluster; a holder keeps the one it has, whole, until it lets go.
    MzCluster *this_cluster() const;
    // The reading in force as an identity: the same owner until the next
    // successful read, for what a caller keeps that was made from it.
    std::shared_ptr<const void> reading() const;

    // Reads of this process (successful reads of any configuration object);
    // above 1 means the current read is a reconfiguration.
    static int global_config_count();
    static void set_config_count(int n);

    // Daemon-specific switches; entry meanings belong to the daemons.
    int categories[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    // The process's configuration, used by the free param() and config().
    static MzConfig *current();
    // The same, or null when none has been made or installed.
    static MzConfig *installed();
    static void setCurrent(MzConfig *config);

    // Built-in value of a keyword before expansion, or null.
    static const char *builtin_default(const char *name);

  private:
    std::shared_ptr<const MzConfigContents> contents() const;

    mutable std::shared_mutex _mutex;
    std::shared_ptr<const MzConfigContents> _contents;
    string _requested_file;
    string _last_error;
};

// The per-daemon kinds that each daemon's allocateConfig creates.
class MzConfigCM : public MzConfig {};
class MzConfigSchedd : public MzConfig {};
class MzConfigStart : public MzConfig {};
class MzConfigMaster : public MzConfig {};
class MzConfigApi : public MzConfig {};

// The same on MzConfig::current() (created on first use).
int config(const char *file, int flags);
char *param(const char *name);

#endif
