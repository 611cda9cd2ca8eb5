// Stanzas of the administration file. A stanza is a named, typed set of
// "key = value" settings ("alice: type = user"). Keys are compared without
// case. A key the stanza does not set comes from the stanza "default" of the
// same type, so a lookup always falls back to "default".
//
// Stanzas are reference counted: the configuration holds one reference and
// every lookup hands out another, released with rel_ref(label). A stanza
// therefore stays valid for its holder even when a reconfiguration replaces
// the configuration it came from.
#ifndef COREMZ_CONFIGSTANZA_H
#define COREMZ_CONFIGSTANZA_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "coremz/runtime/string.h"

// Stanza types. The numbers are fixed; machine and cluster stanzas have no
// fixed number elsewhere and take 10 and 11.
enum MzStanzaType {
    STANZA_ADAPTER = 1,
    STANZA_CLASS = 2,
    STANZA_FEATURE = 4,
    STANZA_GROUP = 5,
    STANZA_ADAPTER_CHOICE = 7,
    STANZA_POOL = 8,
    STANZA_USER = 9,
    STANZA_MACHINE = 10,
    STANZA_CLUSTER = 11,
    STANZA_CLASS_USER = 143,  // per-user limits inside a class stanza
};

// Keyword of a type as written after "type =" ("machine", "class", ...);
// null for a number that is no stanza type.
const char *stanza_type_name(int type);
// Type for a keyword (case ignored); -1 when unknown. Only the types that
// the administration file can name ("user_stanza" entries make type 143).
int stanza_type_from_name(const char *name);

// Base of the configuration's named objects: a name, a key to index it by and
// a reference count.
class ConfigContext {
  public:
    explicit ConfigContext(const char *name);
    virtual ~ConfigContext();
    ConfigContext(const ConfigContext &) = delete;
    ConfigContext &operator=(const ConfigContext &) = delete;

    const string &name() const { return _name; }
    const char *getMyName() const { return _name.data(); }
    virtual const char *key() const { return _name.data(); }

    // Fills the object with its defaults. The base has none to give: calling
    // it on an object that does not override it is an internal fault.
    virtual void init_default();

    // Reference counting; label names the holder for the trace. rel_ref
    // deletes the object with its last reference and gives the count left.
    int get_ref(const char *label);
    int rel_ref(const char *label);
    int ref_count() const { return _refs.load(); }

  private:
    string _name;
    std::atomic<int> _refs{0};
};

class ConfigStanza : public ConfigContext {
  public:
    ConfigStanza(const char *name, int type, const char *file, int line);
    ~ConfigStanza() override;

    int type() const { return _type; }
    bool is_default() const { return name() == "default"; }
    // Where the stanza was defined; "" and 0 for a built-in stanza.
    const char *file() const { return _file.c_str(); }
    int line() const { return _line; }

    // The stanza's value for key, else the "default" stanza's, else null.
    // The text stays valid as long as the caller holds its reference.
    const char *value(const char *key) const;
    // True when this stanza itself sets key.
    bool has_own(const char *key) const;
    // Typed reads of value(key); def when unset. A value that is not a
    // whole number is reported (with the stanza's file and line, once per
    // key) and def is used. Limits use negative for "no limit".
    int get_int(const char *key, int def) const;
    int64_t get_int64(const char *key, int64_t def) const;
    // "true"/"yes"/"on"/"1" and "false"/"no"/"off"/"0", case ignored;
    // anything else is reported as get_int does.
    bool get_bool(const char *key, bool def) const;
    string get_string(const char *key, const char *def = "") const;

    // Per-user sub-stanza of a class stanza (type 143): the one for name,
    // else the class's "default" sub-stanza. Every class stanza has a
    // "default" sub-stanza. Referenced; release with rel_ref. Null for other
    // stanza types.
    ConfigStanza *find_substanza(const char *name, int type = STANZA_CLASS_USER);
    // The sub-stanza for exactly name, referenced, or null.
    ConfigStanza *get_substanza(const char *name);
    int substanza_count() const { return int(_subs.size()); }
    // The names of the sub-stanzas, in name order.
    std::vector<string> substanza_names() const;

    // Sets key for this stanza (files are read through the configuration;
    // this is for stanzas a program builds itself).
    void set(const char *key, const char *value);
    // Adds sub as the per-user sub-stanza for name, replacing one there
    // (takes its own reference; for stanzas a program builds itself).
    void add_substanza(const char *name, ConfigStanza *sub);

    // Keys the stanza sets itself, in order (lower case).
    int own_key_count() const { return int(_values.size()); }
    string own_key(int i) const;

  private:
    friend class MzConfig;
    friend class ConfigReader;

    void inherit(const ConfigStanza &from);
    static std::string canonical_key(int type, const std::string &key);
    int64_t checked_int(const char *key, int64_t def, int64_t lo, int64_t hi) const;
    // Logs an unusable value of key, once per key.
    void report_once(const char *key, const char *text, const std::string &why,
                     const std::string &then) const;

    int _type;
    std::string _file;
    int _line;
    std::map<std::string, std::string> _values;     // own settings
    std::map<std::string, std::string> _inherited;  // from "default"
    std::map<std::string, ConfigStanza *> _subs;    // class user sub-stanzas
    // Keys whose unusable value has been reported.
    mutable std::mutex _reported_lock;
    mutable std::set<std::string> _reported;
};

#endif
