/*
 * Reads the configuration files into a MzConfigContents and answers questions about keywords,
 * stanzas and the cluster from it. MzConfig::config builds the new contents aside, carries over
 * the run-time cluster state and then swaps the shared pointer under _mutex, so a failed read
 * leaves the former contents in force. The look-up methods take their own shared pointer through
 * contents() and work on that, so a reread in between does not change what they are looking at.
 * Three pieces of state belong to the whole process, each under a lock of its own: the clusters
 * entered in the MzMCluster table, the count of successful reads, and the current MzConfig.
 */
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
#include "coremz/config/ConfigContents.h"
#include "coremz/config/ConfigInt.h"
#include "coremz/config/ConfigReader.h"
#include "coremz/model/ClassRules.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreConfig.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

using namespace mzconfig;

namespace {

// The clusters the last configuration taken entered into the table, and
// that configuration.
std::mutex entered_lock;
std::vector<MzMCluster *> entered_clusters;
// Only compared with other addresses, never followed; null when no configuration has clusters
// entered.
const MzConfig *entered_by = nullptr;

// Replaces the clusters the previous configuration entered with those of
// this one. With leaving, only the configuration that entered them takes
// them out (it goes).
void enter_clusters(const MzConfig *by, const std::vector<MzMCluster *> &now,
                    bool leaving = false) {
    std::lock_guard<std::mutex> hold(entered_lock);
    // If A entered its clusters and B replaced them later, the destruction of A must not take out
    // those of B. A configuration that never read a file stops here too.
    if (leaving && entered_by != by) return;
    entered_by = leaving ? nullptr : by;
    for (MzMCluster *old : entered_clusters) {
        // The old clusters go out before the new ones come in: a reread usually brings the same
        // names, and add_cluster would refuse them as known. The table entry goes before the
        // reference, which may be the last one.
        MzMCluster::remove_cluster(old);
        old->rel_ref("enter_clusters");
    }
    entered_clusters.clear();
    for (MzMCluster *m : now) {
        if (!MzMCluster::add_cluster(m)) {
            dprintfx(D_ALWAYS, "Cluster %s is known already; its cluster stanza is not entered.\n",
                     m->name().data());
            // A refused cluster is not recorded, so the next replacement does not try to remove a
            // cluster that this configuration did not enter.
            continue;
        }
        // This reference keeps the pointer in entered_clusters valid after the contents that
        // supplied it are gone; it is given back when the cluster is replaced or leaves.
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

// Gives back the references this set holds, then takes over those of the other set without
// counting them again.
StanzaSet &StanzaSet::operator=(StanzaSet &&o) noexcept {
    if (this != &o) {
        for (ConfigStanza *s : _items) s->rel_ref("StanzaSet");
        _items = std::move(o._items);
        // The other set must end up empty, or its destructor would release references that now
        // belong to this one.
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

// The lock covers only the copy of the pointer. Whoever holds the result keeps that whole reading
// alive, even after config() has put another in its place.
std::shared_ptr<const MzConfigContents> MzConfig::contents() const {
    std::shared_lock<std::shared_mutex> hold(_mutex);
    return _contents;
}

namespace {

// Connections are authenticated with MUNGE credentials only. A configuration
// that asks for one of the other security mechanisms is refused, so that a
// cluster never runs believing it has a protection it does not have.
std::string unsupported_security_mechanism(const MzConfigContents &c) {
    // Gives the reason for refusing the configuration, or an empty string when it is acceptable. A
    // missing or blank keyword is acceptable.
    auto it = c.keywords.find("security_mechanism");
    if (it == c.keywords.end()) return "";
    std::string v = it->second.value;
    for (char &ch : v) ch = (char)tolower((unsigned char)ch);
    v.erase(0, v.find_first_not_of(" \t"));
    // " Munge " has become "munge" after this line. For a value of blanks only, the line above has
    // emptied v, npos + 1 wraps to 0 and the erase does nothing.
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

// Returns 0 when the new contents are in force and -1 when they were refused, with the reason in
// _last_error. The file is the argument if not empty, else MIROZ_CONFIG if set and not empty, else
// the default path.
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
    // Keeps the argument, not the path chosen from it, so that after a call without a file
    // reInit() looks at MIROZ_CONFIG again.
    _requested_file = file ? file : "";

    auto c = std::make_shared<MzConfigContents>();
    ConfigReader r(*c);
    if (!r.read(path, named)) {
        _last_error = r.error().c_str();
        dprintfx(D_ALWAYS, "Configuration not read: %s\n", _last_error.data());
        return -1;
    }
    // Checked before anything shared is touched: a refusal leaves the contents, the entered
    // clusters and the count as they were.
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
                RefHolder<MzMCluster> mc =
                    RefHolder<MzMCluster>::adopt(old->getMCluster(), "MzConfig::config");
                c->cluster->setMCluster(mc.get());
                c->cluster->multicluster = old->multicluster;
            }
            // The network ids are carried over in either case, with cluster stanzas or without.
            Vector<unsigned long> ids(0, 5);
            old->get_networkid_list_copy(ids);
            c->cluster->set_networkid_list(ids);
        }
        // Published last, so no reader sees the new cluster before it has the run-time values of
        // the old one.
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

// Does the reread while holding the process's configuration lock for writing, if there is one.
// config() and reInit() do not take that lock themselves.
int MzConfig::reconfigure() {
    SemaphoreConfig *lock = SemaphoreConfig::process_lock();
    if (!lock) return reInit();
    MZ_CONFIG_WRITE_HOLD(hold, *lock);
    return reInit();
}

// Compares the stamps taken with the contents against the files as they are now; one difference is
// enough for false. Nothing is reread here.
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

// The name is matched without regard to case. True with an empty value is possible, and value is
// left untouched when the answer is false.
bool MzConfig::lookup(const char *name, string &value) const {
    if (!name) return false;
    auto c = contents();
    auto it = c->keywords.find(lower(name));
    if (it == c->keywords.end()) return false;
    value = it->second.value.c_str();
    return true;
}

// An empty value counts as absent here and in param_string, unlike in lookup.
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
        // The set of reported names belongs to the contents, so a bad value is logged again after
        // the next successful read. The lock is dropped before the logging.
        std::lock_guard<std::mutex> hold(c.reported_lock);
        if (!c.reported.insert(lname).second) return;
    }
    report_config_value(k.file, k.line, name, k.value, why, then);
}

bool blank(const std::string &v) { return v.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

// A value that is unset or rejected gives def, and only a rejected one is logged. def itself is
// not checked against lo and hi.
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
    // strtod sets errno on overflow or underflow but does not clear it, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    double v = strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) end++;
    std::string why;
    // "12 " passes, since end has moved over the blank to the terminator; "12x" stops at the x and
    // is rejected. v != v holds only for NaN, which would slip through both range tests below.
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
    // An entry without a file does not count as configured, although lookup still gives its value.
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

// A null or unknown name falls back to the stanza "default" of the same type; null means that is
// missing too. A stanza found either way carries one reference for the caller to release.
ConfigStanza *MzConfig::find_stanza(const char *name, int type) const {
    ConfigStanza *s = get_stanza(name, type);
    return s ? s : get_stanza("default", type);
}

// Holding the result keeps this reading, and the stanzas it references, alive across later
// rereads, without showing the caller its type.
std::shared_ptr<const void> MzConfig::reading() const { return contents(); }

StanzaSet MzConfig::select_tree(int type) const {
    StanzaSet set;
    auto c = contents();
    auto t = c->stanzas.find(type);
    if (t == c->stanzas.end()) return set;
    for (auto &s : t->second) {
        // One reference for each stanza, released by the destructor of the StanzaSet, so the set
        // stays usable after c is gone.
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

// Creates the object at the first call, with the built-in defaults and no file read. The
// constructor runs under current_lock, so it must not call current() or installed().
MzConfig *MzConfig::current() {
    std::lock_guard<std::mutex> hold(current_lock);
    if (!current_config) current_config = new MzConfig;
    return current_config;
}

// Unlike current(), creates nothing and may return null.
MzConfig *MzConfig::installed() {
    std::lock_guard<std::mutex> hold(current_lock);
    return current_config;
}

// The object replaced is not deleted here. After a null, the next current() makes a new one.
void MzConfig::setCurrent(MzConfig *config) {
    std::lock_guard<std::mutex> hold(current_lock);
    current_config = config;
}

const char *MzConfig::builtin_default(const char *name) {
    if (!name) return nullptr;
    std::string l = lower(name);
    for (const Builtin &b : builtin_defaults())
        if (lower(b.name) == l) return b.value;
    // These two are asked for only when the table has no entry of that name.
    if (l == "host") return builtin_host().c_str();
    if (l == "mail_program") return builtin_mail_program().c_str();
    return nullptr;
}

int config(const char *file, int flags) { return MzConfig::current()->config(file, flags); }

char *param(const char *name) { return MzConfig::current()->param(name); }
