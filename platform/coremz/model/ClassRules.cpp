/*
 * Turns the text of a start_class or preempt_class setting into a rule object. Both parsers first
 * have split_entries cut the text into entries and words, then check each entry in turn and append
 * it to the parallel vectors of the rule. The first bad entry ends the parse with a reason that
 * gives its number, counted from 1, and mostly its words too.
 */
#include "coremz/model/ClassRules.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <vector>

const char *const ALLCLASSES_NAME = "allclasses";

namespace {

// The rule's entries: the text split at ",", each entry split into words.
// False when an entry is empty (",," or a "," at either end).
bool split_entries(const char *text, std::vector<std::vector<std::string>> &entries, string &why) {
    // A null text counts as empty. Blank text returns here with no entries; further down it would
    // be refused as an empty entry 1.
    std::string t = text ? text : "";
    if (t.find_first_not_of(" \t") == std::string::npos) return true;
    size_t start = 0;
    int n = 0;
    while (true) {
        size_t comma = t.find(',', start);
        std::string part =
            t.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        n++;
        std::vector<std::string> words;
        size_t p = 0;
        while (p < part.size()) {
            size_t b = part.find_first_not_of(" \t", p);
            if (b == std::string::npos) break;
            size_t e = part.find_first_of(" \t", b);
            if (e == std::string::npos) e = part.size();
            words.push_back(part.substr(b, e - b));
            p = e;
        }
        if (words.empty()) {
            why = string("entry ") + n + " is empty";
            return false;
        }
        entries.push_back(words);
        if (comma == std::string::npos) break;
        // After a trailing comma start equals the text's length, which substr accepts, giving an
        // empty part. "big 2," has its comma at 5, so start is 6 and the next round reports "entry
        // 2 is empty".
        start = comma + 1;
    }
    return true;
}

bool is_class_name(const std::string &s) {
    for (char c : s)
        if (c == '=' || c == ':' || c == '#' || c == '"' || iscntrl((unsigned char)c)) return false;
    return !s.empty();
}

bool same_word(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

bool parse_limit(const std::string &s, int &out) {
    // Digits only, since strtol by itself would take a sign, leading blanks or trailing text. This
    // is what refuses "-1" and "2x".
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    long v = strtol(s.c_str(), nullptr, 10);
    // errno catches values too big for long, the comparison those that fit long but not int:
    // 2147483647 passes, 2147483648 does not.
    if (errno != 0 || v > INT_MAX) return false;
    out = int(v);
    return true;
}

string entry_fault(int n, const std::vector<std::string> &words, const char *what) {
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
    return string("entry ") + n + " \"" + text.c_str() + "\": " + what;
}

}  // namespace

// Entries are appended to out without clearing it, so callers pass a fresh rule. After a failure
// out may still hold the entries before the bad one.
bool parse_start_class(const char *text, bool cluster_wide, StartClassRule &out, string &why) {
    std::vector<std::vector<std::string>> entries;
    if (!split_entries(text, entries, why)) return false;
    int n = 0;
    for (const auto &w : entries) {
        n++;
        if (!is_class_name(w[0])) {
            why = entry_fault(n, w, "not a class name");
            return false;
        }
        bool all = same_word(w[0], ALLCLASSES_NAME);
        if (all && cluster_wide) {
            why = entry_fault(n, w, "\"allclasses\" cannot be limited for every class");
            return false;
        }
        int limit = 0;
        if (w.size() < 2 || !parse_limit(w[1], limit)) {
            why = entry_fault(n, w, "expected a class name and a limit of 0 or more");
            return false;
        }
        if (w.size() > 2) {
            // More than two words are allowed only for "allclasses" in a class's own rule, and the
            // third must then be "except". "big 2 except small" is refused because big is a single
            // class.
            if (!same_word(w[2], "except") || cluster_wide || !all) {
                why = entry_fault(n, w,
                                  cluster_wide || !all
                                      ? "expected a class name and a limit only"
                                      : "expected \"except\" and class names after the limit");
                return false;
            }
            if (w.size() == 3) {
                why = entry_fault(n, w, "\"except\" names no class");
                return false;
            }
            for (size_t i = 3; i < w.size(); i++) {
                if (!is_class_name(w[i]) || same_word(w[i], ALLCLASSES_NAME)) {
                    why = entry_fault(n, w, "\"except\" must be followed by class names");
                    return false;
                }
                // The excluded names of all entries share one list: "allclasses 4 except a,
                // allclasses 6 except b" leaves a and b there, with no link to either limit.
                out.excluded_classes.insert(string(w[i].c_str()));
            }
        }
        // Name and limit are added together, once the whole entry has passed, which keeps the two
        // vectors parallel.
        out.class_names.insert(string(all ? ALLCLASSES_NAME : w[0].c_str()));
        out.limits.insert(limit);
    }
    return true;
}

bool parse_preempt_class(const char *text, PreemptClassRule &out, string &why) {
    // The position in each table is the number stored in the rule, so the order must match Kind
    // and Method: "enough" gives 1 (ENOUGH), "user_hold" gives 4 (USER_HOLD). The loop bounds 2
    // and 5 below must follow the table sizes.
    static const char *const kinds[] = {"all", "enough"};
    static const char *const methods[] = {"suspend", "vacate", "remove", "system_hold",
                                          "user_hold"};
    std::vector<std::vector<std::string>> entries;
    if (!split_entries(text, entries, why)) return false;
    int n = 0;
    for (const auto &w : entries) {
        n++;
        if (w.size() != 3 || !is_class_name(w[0])) {
            why = entry_fault(n, w, "expected a class name, a kind and a method");
            return false;
        }
        // -1 means no table word matched; 0 cannot serve, as it stands for "all" and "suspend".
        int kind = -1, method = -1;
        for (int i = 0; i < 2; i++)
            if (same_word(w[1], kinds[i])) kind = i;
        for (int i = 0; i < 5; i++)
            if (same_word(w[2], methods[i])) method = i;
        if (kind < 0) {
            why = entry_fault(n, w, "the kind must be \"all\" or \"enough\"");
            return false;
        }
        if (method < 0) {
            why = entry_fault(
                n, w,
                "the method must be \"suspend\", \"vacate\", \"remove\", \"system_hold\" or "
                "\"user_hold\"");
            return false;
        }
        out.class_names.insert(
            string(same_word(w[0], ALLCLASSES_NAME) ? ALLCLASSES_NAME : w[0].c_str()));
        out.kinds.insert(kind);
        out.methods.insert(method);
    }
    return true;
}
