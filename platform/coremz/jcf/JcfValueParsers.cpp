/*
 * Turns the text of job command file values into numbers, limits, choice codes and dependency
 * terms. The jcf_text helpers trim, split and read digits; the functions here add ranges, units
 * and the reason text. A limit sends its hard and soft parts through the single-value parser,
 * which hands sizes on to the byte parser. Dependencies go through a small recursive-descent
 * parser whose cursor and term list live in one object per call. Nothing is kept between calls,
 * and apart from the keyword splitter the text pointer must not be null.
 */
#include "coremz/jcf/JcfValueParsers.h"
#include "coremz/jcf/JcfValueParsersText.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace jcf_text;

// ---- numbers and units ------------------------------------------------

bool jcfParseInt(const char *text, long long min, long long max, long long &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    bool neg = false;
    std::string d = s;
    // The sign is split off here and put back before the range test: "-5" reaches digitsValue as
    // "5" and is compared with min and max as -5. s keeps the sign for the messages.
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
        neg = d[0] == '-';
        d = d.substr(1);
    }
    long long v;
    if (!digitsValue(d, v)) {
        why.sprintf("\"%s\" is not a whole number", s.c_str());
        return false;
    }
    if (neg) v = -v;
    if (v < min || v > max) {
        why.sprintf("%s is out of range (%lld to %lld)", s.c_str(), min, max);
        return false;
    }
    out = v;
    return true;
}

// A linear search in any case: "kb" gives 1024 and "kw" gives 4 * 1024 = 4096. A unit added to
// this table must also be added to the list in the message of jcfParseBytes.
long long jcfUnitBytes(const char *unit) {
    static const struct {
        const char *name;
        long long bytes;
    } units[] = {
        {"b", 1LL},        {"w", 4LL},        {"kb", 1LL << 10}, {"kw", 4LL << 10},
        {"mb", 1LL << 20}, {"mw", 4LL << 20}, {"gb", 1LL << 30}, {"gw", 4LL << 30},
        {"tb", 1LL << 40}, {"tw", 4LL << 40}, {"pb", 1LL << 50}, {"pw", 4LL << 50},
        {"eb", 1LL << 60}, {"ew", 0},  // 4 EiB does not fit; refused below
    };
    for (const auto &u : units) {
        if (strcasecmp(u.name, unit) == 0) return u.bytes == 0 ? -1 : u.bytes;
    }
    return 0;
}

bool jcfParseBytes(const char *text, long long defaultUnit, long long &bytes, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    std::string num, unit;
    if (!splitAmount(s, num, unit)) {
        why.sprintf("\"%s\" does not begin with a number", s.c_str());
        return false;
    }
    // defaultUnit counts only when no unit is written. jcfParseLimitValue passes 1, so a bare size
    // limit is in plain bytes.
    long long mult = defaultUnit;
    if (!unit.empty()) {
        mult = jcfUnitBytes(unit.c_str());
        // An unknown unit is refused before the number is converted, so the reason names the wrong
        // word and not the amount.
        if (mult == 0) {
            why.sprintf(
                "\"%s\" is not a valid unit (b, w, kb, kw, mb, mw, gb, gw, tb, tw, pb, pw, eb, ew)",
                unit.c_str());
            return false;
        }
    }
    long long v, r;
    // The product goes to r first, which leaves bytes untouched on failure. For "2 kw", v is 2,
    // mult is 4096 and r becomes 8192.
    if (mult < 0 || !digitsValue(num, v) || !scaled(v, mult, r)) {
        why.sprintf("\"%s\" is too large", s.c_str());
        return false;
    }
    bytes = r;
    return true;
}

// ---- limits -----------------------------------------------------------

bool jcfParseLimitValue(const char *text, JcfLimitKind kind, long long &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    if (s.empty()) {
        why = "the limit has no value";
        return false;
    }
    // Tested before the switch, so the unlimited words work for every kind. The stored INT64_MAX
    // also lets jcfParseLimit compare limits with a plain ">".
    if (isUnlimitedWord(s)) {
        out = JCF_LIMIT_UNLIMITED;
        return true;
    }
    switch (kind) {
        case JCF_LIMIT_TIME: {
            std::vector<std::string> parts = splitAt(s, ':');
            if (parts.size() > 3) {
                why.sprintf("\"%s\" is not a time of the form [[hh:]mm:]ss", s.c_str());
                return false;
            }
            // Fields are folded from the left, 60 to one: "1:30:05" goes 1, 90, 5405. Shorter
            // forms need no case of their own; "90" is simply 90 seconds.
            long long total = 0;
            for (size_t i = 0; i < parts.size(); ++i) {
                long long v;
                if (!digitsValue(parts[i], v)) {
                    why.sprintf("\"%s\" is not a time of the form [[hh:]mm:]ss", s.c_str());
                    return false;
                }
                // Only the leading field may exceed its clock range.
                if (i > 0 && v > 59) {
                    // So "90:00" is taken as 5400 seconds, while "1:90:00" is refused.
                    why.sprintf("\"%s\": minutes and seconds must be below 60", s.c_str());
                    return false;
                }
                // Written as a division so that the test itself cannot overflow: total * 60 + v
                // fits exactly when total is at most (LLONG_MAX - v) / 60.
                if (total > (LLONG_MAX - v) / 60) {
                    why.sprintf("\"%s\" is too large", s.c_str());
                    return false;
                }
                total = total * 60 + v;
            }
            out = total;
            return true;
        }
        case JCF_LIMIT_SIZE: {
            long long b;
            if (!jcfParseBytes(s.c_str(), 1, b, why)) return false;
            out = b;
            return true;
        }
        case JCF_LIMIT_COUNT: {
            std::string num, unit;
            long long v;
            // Only gives a written unit its own reason; digitsValue below still decides whether
            // the whole text is a number.
            if (splitAmount(s, num, unit) && !unit.empty()) {
                why.sprintf("\"%s\": this limit is a count and takes no unit", s.c_str());
                return false;
            }
            if (!digitsValue(s, v)) {
                why.sprintf("\"%s\" is not a count", s.c_str());
                return false;
            }
            out = v;
            return true;
        }
    }
    // Reached only with a kind outside the enum, since each case above returns on all its paths.
    why = "unknown limit kind";
    return false;
}

bool jcfParseLimit(const char *text, JcfLimitKind kind, JcfLimit &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    if (s.empty()) {
        why = "the limit has no value";
        return false;
    }
    std::vector<std::string> parts = splitAt(s, ',');
    if (parts.size() > 2) {
        why.sprintf("\"%s\" is not of the form hard[,soft]", s.c_str());
        return false;
    }
    std::string hardText = trimmed(parts[0]);
    std::string softText = parts.size() > 1 ? trimmed(parts[1]) : std::string();
    // Catches a lone ",", which is not empty as a text but names neither limit.
    if (hardText.empty() && softText.empty()) {
        why = "the limit has no value";
        return false;
    }
    // Both parts are collected in r, so a fault in the soft part cannot leave a new hard limit in
    // out.
    JcfLimit r;
    r.set = true;
    if (!hardText.empty() && !jcfParseLimitValue(hardText.c_str(), kind, r.hard, why)) return false;
    if (!softText.empty()) {
        if (!jcfParseLimitValue(softText.c_str(), kind, r.soft, why)) return false;
    } else {
        // "100" and "100," both end here with hard and soft at 100.
        r.soft = r.hard;
    }
    // The unset hard limit is -1, so without the first test ",50" would be refused because 50 >
    // -1. "100,unlimited" is refused here, as INT64_MAX is above 100.
    if (r.hard != JCF_LIMIT_UNSET && r.soft > r.hard) {
        why.sprintf("the soft limit \"%s\" is above the hard limit \"%s\"", softText.c_str(),
                    hardText.c_str());
        return false;
    }
    out = r;
    return true;
}

// ---- word choices -----------------------------------------------------

int jcfMatchWord(const char *text, const char *const *list) {
    for (int i = 0; list[i]; ++i)
        if (strcasecmp(list[i], text) == 0) return i;
    return -1;
}

bool jcfParseChoice(const char *text, const JcfChoice *choices, int &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    // Gathers the words passed over, so that after a failed search it holds the complete list for
    // the message. A match throws it away.
    std::string accepted;
    for (const JcfChoice *c = choices; c->word; ++c) {
        if (caseEq(s, c->word)) {
            out = c->value;
            return true;
        }
        if (!accepted.empty()) accepted += ", ";
        accepted += c->word;
    }
    why.sprintf("\"%s\" is not one of: %s", s.c_str(), accepted.c_str());
    return false;
}

const JcfChoice jcfNotificationChoices[] = {{"always", 0}, {"error", 1},    {"start", 2},
                                            {"never", 3},  {"complete", 4}, {nullptr, 0}};
// The two "_initiated" words store the same 3 and 5 as "yes" and "interval", so the number no
// longer tells which word was written.
const JcfChoice jcfCheckpointChoices[] = {
    {"no", 2},   {"yes", 3}, {"interval", 5}, {"user_initiated", 3}, {"system_initiated", 5},
    {nullptr, 0}};
const JcfChoice jcfYesNoChoices[] = {{"no", 0}, {"yes", 1}, {nullptr, 0}};
const JcfChoice jcfJobTypeChoices[] = {
    {"serial", 0}, {"parallel", 1}, {"zorbane", 2}, {"mpich", 3}, {nullptr, 0}};
const JcfChoice jcfHoldChoices[] = {{"user", 1}, {"system", 2}, {"usersys", 3}, {nullptr, 0}};
const JcfChoice jcfNodeUsageChoices[] = {
    {"shared", 0}, {"not_shared", 3}, {"slice_not_shared", 4}, {nullptr, 0}};
const JcfChoice jcfLargePageChoices[] = {{"y", 1}, {"yes", 1}, {"m", 2},    {"mandatory", 2},
                                         {"n", 3}, {"no", 3},  {nullptr, 0}};
const JcfChoice jcfSmtChoices[] = {{"yes", 1}, {"no", 0}, {"as_is", 2}, {nullptr, 0}};
const JcfChoice jcfEnvCopyChoices[] = {{"all", 0}, {"master", 1}, {nullptr, 0}};
const JcfChoice jcfZbConnectionChoices[] = {
    {"torus", 1}, {"mesh", 2}, {"prefer_torus", 3}, {nullptr, 0}};
const JcfChoice jcfZbRotateChoices[] = {{"true", 1}, {"false", 2}, {nullptr, 0}};
const JcfChoice jcfZbPartitionTypeChoices[] = {{"hpc", 0},    {"htc_smp", 1},       {"htc_dual", 2},
                                               {"htc_vn", 3}, {"htc_linux_smp", 4}, {nullptr, 0}};
const JcfChoice jcfMachineOrderChoices[] = {{"machprio", 0}, {"cpus", 1}, {nullptr, 0}};
const JcfChoice jcfClusterOptionChoices[] = {{"none", 0}, {"scale_across", 1}, {nullptr, 0}};

// ---- expressions ------------------------------------------------------

bool jcfCheckExpressionText(const char *text, string &why) {
    // Tracks nesting by one counter, which is enough because only one kind of bracket is checked.
    int depth = 0;
    bool quoted = false;
    for (const char *p = text; *p; ++p) {
        // Parentheses between quotes are not counted, so (a == "x)") is balanced. The closing
        // quote itself falls through to the tests below, where it matches nothing.
        if (*p == '"') quoted = !quoted;
        if (quoted) continue;
        if (*p == '(')
            ++depth;
        else if (*p == ')' && --depth < 0) {
            // Stopping as soon as the depth goes below zero refuses ")(", whose counts alone would
            // match. The position counts from 1.
            why.sprintf("a \")\" without its \"(\" at position %d", static_cast<int>(p - text) + 1);
            return false;
        }
    }
    if (quoted) {
        why = "a double quote is not closed";
        return false;
    }
    if (depth > 0) {
        why.sprintf("%d \"(\" not closed", depth);
        return false;
    }
    return true;
}

namespace {

// Recursive descent over the text: expr reads terms and operators, term reads one comparison or
// calls expr again for a parenthesized group. Both advance the shared cursor p. A false return has
// set why and may leave some terms collected, which jcfParseDependency then drops.
struct DepParser {
    const char *p;
    std::vector<JcfDependencyTerm> terms;
    string why;

    void skip() {
        while (isspace(static_cast<unsigned char>(*p))) ++p;
    }
    static bool nameChar(char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    }
    // && and || are treated alike and are not recorded, because the result is a flat list of
    // comparisons and nothing is evaluated here.
    bool expr() {
        if (!term()) return false;
        for (;;) {
            skip();
            if ((p[0] == '&' && p[1] == '&') || (p[0] == '|' && p[1] == '|')) {
                p += 2;
                if (!term()) return false;
            } else {
                // Any other text ends the expression without an error. Whoever called judges what
                // follows: term wants a ")", jcfParseDependency wants the end.
                return true;
            }
        }
    }
    bool term() {
        skip();
        if (*p == '(') {
            ++p;
            if (!expr()) return false;
            skip();
            if (*p != ')') {
                why = "a \"(\" is not closed";
                return false;
            }
            ++p;
            return true;
        }
        const char *b = p;
        while (nameChar(*p)) ++p;
        if (p == b) {
            why = *p ? string::format("a step name is expected at \"%s\"", p)
                     : string("a step name is expected at the end");
            return false;
        }
        JcfDependencyTerm t;
        t.step = string(b, static_cast<int>(p - b));
        skip();
        // The two-character operators must come before "<" and ">". Otherwise "<=" would match as
        // "<" and leave "=" in front of the number.
        static const char *const ops[] = {"==", "!=", "<=", ">=", "<", ">"};
        const char *op = nullptr;
        for (const char *o : ops) {
            if (strncmp(p, o, strlen(o)) == 0) {
                op = o;
                break;
            }
        }
        if (!op) {
            why.sprintf("a comparison (==, !=, <, >, <=, >=) must follow \"%s\"", t.step.data());
            return false;
        }
        t.op = op;
        p += strlen(op);
        skip();
        // Marks off the sign and digits so that jcfParseInt sees only the number and not what
        // follows, such as ") && b == 1". For "a<=4" the term becomes step "a", op "<=", value 4.
        const char *vb = p;
        if (*p == '-' || *p == '+') ++p;
        while (isdigit(static_cast<unsigned char>(*p))) ++p;
        long long v;
        string w;
        // The int range makes the cast below exact. The reason in w is replaced by one that names
        // the step and operator.
        if (!jcfParseInt(std::string(vb, p).c_str(), INT_MIN, INT_MAX, v, w)) {
            why.sprintf("\"%s %s\" must be followed by a return code", t.step.data(), op);
            return false;
        }
        t.value = static_cast<int>(v);
        terms.push_back(t);
        return true;
    }
};

}  // namespace

bool jcfParseDependency(const char *text, std::vector<JcfDependencyTerm> &out, string &why) {
    DepParser d{text, {}, string()};
    if (!d.expr()) {
        why = d.why;
        return false;
    }
    d.skip();
    // Finds what expr stopped at, such as the extra ")" in "a == 0)" or a second comparison
    // without && or || before it.
    if (*d.p) {
        why.sprintf("unexpected \"%s\" in the dependency", d.p);
        return false;
    }
    out.swap(d.terms);
    return true;
}

// ---- keyword=value ----------------------------------------------------

int get_keyword_value_pair(const char *text, string &keyword, string &value) {
    if (text == nullptr) return 0;
    // The first "=" splits the statement, so the value may hold more of them: "k = a == b" gives
    // "k" and "a == b".
    const char *eq = strchr(text, '=');
    if (eq == nullptr) return 0;
    std::string k = trimmed(text, eq);
    if (k.empty()) return 0;
    // A blank inside the keyword means two words, as in "a b = c", and is refused. keyword and
    // value are assigned only after this last check.
    for (char c : k)
        if (isspace(static_cast<unsigned char>(c))) return 0;
    keyword = k.c_str();
    // eq + strlen(eq) is the end of the text. For "k=" the range is empty, and so is the value.
    value = trimmed(eq + 1, eq + strlen(eq)).c_str();
    return 1;
}
