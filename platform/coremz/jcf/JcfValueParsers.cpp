#include "coremz/jcf/JcfValueParsers.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Copy of [b, e) with blanks trimmed on both sides.
std::string trimmed(const char *b, const char *e) {
    while (b < e && isspace(static_cast<unsigned char>(*b))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(e[-1]))) --e;
    return std::string(b, e);
}

std::string trimmed(const std::string &s) { return trimmed(s.data(), s.data() + s.size()); }

std::vector<std::string> splitAt(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t b = i;
        while (i < s.size() && !isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i > b) w.push_back(s.substr(b, i - b));
    }
    return w;
}

bool allDigits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Unsigned decimal digits into *v; false on overflow or no digits.
bool digitsValue(const std::string &s, long long &v) {
    if (!allDigits(s)) return false;
    long long r = 0;
    for (char c : s) {
        int d = c - '0';
        if (r > (LLONG_MAX - d) / 10) return false;
        r = r * 10 + d;
    }
    v = r;
    return true;
}

bool caseEq(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

bool isUnlimitedWord(const std::string &s) {
    return caseEq(s, "unlimited") || caseEq(s, "rlim_infinity");
}

}  // namespace

// ---- numbers and units ------------------------------------------------

bool jcfParseInt(const char *text, long long min, long long max, long long &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    bool neg = false;
    std::string d = s;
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

namespace {

// Splits "N unit" / "Nunit" into the digits and the unit (unit may be empty).
bool splitAmount(const std::string &s, std::string &num, std::string &unit) {
    size_t i = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == 0) return false;
    num = s.substr(0, i);
    unit = trimmed(s.substr(i));
    return true;
}

// value * mult, false when the product leaves 64 bits.
bool scaled(long long value, long long mult, long long &out) {
    if (mult != 0 && value > LLONG_MAX / mult) return false;
    out = value * mult;
    return true;
}

}  // namespace

bool jcfParseBytes(const char *text, long long defaultUnit, long long &bytes, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    std::string num, unit;
    if (!splitAmount(s, num, unit)) {
        why.sprintf("\"%s\" does not begin with a number", s.c_str());
        return false;
    }
    long long mult = defaultUnit;
    if (!unit.empty()) {
        mult = jcfUnitBytes(unit.c_str());
        if (mult == 0) {
            why.sprintf(
                "\"%s\" is not a valid unit (b, w, kb, kw, mb, mw, gb, gw, tb, tw, pb, pw, eb, ew)",
                unit.c_str());
            return false;
        }
    }
    long long v, r;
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
            long long total = 0;
            for (size_t i = 0; i < parts.size(); ++i) {
                long long v;
                if (!digitsValue(parts[i], v)) {
                    why.sprintf("\"%s\" is not a time of the form [[hh:]mm:]ss", s.c_str());
                    return false;
                }
                // Only the leading field may exceed its clock range.
                if (i > 0 && v > 59) {
                    why.sprintf("\"%s\": minutes and seconds must be below 60", s.c_str());
                    return false;
                }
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
    if (hardText.empty() && softText.empty()) {
        why = "the limit has no value";
        return false;
    }
    JcfLimit r;
    r.set = true;
    if (!hardText.empty() && !jcfParseLimitValue(hardText.c_str(), kind, r.hard, why)) return false;
    if (!softText.empty()) {
        if (!jcfParseLimitValue(softText.c_str(), kind, r.soft, why)) return false;
    } else {
        r.soft = r.hard;
    }
    if (r.hard != JCF_LIMIT_UNSET && r.soft > r.hard) {
        why.sprintf("the soft limit \"%s\" is above the hard limit \"%s\"", softText.c_str(),
                    hardText.c_str());
        return false;
    }
    out = r;
    return true;
}

// ---- consumable resources -------------------------------------------

bool IsAValidConsumableResourceName(const char *name) {
    if (name == nullptr || !isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (const char *p = name + 1; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

bool jcfIsMemoryResource(const char *name) {
    return strcasecmp(name, "ConsumableMemory") == 0 ||
           strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name, "ConsumableLargePageMemory") == 0;
}

int jcfScanResources(const char *text, std::vector<JcfResourceEntry> &out, string &why) {
    std::vector<JcfResourceEntry> entries;
    const char *p = text;
    for (;;) {
        while (isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') break;
        const char *nb = p;
        while (*p && *p != '(' && !isspace(static_cast<unsigned char>(*p))) ++p;
        std::string name(nb, p);
        while (isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p != '(') {
            why.sprintf("the resource \"%s\" is not followed by \"(\"", name.c_str());
            return 1;
        }
        const char *vb = ++p;
        while (*p && *p != ')' && *p != '(') ++p;
        if (*p != ')') {
            why.sprintf("the value of the resource \"%s\" is not followed by \")\"", name.c_str());
            return 1;
        }
        std::string value = trimmed(vb, p);
        ++p;
        if (*p && !isspace(static_cast<unsigned char>(*p))) {
            why.sprintf("a blank must follow \"%s(%s)\"", name.c_str(), value.c_str());
            return 1;
        }

        JcfResourceEntry e;
        e.name = name.c_str();
        if (!IsAValidConsumableResourceName(name.c_str())) e.nameFlag = 1;
        for (const JcfResourceEntry &prev : entries) {
            if (e.nameFlag == 0 && prev.nameFlag != 1 && strcasecmp(prev.name, name.c_str()) == 0)
                e.nameFlag = 2;
        }
        std::string num, unit;
        if (!splitAmount(value, num, unit)) {
            e.amountFlag = 1;
        } else {
            bool memory = jcfIsMemoryResource(name.c_str());
            long long v;
            if (!digitsValue(num, v)) {
                e.amountFlag = 2;
                e.amount = LLONG_MAX;
            } else if (unit.empty()) {
                e.amount = v;
            } else if (!memory) {
                e.amountFlag = 1;  // units belong to memory resources only
            } else {
                long long mult = jcfUnitBytes(unit.c_str());
                if (mult == 0) {
                    e.amountFlag = 1;
                } else {
                    // Convert to megabytes, rounding a part megabyte up.
                    long long mb = 1LL << 20;
                    if (mult < 0) {
                        e.amountFlag = 2;
                        e.amount = LLONG_MAX;
                    } else if (mult >= mb) {
                        long long r;
                        if (scaled(v, mult / mb, r)) {
                            e.amount = r;
                        } else {
                            e.amountFlag = 2;
                            e.amount = LLONG_MAX;
                        }
                    } else {
                        // v * mult may overflow only when v is huge; divide first.
                        long long per = mb / mult;
                        e.amount = v / per + (v % per ? 1 : 0);
                    }
                }
            }
        }
        entries.push_back(e);
    }
    out.swap(entries);
    return 0;
}

int ParseConsumableResourceNameCount(const char *text, int mode, int *count, char ***names,
                                     long long **amounts, int **nameFlags, int **amountFlags,
                                     int *result, int reserved) {
    (void)mode;
    (void)reserved;
    *count = 0;
    *names = nullptr;
    *amounts = nullptr;
    *nameFlags = nullptr;
    *amountFlags = nullptr;
    std::vector<JcfResourceEntry> entries;
    string why;
    *result = jcfScanResources(text ? text : "", entries, why);
    if (*result != 0 || entries.empty()) return *result;
    size_t n = entries.size();
    char **nm = static_cast<char **>(calloc(n, sizeof(char *)));
    long long *am = static_cast<long long *>(calloc(n, sizeof(long long)));
    int *nf = static_cast<int *>(calloc(n, sizeof(int)));
    int *af = static_cast<int *>(calloc(n, sizeof(int)));
    bool ok = nm && am && nf && af;
    for (size_t i = 0; ok && i < n; ++i) {
        nm[i] = strdup(entries[i].name.data());
        if (!nm[i]) ok = false;
        am[i] = entries[i].amount;
        nf[i] = entries[i].nameFlag;
        af[i] = entries[i].amountFlag;
    }
    if (!ok) {
        if (nm)
            for (size_t i = 0; i < n; ++i) free(nm[i]);
        free(nm);
        free(am);
        free(nf);
        free(af);
        *result = 2;
        return 2;
    }
    *count = static_cast<int>(n);
    *names = nm;
    *amounts = am;
    *nameFlags = nf;
    *amountFlags = af;
    return 0;
}

bool jcfParseResources(const char *text, std::vector<JcfResource> &out, std::vector<string> &notes,
                       string &why) {
    std::vector<JcfResourceEntry> entries;
    if (jcfScanResources(text, entries, why) != 0) return false;
    std::vector<JcfResource> res;
    std::vector<string> newNotes;
    for (const JcfResourceEntry &e : entries) {
        if (e.nameFlag == 1) {
            why.sprintf("\"%s\" is not a valid consumable resource name", e.name.data());
            return false;
        }
        if (e.amountFlag == 1) {
            why.sprintf("the value of the consumable resource \"%s\" is not valid", e.name.data());
            return false;
        }
        if (e.nameFlag == 2) {
            newNotes.push_back(string::format(
                "The consumable resource \"%s\" is specified more than once. Accepting only the "
                "first specification.",
                e.name.data()));
            continue;
        }
        if (e.amountFlag == 2) {
            newNotes.push_back(string::format(
                "The value associated with consumable resource \"%s\" is greater than INT64_MAX. "
                "It is set to: %lld.",
                e.name.data(), e.amount));
        }
        res.push_back(JcfResource{e.name, e.amount});
    }
    out.swap(res);
    for (string &n : newNotes) notes.push_back(n);
    return true;
}

// ---- nodes, tasks, networks ------------------------------------------

bool jcfParseNode(const char *text, JcfNodeRange &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    std::vector<std::string> parts = splitAt(s, ',');
    if (s.empty() || parts.size() > 2) {
        why.sprintf("\"%s\" is not of the form min, min,max or ,max", s.c_str());
        return false;
    }
    JcfNodeRange r;
    int *slots[2] = {&r.min, &r.max};
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string p = trimmed(parts[i]);
        if (p.empty()) continue;
        long long v;
        if (!digitsValue(p, v) || v < 1 || v > INT_MAX) {
            why.sprintf("\"%s\" is not a node count of at least 1", p.c_str());
            return false;
        }
        *slots[i] = static_cast<int>(v);
    }
    if (r.min < 0 && r.max < 0) {
        why.sprintf("\"%s\" gives neither a minimum nor a maximum", s.c_str());
        return false;
    }
    if (r.min > 0 && r.max > 0 && r.min > r.max) {
        why.sprintf("the minimum %d is above the maximum %d", r.min, r.max);
        return false;
    }
    out = r;
    return true;
}

bool jcfParseBlocking(const char *text, JcfBlocking &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    JcfBlocking r;
    long long v;
    if (caseEq(s, "unlimited")) {
        r.type = 1;
    } else if (digitsValue(s, v) && v >= 1 && v <= INT_MAX) {
        r.type = 2;
        r.factor = static_cast<int>(v);
    } else {
        why.sprintf("\"%s\" is neither a blocking factor of at least 1 nor \"unlimited\"",
                    s.c_str());
        return false;
    }
    out = r;
    return true;
}

bool jcfParseTaskGeometry(const char *text, JcfTaskGeometry &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    if (s.empty()) {
        why = "task ID(s) have to be specified";
        return false;
    }
    if (s[0] != '{') {
        why = "the expression must start with a \"{\"";
        return false;
    }
    size_t close = s.find('}');
    if (close == std::string::npos) {
        why = "the expression must end with a \"}\"";
        return false;
    }
    if (!trimmed(s.substr(close + 1)).empty()) {
        why = "extra character(s) are found after \"}\"";
        return false;
    }
    std::string body = s.substr(1, close - 1);
    JcfTaskGeometry g;
    std::vector<int> seen;
    size_t i = 0;
    auto skip = [&]() {
        while (i < body.size() && isspace(static_cast<unsigned char>(body[i]))) ++i;
    };
    for (;;) {
        skip();
        if (i == body.size()) break;
        if (body[i] != '(') {
            why.sprintf("expected \"(\" but found \"%c\"", body[i]);
            return false;
        }
        ++i;
        std::vector<int> group;
        for (;;) {
            skip();
            size_t b = i;
            while (i < body.size() && body[i] != ',' && body[i] != ')' && body[i] != '(' &&
                   !isspace(static_cast<unsigned char>(body[i])))
                ++i;
            std::string tok = body.substr(b, i - b);
            skip();
            if (i == body.size()) {
                why = "\"(\" is encountered without a corresponding \")\"";
                return false;
            }
            if (body[i] == '(') {
                why = "left parenthesis cannot be nested";
                return false;
            }
            if (tok.empty() || (body[i] != ',' && body[i] != ')')) {
                why = "the task ID(s) within the parentheses are not valid";
                return false;
            }
            long long v;
            if (!digitsValue(tok, v) || v > INT_MAX) {
                why.sprintf("task ID \"%s\" is not an unsigned integer", tok.c_str());
                return false;
            }
            for (int t : seen) {
                if (t == v) {
                    why.sprintf("task ID %lld is given more than once", v);
                    return false;
                }
            }
            seen.push_back(static_cast<int>(v));
            group.push_back(static_cast<int>(v));
            if (body[i++] == ')') break;
        }
        g.nodes.push_back(group);
    }
    if (seen.empty()) {
        why = "task ID(s) have to be specified within parentheses";
        return false;
    }
    int n = static_cast<int>(seen.size());
    for (int t : seen) {
        if (t >= n) {
            why.sprintf("the task IDs must be exactly 0 to %d, but %d is given", n - 1, t);
            return false;
        }
    }
    g.taskCount = n;
    out = g;
    return true;
}

bool jcfParseNetwork(const char *text, const char *protocol, JcfNetwork &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    std::vector<std::string> items = splitAt(s, ',');
    JcfNetwork r;
    r.protocol = protocol;
    std::string type = trimmed(items[0]);
    if (type.empty()) {
        why = "the network statement names no adapter or network type";
        return false;
    }
    r.type = type.c_str();
    bool keyedSeen = false;
    for (size_t i = 1; i < items.size(); ++i) {
        std::string it = trimmed(items[i]);
        size_t eq = it.find('=');
        if (eq != std::string::npos) {
            keyedSeen = true;
            std::string key = trimmed(it.substr(0, eq));
            std::string val = trimmed(it.substr(eq + 1));
            long long v;
            if (caseEq(key, "instances")) {
                if (r.instances >= 0 || r.instancesMax) {
                    why = "instances is given more than once";
                    return false;
                }
                if (caseEq(val, "max")) {
                    r.instancesMax = true;
                } else if (digitsValue(val, v) && v >= 1 && v <= INT_MAX) {
                    r.instances = static_cast<int>(v);
                } else {
                    why.sprintf("instances=\"%s\" is neither a number of at least 1 nor max",
                                val.c_str());
                    return false;
                }
            } else if (caseEq(key, "rcxtblocks")) {
                if (r.rcxtblocks >= 0) {
                    why = "rcxtblocks is given more than once";
                    return false;
                }
                if (!digitsValue(val, v) || v > INT_MAX) {
                    why.sprintf("rcxtblocks=\"%s\" is not a number", val.c_str());
                    return false;
                }
                r.rcxtblocks = static_cast<int>(v);
            } else {
                why.sprintf("\"%s\" is not a network item (instances=, rcxtblocks=)", it.c_str());
                return false;
            }
            continue;
        }
        if (it.empty()) continue;
        if (keyedSeen || i > 3) {
            why.sprintf("\"%s\" is out of place in the network statement", it.c_str());
            return false;
        }
        if (i == 1) {
            if (caseEq(it, "shared"))
                r.usage = JCF_NET_SHARED;
            else if (caseEq(it, "not_shared"))
                r.usage = JCF_NET_NOT_SHARED;
            else {
                why.sprintf("\"%s\" is not an adapter usage (shared, not_shared)", it.c_str());
                return false;
            }
        } else if (i == 2) {
            if (caseEq(it, "ip"))
                r.mode = JCF_NET_IP;
            else if (caseEq(it, "us"))
                r.mode = JCF_NET_US;
            else {
                why.sprintf("\"%s\" is not a communication mode (IP, US)", it.c_str());
                return false;
            }
        } else {
            if (caseEq(it, "low"))
                r.level = JCF_NET_LOW;
            else if (caseEq(it, "average"))
                r.level = JCF_NET_AVERAGE;
            else if (caseEq(it, "high"))
                r.level = JCF_NET_HIGH;
            else {
                why.sprintf("\"%s\" is not a communication level (low, average, high)", it.c_str());
                return false;
            }
        }
    }
    out = r;
    return true;
}

// ---- dates --------------------------------------------------------------

namespace {

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

bool parseDatePart(const std::string &s, JcfStartDate &d) {
    std::vector<std::string> p = splitAt(s, '/');
    long long m, day, y;
    if (p.size() != 3 || !digitsValue(p[0], m) || !digitsValue(p[1], day) || !digitsValue(p[2], y))
        return false;
    if (p[2].size() == 2)
        y += y < 70 ? 2000 : 1900;
    else if (p[2].size() != 4)
        return false;
    if (m < 1 || m > 12 || day < 1 || day > daysInMonth(static_cast<int>(y), static_cast<int>(m)))
        return false;
    d.hasDate = true;
    d.year = static_cast<int>(y);
    d.month = static_cast<int>(m);
    d.day = static_cast<int>(day);
    return true;
}

bool parseTimePart(const std::string &s, JcfStartDate &d) {
    std::vector<std::string> p = splitAt(s, ':');
    if (p.size() < 2 || p.size() > 3) return false;
    long long v[3] = {0, 0, 0};
    for (size_t i = 0; i < p.size(); ++i)
        if (!digitsValue(p[i], v[i]) || p[i].size() > 2) return false;
    if (v[0] > 23 || v[1] > 59 || v[2] > 59) return false;
    d.hasTime = true;
    d.hour = static_cast<int>(v[0]);
    d.minute = static_cast<int>(v[1]);
    d.second = static_cast<int>(v[2]);
    return true;
}

}  // namespace

bool jcfParseStartDate(const char *text, JcfStartDate &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    std::vector<std::string> w = words(s);
    JcfStartDate d;
    bool ok = !w.empty() && w.size() <= 2;
    for (size_t i = 0; ok && i < w.size(); ++i) {
        if (w[i].find(':') != std::string::npos)
            ok = !d.hasTime && parseTimePart(w[i], d);
        else
            ok = !d.hasDate && parseDatePart(w[i], d);
    }
    if (!ok) {
        why.sprintf("\"%s\" is not a start date of the form mm/dd/yyyy hh:mm:ss", s.c_str());
        return false;
    }
    out = d;
    return true;
}

time_t JcfStartDate::toTime(time_t now) const {
    struct tm t;
    localtime_r(&now, &t);
    if (hasDate) {
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
    }
    t.tm_hour = hasTime ? hour : 0;
    t.tm_min = hasTime ? minute : 0;
    t.tm_sec = hasTime ? second : 0;
    t.tm_isdst = -1;
    return mktime(&t);
}

// ---- Zorbane and MCM --------------------------------------------------

int parseDimension(const char *text, std::vector<int> &parts) {
    const char *t = text ? text : "";
    std::string s = trimmed(t, t + strlen(t));
    std::vector<int> r;
    size_t start = 0;
    for (;;) {
        size_t p = s.find_first_of("xX", start);
        std::string part = s.substr(start, p == std::string::npos ? std::string::npos : p - start);
        long long v;
        if (!digitsValue(part, v) || v > INT_MAX) return 0;
        r.push_back(static_cast<int>(v));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    parts.swap(r);
    return static_cast<int>(parts.size());
}

int parseDimension(const char *text, int **parts) {
    *parts = nullptr;
    std::vector<int> v;
    int n = parseDimension(text, v);
    if (n == 0) return 0;
    int *a = static_cast<int *>(malloc(n * sizeof(int)));
    if (!a) return 0;
    for (int i = 0; i < n; ++i) a[i] = v[i];
    *parts = a;
    return n;
}

bool jcfParseZbShape(const char *text, int &x, int &y, int &z, string &why) {
    std::vector<int> p;
    if (parseDimension(text, p) != 3 || p[0] < 1 || p[1] < 1 || p[2] < 1) {
        why.sprintf("\"%s\" is not a shape XxYxZ of three numbers of at least 1", text);
        return false;
    }
    x = p[0];
    y = p[1];
    z = p[2];
    return true;
}

bool jcfParseMcmOptions(const char *text, JcfMcmOptions &out, std::vector<string> &notes,
                        string &why) {
    static const struct {
        const char *name;
        int group;
        int value;
    } options[] = {
        {"mcm_mem_req", 0, 0},    {"mcm_mem_pref", 0, 1},   {"mcm_mem_none", 0, 2},
        {"mcm_sni_req", 1, 3},    {"mcm_sni_pref", 1, 4},   {"mcm_sni_none", 1, 5},
        {"mcm_distribute", 2, 6}, {"mcm_accumulate", 2, 7},
    };
    JcfMcmOptions r;
    std::string first[3];
    std::vector<string> newNotes;
    std::vector<std::string> w = words(text);
    if (w.empty()) {
        why = "no MCM affinity option is given";
        return false;
    }
    for (const std::string &word : w) {
        int found = -1;
        for (int i = 0; i < 8; ++i)
            if (caseEq(word, options[i].name)) found = i;
        if (found < 0) {
            why.sprintf("\"%s\" is not an MCM affinity option", word.c_str());
            return false;
        }
        int g = options[found].group;
        int *slot = g == 0 ? &r.mem : g == 1 ? &r.sni : &r.task;
        if (*slot >= 0) {
            newNotes.push_back(
                string::format("The mcm affinity option %s is ignored because it cannot be used "
                               "with the option %s.",
                               word.c_str(), first[g].c_str()));
            continue;
        }
        *slot = options[found].value;
        first[g] = word;
    }
    out = r;
    for (string &n : newNotes) notes.push_back(n);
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
    int depth = 0;
    bool quoted = false;
    for (const char *p = text; *p; ++p) {
        if (*p == '"') quoted = !quoted;
        if (quoted) continue;
        if (*p == '(')
            ++depth;
        else if (*p == ')' && --depth < 0) {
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
    bool expr() {
        if (!term()) return false;
        for (;;) {
            skip();
            if ((p[0] == '&' && p[1] == '&') || (p[0] == '|' && p[1] == '|')) {
                p += 2;
                if (!term()) return false;
            } else {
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
        const char *vb = p;
        if (*p == '-' || *p == '+') ++p;
        while (isdigit(static_cast<unsigned char>(*p))) ++p;
        long long v;
        string w;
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
    const char *eq = strchr(text, '=');
    if (eq == nullptr) return 0;
    std::string k = trimmed(text, eq);
    if (k.empty()) return 0;
    for (char c : k)
        if (isspace(static_cast<unsigned char>(c))) return 0;
    keyword = k.c_str();
    value = trimmed(eq + 1, eq + strlen(eq)).c_str();
    return 1;
}
