/*
 * Reads number lists joined by x, such as 4x4x8, and sets of MCM affinity options. The vector form
 * of parseDimension does the splitting; the array form and jcfParseZbShape build on it, the latter
 * adding the demand for three positive numbers. The parsers fill local values first, so a refused
 * text leaves the caller's results unchanged, apart from the array pointer, which is set to null.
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

// ---- Zorbane and MCM --------------------------------------------------

int parseDimension(const char *text, std::vector<int> &parts) {
    // Only the outer blanks are removed, so 1 x2 is refused, as is an empty part in 1xx3. Null or
    // empty text gives one empty part and therefore 0, which means failure.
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

// On success the caller must free the array. On failure, a failed malloc included, *parts is null.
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
    // The count is tested first because p may be empty. Zeros need their own test, since
    // parseDimension accepts 0x2x3 as three parts.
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
    // The group picks the slot a word competes for, and the value is what that slot receives. The
    // search loop below has its bound of 8 written out, so it must change together with this
    // table.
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
        // A slot that is still negative is free. Once filled, it makes later words of its group,
        // even the same word again, end as a note that names the first word as it was typed.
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
