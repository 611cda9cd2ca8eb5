/*
 * Reads the statements that place a job: node ranges, blocking factors, task geometry and network
 * requests. Each function works alone, splits its text with the jcf_text helpers and fills a local
 * result that is copied to the caller's object after the last check. Numbers are held against
 * INT_MAX before they are narrowed to int. Fields that were not given keep the defaults of their
 * struct, and later checks use those defaults to tell given from missing.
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

// ---- nodes, tasks, networks ------------------------------------------

bool jcfParseNode(const char *text, JcfNodeRange &out, string &why) {
    std::string s = trimmed(text, text + strlen(text));
    std::vector<std::string> parts = splitAt(s, ',');
    if (s.empty() || parts.size() > 2) {
        why.sprintf("\"%s\" is not of the form min, min,max or ,max", s.c_str());
        return false;
    }
    JcfNodeRange r;
    // The position of a part selects its field: "4" sets only min, and ",8" skips the empty first
    // part and sets only max. The limit of two parts above keeps the index inside this array.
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
    // Reached with both unset by a lone ",", since each of its parts is empty and skipped.
    if (r.min < 0 && r.max < 0) {
        why.sprintf("\"%s\" gives neither a minimum nor a maximum", s.c_str());
        return false;
    }
    // A bound that was not given is -1 and must stay out of the comparison, or "4" would fail as 4
    // > -1.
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
    // The word is tried before the number. It leaves factor at 0, so type has to be read before
    // factor is used.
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

// Scans the groups between the braces with one index, collecting the IDs per node in group and
// over all nodes in seen. Since the IDs are distinct and each is below their count, they must be
// exactly 0 to N-1, so no sorting is needed.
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
    // The first "}" closes the expression, so a second one counts as extra text.
    size_t close = s.find('}');
    if (close == std::string::npos) {
        why = "the expression must end with a \"}\"";
        return false;
    }
    if (!trimmed(s.substr(close + 1)).empty()) {
        why = "extra character(s) are found after \"}\"";
        return false;
    }
    // Drops both braces: in "{(0,3) (1,2)}" close is 12, and the 11 characters from index 1 are
    // "(0,3) (1,2)".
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
        // Only blanks may separate groups; the comma in "(0),(1)" is refused here.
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
            // The token may be empty, as in "()" or "(0,)". That is refused below, once the end of
            // the text and a nested "(" have been given their own reasons.
            std::string tok = body.substr(b, i - b);
            skip();
            // Must come before the reads of body[i] that follow, which need i to be inside the
            // text.
            if (i == body.size()) {
                why = "\"(\" is encountered without a corresponding \")\"";
                return false;
            }
            if (body[i] == '(') {
                why = "left parenthesis cannot be nested";
                return false;
            }
            // The second test catches IDs separated only by a blank: in "(0 1)" the token "0" is
            // followed by "1", not by a comma or ")".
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
            // Steps over the delimiter in both cases; a comma goes round for the next ID, a ")"
            // ends the group.
            if (body[i++] == ')') break;
        }
        g.nodes.push_back(group);
    }
    // An empty group was refused above, so this means there was no group at all, as in "{ }".
    if (seen.empty()) {
        why = "task ID(s) have to be specified within parentheses";
        return false;
    }
    int n = static_cast<int>(seen.size());
    for (int t : seen) {
        // With "{(0,2)}" n is 2, so ID 2 is refused: it would leave 1 without a task.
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
    // The index of an item gives its meaning: 0 type, 1 usage, 2 mode, 3 level. Items with "=" are
    // recognized by their key instead.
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
                // Both fields are needed to notice a repeat, because "max" sets the flag and
                // leaves instances at -1.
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
                // Unlike instances, 0 is accepted here. That is why the repeat test above is ">=
                // 0", with -1 for not given.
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
        // Empty items are passed over before the position test. "en0,,IP" leaves usage unset and
        // sets the mode, and trailing commas do no harm.
        if (it.empty()) continue;
        // Once a keyed item has been seen, positions no longer count, so "en0,instances=2,IP" is
        // refused while "en0,shared,IP,instances=2" is accepted.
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
            // i is 3 here, as higher positions were refused above.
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
