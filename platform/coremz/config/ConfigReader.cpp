/*
 * Reads the global keyword file and the administration file it names, and builds the local cluster
 * and the multicluster records from them. The keywords start from the built-in values, are
 * overlaid by the file and only then expanded; the administration file comes next, because its
 * location and its values may refer to keywords. Stanzas then take their defaults before the
 * cluster objects are built from them. Everything made goes into the contents _c, which own it
 * even when a step fails. A failing step leaves its message in _error and returns false, which
 * ends the whole read.
 */
#include "coremz/config/ConfigReader.h"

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

using namespace mzconfig;

namespace {

// Calls take with each word of text, the words parted by any of seps.
template <class Take>
void for_each_word(const std::string &text, const char *seps, Take take) {
    // Runs of separators count as one and those at either end are skipped, so take never sees an
    // empty word: " a,,b" parted by blanks and commas gives "a" and "b".
    size_t p = 0;
    while (p < text.size()) {
        size_t b = text.find_first_not_of(seps, p);
        if (b == std::string::npos) break;
        size_t e = text.find_first_of(seps, b);
        if (e == std::string::npos) e = text.size();
        take(text.substr(b, e - b));
        p = e;
    }
}

// The blank-, tab- or comma-separated words of text.
void words_into(const std::string &text, Vector<string> &out) {
    for_each_word(text, " \t,", [&out](const std::string &w) { out.insert(string(w.c_str())); });
}

// A null text, as a stanza gives for a key that is not set, yields no words.
void words_into(const char *text, Vector<string> &out) {
    words_into(std::string(text ? text : ""), out);
}

}  // namespace

// The result is false without exception, so that a caller can record the message and give up in
// one return statement. An empty file name stands for a value that came from the program.
bool ConfigReader::fail(const std::string &file, int line, const std::string &what) {
    char buf[64];
    snprintf(buf, sizeof buf, ", line %d: ", line);
    _error = (file.empty() ? std::string("(built-in)") : file) + buf + what;
    return false;
}

// named says that the path was asked for explicitly: a missing file is then an error, while
// otherwise the built-in values alone make a working configuration.
bool ConfigReader::read(const std::string &path, bool named) {
    for (const Builtin &b : builtin_defaults()) {
        // Only raw is set; file stays empty, which is how later steps tell a built-in value from
        // one set by a file.
        Keyword &k = _c.keywords[lower(b.name)];
        k.raw = b.value;
    }
    // These two come from the machine and not from the table. HOST must be in place before the
    // expansion, because the built-in CENTRAL_MANAGERS refers to it.
    _c.keywords["host"].raw = builtin_host();
    _c.keywords["mail_program"].raw = builtin_mail_program();

    _c.config_file = path;
    // The stamp is taken before the file is read, so a change made during the read still differs
    // from it later. A missing file is stamped too, and its creation can then be noticed.
    if (!path.empty()) _c.stamps.push_back(stamp_of(path));
    if (!path.empty() && _c.stamps.back().exists) {
        if (!read_global(path)) return false;
    } else if (named) {
        return fail(path, 0,
                    std::string("cannot read the configuration file: ") + strerror(ENOENT));
    }

    // Expansion waits until the whole file is in, so a value may refer to a keyword set further
    // down and sees the last setting of it. The loop may run while expand_keyword works on the
    // same map, since references are looked up with find and add no entries.
    for (auto &k : _c.keywords) {
        std::vector<std::string> stack;
        if (!expand_keyword(k.first, stack)) return false;
    }
    report_fallbacks(path);

    auto admin = _c.keywords.find("admin_file");
    if (admin != _c.keywords.end() && !admin->second.value.empty()) {
        std::string a = admin->second.value;
        // A relative name is taken from the directory of the global file: "admin" named in
        // /etc/miroz/Miroz_config becomes /etc/miroz/admin. If the path has no slash, the name
        // stays relative to the working directory.
        if (a[0] != '/') {
            size_t slash = path.rfind('/');
            if (slash != std::string::npos) a = path.substr(0, slash + 1) + a;
        }
        _c.admin_file = a;
        _c.stamps.push_back(stamp_of(a));
        if (!read_admin(a)) return false;
    }
    // This has to come before build_cluster, which reads the class rules and the cluster keys
    // through the values taken from the "default" stanzas.
    finish_stanzas();
    return build_cluster();
}

// Says where the file leaves the built-in values in force without naming
// them: a file that sets no keyword, an empty daemon port (the built-in one
// is used), and a port of 0 (the daemon takes its port from the services
// database, else the built-in one, and whoever connects to it does too).
void ConfigReader::report_fallbacks(const std::string &path) {
    // The first stamp is that of the global file, and there is one only when path is not empty, so
    // the order of the two tests matters.
    if (path.empty() || !_c.stamps.front().exists) return;
    bool any = false;
    for (const auto &k : _c.keywords) any = any || k.second.file == path;
    if (!any)
        dprintfx(D_ALWAYS,
                 "%s: the configuration file sets no keyword; the built-in defaults are "
                 "used.\n",
                 path.c_str());
    for (const Builtin &b : builtin_defaults()) {
        std::string name = b.name;
        // The size test comes first because size() - 5 would wrap round for a shorter name.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, "_PORT") != 0) continue;
        const Keyword &k = _c.keywords[lower(name)];
        if (k.file.empty()) continue;
        long long v = -1;
        std::string why;
        ConfigIntResult r = parse_config_int(k.value.c_str(), 0, 65535, v, why);
        // What remains after these two tests is an empty value or a plain 0, the cases in which
        // another port silently takes over.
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

// Parses one keyword per line and stops at the first line that is malformed. An unknown keyword is
// only logged and is stored like the others, so that $(NAME) can refer to it.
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
        // Only a line that begins with '#' is a comment; a '#' further along belongs to the value.
        if (t.empty() || t[0] == '#') continue;
        // The first '=' parts keyword and value, so an expression such as "MACHPRIO = (a == b)"
        // keeps its own equal signs.
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail(path, line, "expected \"KEYWORD = value\": " + t);
        std::string key = trim(t.substr(0, eq));
        if (!is_identifier(key)) return fail(path, line, "not a keyword: \"" + key + "\"");
        std::string lname = lower(key);
        if (!is_known_keyword(lname))
            dprintfx(D_ALWAYS, "%s, line %d: unknown keyword \"%s\".\n", path.c_str(), line,
                     key.c_str());
        // The entry of a built-in or repeated keyword is reused, so the last setting wins, and
        // file and line point at that setting.
        Keyword &k = _c.keywords[lname];
        k.raw = trim(t.substr(eq + 1));
        k.file = path;
        k.line = line;
    }
    return true;
}

bool ConfigReader::expand_keyword(const std::string &lname, std::vector<std::string> &stack) {
    // The reference stays good through the nested expansions below, because entries of a std::map
    // do not move. Each keyword is worked out once; the expanded flag answers later references.
    Keyword &k = _c.keywords[lname];
    if (k.expanded) return true;
    stack.push_back(lname);
    std::string out;
    // The name is left on the stack on failure, which does no harm because the callers give up as
    // well.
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
    // For "$(MIROZ_BASE)/spool" the reference starts at 0 and closes at 12, the ten characters
    // between are the name, and scanning goes on at 13; the result is "/var/lib/miroz/spool" with
    // the built-in base. The inserted value is already expanded and is not scanned again.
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
        // With A = $(B) and B = $(A), expanding A puts "a" and then "b" on the stack, and the
        // reference back to "a" is caught here. Without this test the recursion would only end at
        // the depth limit, with a less useful message.
        for (const std::string &s : stack)
            if (s == lname) return fail(file, line, "reference loop through \"" + name + "\"");
        // The recursion uses the program's own stack, so a long chain of distinct keywords is cut
        // off here.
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
        // Tested after each reference, because keywords that each name the one before twice double
        // the length at every level: twenty such levels turn one character into a million.
        if (out.size() > max_expanded_length)
            return fail(file, line, "value too long after expansion");
        pos = close + 1;
    }
    return true;
}

ConfigStanza *ConfigReader::add_stanza(const std::string &name, int type, const std::string &file,
                                       int line) {
    // Stanzas are kept by type and then by name, so a class and a user may share a name. Asking
    // for a type that has none yet creates its empty map, whose address then stays fixed for
    // _last_stanzas.
    auto &byname = _c.stanzas[type];
    // Files name their stanzas mostly in order: a name that falls right
    // after the one added last goes there without a search.
    auto at = byname.end();
    bool placed = false;
    // _last_added is an iterator of the map in _last_stanzas, so it may be used only when that is
    // the map at hand. After "m03" at the end of the map, "m04" goes straight behind it; a second
    // "m03" fails the comparison and takes the search below.
    if (_last_stanzas == &byname) {
        auto next = std::next(_last_added);
        placed = _last_added->first < name && (next == byname.end() || name < next->first);
        if (placed) at = next;
    }
    if (!placed) {
        at = byname.lower_bound(name);
        // A stanza written twice is one stanza: later keys add to or replace the earlier ones, and
        // it keeps the file and line of its first appearance.
        if (at != byname.end() && at->first == name) return at->second;
    }
    ConfigStanza *s = new ConfigStanza(name.c_str(), type, file.c_str(), line);
    s->get_ref("ConfigReader::add_stanza");  // the contents', given back as they go
    _last_added = byname.emplace_hint(at, name, s);
    _last_stanzas = &byname;
    return s;
}

// Splits the text and hands each line to admin_line, which carries its state from line to line in
// _current and the _pending members. These are reset first so that nothing is left over from an
// earlier read.
bool ConfigReader::read_admin(const std::string &path) {
    std::string body, why;
    if (!read_regular_file(path, body, why))
        return fail(path, 0, "cannot read the administration file: " + why);
    int line = 0;
    _current = nullptr;
    _pending_type = false;
    // Line by line, as getline splits them: a last line without its end
    // counts, nothing after the last end does.
    const std::string_view all(body);
    size_t at = 0;
    while (at < all.size()) {
        // For "a\nb" the lines end at 1 and 3 and the loop stops with at = 4; for "a\n" it stops
        // with at = 2, without counting an empty line after the last end.
        size_t end = all.find('\n', at);
        if (end == std::string_view::npos) end = all.size();
        line++;
        if (!admin_line(path, line, all.substr(at, end - at))) return false;
        at = end + 1;
    }
    // A label at the very end has no following line that could expose its missing type.
    if (_pending_type)
        return fail(path, _pending_line, "stanza \"" + _pending_label + "\" has no type");
    return true;
}

// A line is a label, the "type" line that completes a label standing alone, or a key of the stanza
// in _current. A label that completes a stanza switches _current, and later keys go there until
// the next label.
bool ConfigReader::admin_line(const std::string &file, int line, std::string_view text) {
    const std::string_view t = trim_view(text);
    if (t.empty() || t[0] == '#') return true;
    size_t eq = t.find('=');
    size_t colon = t.find(':');
    // The colon makes a label only when it comes before any '=', so "key = net:host" is still a
    // key line.
    if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq)) {
        // Label line: "name: type = kind" or "name:".
        if (_pending_type)
            return fail(file, _pending_line, "stanza \"" + _pending_label + "\" has no type");
        const std::string_view label = trim_view(t.substr(0, colon));
        if (!is_label(label))
            return fail(file, line, "bad stanza label \"" + std::string(label) + "\"");
        const std::string_view rest = trim_view(t.substr(colon + 1));
        if (rest.empty()) {
            // The stanza cannot be made yet, because its map depends on the type. The label's own
            // line is kept so that later messages and the stanza point at it.
            _pending_type = true;
            _pending_label = label;
            _pending_line = line;
            _current = nullptr;
            return true;
        }
        size_t req = rest.find('=');
        if (req == std::string_view::npos || !equals_lower(trim_view(rest.substr(0, req)), "type"))
            return fail(file, line, "expected \"" + std::string(label) + ": type = kind\"");
        const std::string kind(trim_view(rest.substr(req + 1)));
        // The type word is taken as written; $(NAME) is not expanded in it.
        int type = stanza_type_from_name(kind.c_str());
        if (type < 0) return fail(file, line, "unknown stanza type \"" + kind + "\"");
        const std::string name(label);
        if (!class_label(name, type, file, line)) return false;
        _current = add_stanza(name, type, file, line);
        return true;
    }
    if (eq == std::string_view::npos)
        return fail(file, line, "expected \"key = value\": " + std::string(t));
    const std::string key(trim_view(t.substr(0, eq)));
    const std::string raw(trim_view(t.substr(eq + 1)));
    if (!is_identifier(key)) return fail(file, line, "not a keyword: \"" + key + "\"");
    // The first key after a bare label must be "type". It creates the stanza and is not stored as
    // one of its keys.
    if (_pending_type) {
        if (!equals_lower(key, "type"))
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
    // The type decides which map holds the stanza, so it cannot change once the stanza exists.
    if (equals_lower(key, "type"))
        return fail(file, line,
                    "stanza \"" + std::string(_current->getMyName()) + "\" has a second type");
    std::string value;
    // The stack starts empty because the value belongs to no keyword. The global keywords are all
    // expanded by now, so a reference here just picks up a finished value.
    std::vector<std::string> stack;
    if (!expand(raw, file, line, stack, value)) return false;
    const std::string lkey = lower(key);
    // Handled apart from ordinary keys, since it fills a sub-stanza and would otherwise be
    // overwritten by the next user_stanza line of the same class.
    if (lkey == "user_stanza") {
        if (_current->type() != STANZA_CLASS)
            return fail(file, line, "\"user_stanza\" outside a class stanza");
        return user_stanza(file, line, _current, value);
    }
    if (_current->type() == STANZA_CLASS && !class_rule(file, line, lkey, value)) return false;
    _current->set(key.c_str(), value.c_str());
    return true;
}

// "allclasses" stands for every class in the class rules, so no class
// may have that name.
bool ConfigReader::class_label(const std::string &label, int type, const std::string &file,
                               int line) {
    // The comparison ignores case, so "AllClasses" is refused too.
    if (type == STANZA_CLASS && strcasecmp(label.c_str(), ALLCLASSES_NAME) == 0)
        return fail(file, line,
                    "\"" + label + "\" is reserved for every class and cannot name a class");
    return true;
}

// The class rules are checked where they are written, so that a fault
// names its line; the cluster parses them again when it is built.
bool ConfigReader::class_rule(const std::string &file, int line, const std::string &key,
                              const std::string &value) {
    // key arrives in lower case from admin_line, so plain comparisons are enough. The parsed rules
    // are dropped at the end of each branch; only the verdict and the reason are used, and other
    // keys pass unchecked.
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
    // "bob maxjobs = 3 maxidle =2" becomes "bob maxjobs=3 maxidle=2", and the split below then
    // gives "bob" and two pairs. Blanks are dropped on both sides of '=': those before it are
    // taken back from packed, those after it are skipped in text.
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '=') {
            while (!packed.empty() && (packed.back() == ' ' || packed.back() == '\t'))
                packed.pop_back();
            packed += '=';
            while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) i++;
        } else {
            // Tabs turn into blanks so that the split needs only one separator.
            packed += (c == '\t') ? ' ' : c;
        }
    }
    std::vector<std::string> words;
    for_each_word(packed, " ", [&words](const std::string &w) { words.push_back(w); });
    // A first word with '=' means that the user name was left out.
    if (words.empty() || words[0].find('=') != std::string::npos || !is_label(words[0]))
        return fail(file, line, "\"user_stanza\" needs a user name first");
    ConfigStanza *sub;
    // A second line for the same user adds to the sub-stanza that is already there.
    auto it = cls->_subs.find(words[0]);
    if (it != cls->_subs.end()) {
        sub = it->second;
    } else {
        sub = new ConfigStanza(words[0].c_str(), STANZA_CLASS_USER, file.c_str(), line);
        sub->get_ref("ConfigReader::user_stanza");  // the class stanza's, given back as it goes
        cls->_subs[words[0]] = sub;
    }
    for (size_t i = 1; i < words.size(); i++) {
        size_t eq = words[i].find('=');
        // Both sides of '=' must be there, so "maxjobs=" and "=3" are refused. Only the first '='
        // parts the pair: "a=b=c" sets a to "b=c".
        if (eq == std::string::npos || eq == 0 || eq + 1 == words[i].size() ||
            !is_identifier(words[i].substr(0, eq)))
            return fail(file, line,
                        "expected \"key = value\" in user_stanza, found \"" + words[i] + "\"");
        sub->set(words[i].substr(0, eq).c_str(), words[i].substr(eq + 1).c_str());
    }
    return true;
}

namespace {

// Gives several keys the same value through setter, which decides whether a key is written at all.
void set_limits(ConfigStanza &s, std::initializer_list<const char *> keys, const char *value,
                void (*setter)(ConfigStanza &, const char *, const char *)) {
    for (const char *k : keys) setter(s, k, value);
}

}  // namespace

// Built-in stanzas, the "default" fallbacks and the local machine.
ConfigStanza *ConfigReader::default_sub(ConfigStanza *cls) {
    auto d = cls->_subs.find("default");
    if (d != cls->_subs.end()) return d->second;
    ConfigStanza *sub = new ConfigStanza("default", STANZA_CLASS_USER, "", 0);
    sub->get_ref("ConfigReader::finish_stanzas");  // the class stanza's, given back as it goes
    cls->_subs["default"] = sub;
    return sub;
}

// Fills in what the files left out, from the general to the particular: built-in values into each
// "default" stanza, those into the named stanzas of the type, and then the same for the per-user
// sub-stanzas. Each level has to be complete before the next takes from it.
void ConfigReader::finish_stanzas() {
    auto setter = [](ConfigStanza &s, const char *k, const char *v) {
        // A built-in value is put among the inherited ones, and only for a key that the stanza
        // does not set itself, so what a file says stands. The canonical key makes the different
        // spellings of one key meet in one entry.
        if (!s.has_own(k)) s._inherited[ConfigStanza::canonical_key(s.type(), k)] = v;
    };
    const auto limits = {"maxqueued", "maxidle", "maxjobs", "max_total_tasks"};
    const auto reservation_limits = {"max_reservations", "max_reservation_duration",
                                     "max_reservation_expiration"};

    for (int type : {STANZA_USER, STANZA_GROUP, STANZA_CLASS}) {
        // If the administration file has a "default" stanza of this type, that very stanza comes
        // back and is completed; otherwise one is made.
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
    // A "default" stanza describes no machine, so a file with nothing else still needs one. The
    // local host then becomes the only machine, with the values of that "default".
    if (_c.stanzas[STANZA_MACHINE].empty() ||
        (_c.stanzas[STANZA_MACHINE].size() == 1 && _c.stanzas[STANZA_MACHINE].count("default"))) {
        add_stanza(builtin_host(), STANZA_MACHINE, "", 0);
    }

    // Every stanza takes what it does not set from its type's "default".
    for (auto &t : _c.stanzas) {
        // A type without a "default" stanza, which the loop above does not make for every type, is
        // left as the files gave it.
        auto def = t.second.find("default");
        if (def == t.second.end()) continue;
        for (auto &s : t.second)
            if (s.second != def->second) s.second->inherit(*def->second);
    }

    // Per-user sub-stanzas: the class "default" always has a "default" one;
    // another class without its own takes that one, and every sub-stanza
    // takes what it does not set from its class's "default".
    ConfigStanza *class_default = _c.stanzas[STANZA_CLASS]["default"];
    // base_sub is the root for the users of all classes. It must have its limits before any other
    // sub-stanza takes values from it.
    ConfigStanza *base_sub = default_sub(class_default);
    set_limits(*base_sub, limits, "-1", setter);
    for (auto &s : class_default->_subs)
        if (s.second != base_sub) s.second->inherit(*base_sub);

    for (auto &c : _c.stanzas[STANZA_CLASS]) {
        ConfigStanza *cls = c.second;
        if (cls == class_default) continue;
        // A user "bob" in class "big" takes what he does not set from the "default" user of "big",
        // which has just taken its own gaps from base_sub. A limit set for the "default" user of
        // "big" therefore goes before the general one.
        ConfigStanza *sub_default = default_sub(cls);
        sub_default->inherit(*base_sub);
        for (auto &s : cls->_subs)
            if (s.second != sub_default) s.second->inherit(*sub_default);
    }
}

namespace {

// A number keyword: def when unset; false when set to something else.
bool number_keyword(const MzConfigContents &c, const char *lname, int def, int &out,
                    std::string &why) {
    // The default is set first, so a missing, empty or refused keyword leaves out at def. The
    // lower bound of 0 and the upper one of INT_MAX make the later cast to int exact. A value of
    // "-5" gives the reason: "-5" is below the least value 0.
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

// Looks a keyword up without adding it, as operator[] would. The pointer leads into the contents
// and is good as long as the entry is there.
const Keyword *keyword_of(const MzConfigContents &c, const char *lname) {
    auto it = c.keywords.find(lname);
    return it == c.keywords.end() ? nullptr : &it->second;
}

}  // namespace

// The local cluster: the settings the daemons read from the global
// keywords, and the class rules from the class stanzas.
bool ConfigReader::build_cluster() {
    // The cluster is handed to the contents before anything below can fail, so an early return
    // leaves it to their destructor.
    MzCluster *cl = new MzCluster();
    cl->get_ref("MzConfigContents");  // the contents', given back as they go
    _c.cluster = cl;

    // A keyword that is not there gives an empty file name, which fail prints as "(built-in)".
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
        // A number is kept as it is, even outside 1 to 3; only the name further down falls back.
        // With 7 the type stays 7 and the name is MZ_DEFAULT.
        if (v.isint()) {
            cl->scheduler_type = v.toint();
        } else if (!v.empty()) {
            int type = -1;
            // The place in the table is the type's number, so the order of the names must not
            // change: "gang" matches the last entry and gives 3.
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
    // Numbers are taken without a range check. FULL needs no branch of its own, because the 1 set
    // above already stands for it; the last test only keeps it from being logged as unknown.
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
    if (const Keyword *k = keyword_of(_c, "default_physnet"))
        cl->default_physnet = trim(k->value).c_str();
    if (const Keyword *k = keyword_of(_c, "sysprio")) cl->sysprio = trim(k->value).c_str();

    if (const Keyword *k = keyword_of(_c, "miroz_admin")) words_into(k->value, cl->admin_list);

    // Each row ties a keyword to the cluster field it fills, so another number keyword needs only
    // another row. lname is for the lookup, name for the message.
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
        // A bad number ends the read here, whereas a bad SCHEDULER_TYPE or PREEMPTION_SUPPORT
        // above is logged and replaced.
        if (!number_keyword(_c, n.lname, n.def, *n.field, why)) {
            auto w = where(n.lname);
            return fail(w.first, w.second, std::string(n.name) + ": " + why);
        }
    }

    // The limits for every class.
    if (const Keyword *k = keyword_of(_c, "start_class")) {
        // The global rule is filed under the reserved name for every class. It cannot clash with
        // the rules of a class stanza, because class_label refuses that name. A keyword without
        // any rule in it stores nothing.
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
        // The text may come from the "default" class stanza, so a failure here names the line of
        // the class stanza and not that of the rule.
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

// The scale-across time-out and the clusters of the cluster stanzas.
bool ConfigReader::build_mclusters(MzCluster *cl) {
    // The default goes in first, so an empty or refused value needs no assignment. A value of 0 is
    // logged as below the least value 1, and the read goes on.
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
    // An absent keyword gives an empty text and not null, so the result can go to atoi and
    // words_into as it is.
    auto global = [this](const char *lname) -> const char * {
        const Keyword *k = keyword_of(_c, lname);
        return k ? k->value.c_str() : "";
    };
    // The global ports are the fallback for cluster stanzas that set none: with SCHEDD_PORT at
    // 9605, a stanza without inbound_schedd_port gets 9605.
    int schedd_port = atoi(global("schedd_port"));
    int negotiator_port = atoi(global("negotiator_port"));
    auto it = _c.stanzas.find(STANZA_CLUSTER);
    // Without cluster stanzas there is nothing more to build, and the cluster keeps no
    // multicluster record.
    if (it == _c.stanzas.end()) return true;
    for (auto &e : it->second) {
        ConfigStanza *st = e.second;
        // The "default" stanza names no cluster; its values have already reached the others in
        // finish_stanzas.
        if (st->is_default()) continue;
        MzMCluster *mc = new MzMCluster(string(e.first.c_str()));
        // The reference is taken and the record entered in the contents at once, so that the
        // failure further down cannot leak it.
        mc->get_ref("MzConfigContents");  // the contents', given back as they go
        _c.mclusters.push_back(mc);
        mc->local = st->get_bool("local", false) ? 1 : 0;
        mc->inbound_port = st->get_int("inbound_schedd_port", schedd_port);
        words_into(st->value("inbound_hosts"), mc->inbound_hosts);
        words_into(st->value("outbound_hosts"), mc->outbound_hosts);
        words_into(st->value("include_users"), mc->include_users);
        words_into(st->value("exclude_users"), mc->exclude_users);
        words_into(st->value("include_groups"), mc->include_groups);
        words_into(st->value("exclude_groups"), mc->exclude_groups);
        words_into(st->value("include_classes"), mc->include_classes);
        words_into(st->value("exclude_classes"), mc->exclude_classes);
        const char *cms = st->value("central_managers");
        // Null means that neither the stanza nor its "default" names central managers. Only the
        // local cluster may then use the global CENTRAL_MANAGERS; for another cluster these would
        // be the wrong hosts, so its list stays empty.
        words_into(cms ? cms : (mc->local ? global("central_managers") : ""), mc->cm_hosts);
        mc->cm_port = st->get_int("negotiator_port", negotiator_port);
        read_cluster_link_settings(*st, *mc);
        if (st->get_bool("main_scale_across_cluster", false))
            mc->setFlags(MzMCluster::SCALE_ACROSS_MAIN, true);
        if (st->get_bool("allow_scale_across_jobs", false))
            mc->setFlags(MzMCluster::SCALE_ACROSS_LOCAL, true);
        // Up and contact known (bits 4 and 8) start clear: each daemon
        // learns them from the peer itself (ClusterLinkContact.h).
        if (mc->local) {
            // Only one cluster can be the local one. Stanzas come in the order of their names, so
            // the message names the earlier of the two first, and the line given is that of the
            // later.
            if (_c.local_mcluster)
                return fail(st->file(), st->line(),
                            "cluster stanzas " + std::string(_c.local_mcluster->name().data()) +
                                " and " + e.first + " both say local = true");
            _c.local_mcluster = mc;
        }
    }
    // When no stanza says local, the clusters stay in the contents, but the cluster record is not
    // marked as part of a multicluster.
    if (!_c.local_mcluster) return true;
    // The cluster refers to the same record that mclusters holds, so settings made on it in the
    // loop above are seen through both.
    cl->setMCluster(_c.local_mcluster);
    cl->multicluster = 1;
    // The cluster record goes by the name of its local cluster stanza.
    cl->name = _c.local_mcluster->name();
    return true;
}
