/*
 * Implements reference-counted, named configuration objects and the typed key/value stanzas built
 * on them. Writes and lookups put keys through the same canonical form, so spelling variants meet
 * in one map entry. A lookup tries the stanza's own settings, then a copy of the default stanza's
 * settings taken by inherit(); the typed getters parse the text it finds and fall back to the
 * caller's default. Class stanzas also own references to per-user sub-stanzas, and lookups of
 * those hand out a further reference that the caller must release.
 */
#include "coremz/config/ConfigStanza.h"

#include <climits>
#include <cstring>
#include <strings.h>

#include "coremz/config/ConfigInt.h"
#include "coremz/runtime/debug.h"

namespace {

struct TypeName {
    int type;
    const char *name;
};

const TypeName type_names[] = {
    {STANZA_ADAPTER, "adapter"},
    {STANZA_CLASS, "class"},
    {STANZA_FEATURE, "feature"},
    {STANZA_GROUP, "group"},
    {STANZA_ADAPTER_CHOICE, "adapter_choice"},
    {STANZA_POOL, "pool"},
    {STANZA_USER, "user"},
    {STANZA_MACHINE, "machine"},
    {STANZA_CLUSTER, "cluster"},
    {STANZA_CLASS_USER, "class_user"},
};

std::string lower(const std::string &s) {
    std::string r(s);
    for (char &c : r) c = char(tolower((unsigned char)c));
    return r;
}

}  // namespace

const char *stanza_type_name(int type) {
    for (const TypeName &t : type_names)
        if (t.type == type) return t.name;
    return nullptr;
}

// Returns -1 for "class_user" although the table holds it, because that type is skipped here;
// stanza_type_name() still gives its name for messages.
int stanza_type_from_name(const char *name) {
    if (!name) return -1;
    // Only names of the same length can be equal: most are not compared.
    const size_t length = strlen(name);
    for (const TypeName &t : type_names)
        if (t.type != STANZA_CLASS_USER && strlen(t.name) == length &&
            strcasecmp(t.name, name) == 0)
            return t.type;
    return -1;
}

// ---------------------------------------------------------------- context

ConfigContext::ConfigContext(const char *name) : _name(name ? name : "") {}

ConfigContext::~ConfigContext() {}

void ConfigContext::init_default() {
    MZ_EXCEPT("ConfigContext::init_default called on an object without defaults");
}

// The count starts at 0, so a new object belongs to nobody until its creator calls this.
int ConfigContext::get_ref(const char *label) {
    int n = ++_refs;
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(%s): count of %s incremented to %d\n", label ? label : "",
                 _name.data(), n);
    return n;
}

// The count left is kept in a local because the object may be gone by the return. Only an object
// made with new may be released to zero.
int ConfigContext::rel_ref(const char *label) {
    int n = --_refs;
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(%s): count of %s decremented to %d\n", label ? label : "",
                 _name.data(), n);
    if (n < 0) MZ_EXCEPT("configuration object released more often than referenced");
    if (n == 0) delete this;
    return n;
}

// ---------------------------------------------------------------- stanza

ConfigStanza::ConfigStanza(const char *name, int type, const char *file, int line)
    : ConfigContext(name), _type(type), _file(file ? file : ""), _line(line) {}

// Drops just the reference taken by add_substanza(); a sub-stanza that a caller still holds
// outlives its class.
ConfigStanza::~ConfigStanza() {
    for (auto &s : _subs) s.second->rel_ref("ConfigStanza::~ConfigStanza");
}

// The limits of user, group and per-class user stanzas have a long and a
// short keyword; both name the same setting.
std::string ConfigStanza::canonical_key(int type, const std::string &key) {
    std::string k = lower(key);
    // For a user stanza "Max_Steps_Idle" becomes "maxidle", while a class stanza keeps it as
    // "max_steps_idle".
    if (type == STANZA_USER || type == STANZA_GROUP || type == STANZA_CLASS_USER) {
        if (k == "max_steps_queued") return "maxqueued";
        if (k == "max_steps_idle") return "maxidle";
        if (k == "max_steps_running") return "maxjobs";
    }
    return k;
}

// A null value is stored as an empty string, which still counts as set and hides the inherited
// one.
void ConfigStanza::set(const char *key, const char *value) {
    if (!key) return;
    _values[canonical_key(_type, key)] = value ? value : "";
}

void ConfigStanza::inherit(const ConfigStanza &from) {
    _inherited = from._values;
    // insert() leaves existing keys alone, so the source's own settings win over those it
    // inherited. The result is a snapshot: later changes to the source need another inherit().
    for (auto &kv : from._inherited) _inherited.insert(kv);
}

const char *ConfigStanza::value(const char *key) const {
    if (!key) return nullptr;
    std::string k = canonical_key(_type, key);
    auto it = _values.find(k);
    if (it != _values.end()) return it->second.c_str();
    it = _inherited.find(k);
    if (it != _inherited.end()) return it->second.c_str();
    return nullptr;
}

bool ConfigStanza::has_own(const char *key) const {
    return key && _values.count(canonical_key(_type, key)) != 0;
}

// The default is returned as given, without a check against lo and hi. Only a BAD result is
// reported; other results that are not OK give the default silently.
int64_t ConfigStanza::checked_int(const char *key, int64_t def, int64_t lo, int64_t hi) const {
    const char *text = value(key);
    long long v = def;
    std::string why;
    ConfigIntResult r = parse_config_int(text, lo, hi, v, why);
    if (r == CONFIG_INT_OK) return v;
    if (r == CONFIG_INT_BAD) report_once(key, text, why, config_default_used(def));
    return def;
}

int ConfigStanza::get_int(const char *key, int def) const {
    return int(checked_int(key, def, INT32_MIN, INT32_MAX));
}

int64_t ConfigStanza::get_int64(const char *key, int64_t def) const {
    return checked_int(key, def, INT64_MIN, INT64_MAX);
}

void ConfigStanza::report_once(const char *key, const char *text, const std::string &why,
                               const std::string &then) const {
    std::string k = canonical_key(_type, key);
    {
        std::lock_guard<std::mutex> hold(_reported_lock);
        // Inserting and testing in one step under the lock lets a single thread report a key. The
        // lock is released before the message is built and logged. Both spellings of a limit share
        // one report.
        if (!_reported.insert(k).second) return;
    }
    const char *type = stanza_type_name(_type);
    std::string what = k + " of " + (type ? type : "") + " stanza " + name().data();
    report_config_value(_file, _line, what.c_str(), text, why, then);
}

bool ConfigStanza::get_bool(const char *key, bool def) const {
    const char *v = value(key);
    // An empty value counts as unset and is not reported.
    if (!v || !*v) return def;
    for (const char *t : {"true", "yes", "on", "1"})
        if (strcasecmp(v, t) == 0) return true;
    for (const char *f : {"false", "no", "off", "0"})
        if (strcasecmp(v, f) == 0) return false;
    report_once(key, v, "is none of true, yes, on, 1, false, no, off, 0",
                def ? "the default true is used" : "the default false is used");
    return def;
}

string ConfigStanza::get_string(const char *key, const char *def) const {
    const char *v = value(key);
    return string(v ? v : (def ? def : ""));
}

void ConfigStanza::add_substanza(const char *name, ConfigStanza *sub) {
    if (name == nullptr || sub == nullptr) return;
    // The new reference comes before the old one is released. If the same sub-stanza is added
    // again while the map holds its only reference, the count goes 1, 2, 1 instead of reaching 0
    // and deleting it.
    sub->get_ref("ConfigStanza::add_substanza");
    auto it = _subs.find(name);
    if (it != _subs.end()) {
        it->second->rel_ref("ConfigStanza::add_substanza");
        it->second = sub;
    } else {
        _subs[name] = sub;
    }
}

std::vector<string> ConfigStanza::substanza_names() const {
    std::vector<string> names;
    for (const auto &s : _subs) names.push_back(string(s.first.c_str()));
    return names;
}

ConfigStanza *ConfigStanza::get_substanza(const char *name) {
    if (!name) return nullptr;
    auto it = _subs.find(name);
    if (it == _subs.end()) return nullptr;
    it->second->get_ref("ConfigStanza::get_substanza");
    return it->second;
}

// Names are matched with case, unlike keys. The result is null if the class has neither the name
// nor a "default" entry.
ConfigStanza *ConfigStanza::find_substanza(const char *name, int type) {
    if (_type != STANZA_CLASS || type != STANZA_CLASS_USER) return nullptr;
    ConfigStanza *s = get_substanza(name);
    return s ? s : get_substanza("default");
}

// Walks the map from its start, so i is a position in key order: with "maxidle" and "maxjobs" set,
// 1 gives "maxjobs". An index out of range gives an empty string.
string ConfigStanza::own_key(int i) const {
    if (i < 0 || i >= int(_values.size())) return string();
    auto it = _values.begin();
    std::advance(it, i);
    return string(it->first.c_str());
}
