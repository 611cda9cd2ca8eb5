/*
 * Turns a text of blank-separated Name(amount) items into a list of names and amounts.
 * jcfScanResources does the reading: it stops with 1 only when the item syntax breaks, and records
 * a bad name, a repeat or a bad amount as flags on the entry. Two callers then treat the flags
 * differently: ParseConsumableResourceNameCount copies flagged entries into C arrays for its
 * caller to judge, while jcfParseResources refuses the text or drops and notes the entry. Each
 * builds its result locally and hands it over at the end.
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

// ---- consumable resources -------------------------------------------

bool IsAValidConsumableResourceName(const char *name) {
    // The null test must come first. An empty name fails here too, since its terminating zero is
    // not a letter, so the loop can start at name + 1.
    if (name == nullptr || !isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (const char *p = name + 1; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

// Decides whether an amount may carry a unit; an amount with a unit becomes megabytes. The
// comparison ignores case, as the duplicate check does.
bool jcfIsMemoryResource(const char *name) {
    return strcasecmp(name, "ConsumableMemory") == 0 ||
           strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name, "ConsumableLargePageMemory") == 0;
}

// Returns 0 and replaces out, or returns 1 with a reason in why and leaves out as it was. The text
// must not be null. Blank text gives 0 and an empty list.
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
        // Stopping at a second "(" as well makes A((1)) fail the test for ")" below.
        const char *vb = ++p;
        while (*p && *p != ')' && *p != '(') ++p;
        if (*p != ')') {
            why.sprintf("the value of the resource \"%s\" is not followed by \")\"", name.c_str());
            return 1;
        }
        std::string value = trimmed(vb, p);
        ++p;
        // Without this test A(1)B(2) would pass as two items.
        if (*p && !isspace(static_cast<unsigned char>(*p))) {
            why.sprintf("a blank must follow \"%s(%s)\"", name.c_str(), value.c_str());
            return 1;
        }

        JcfResourceEntry e;
        e.name = name.c_str();
        // nameFlag is 1 for a malformed name and 2 for a repeat. The scan goes on either way.
        if (!IsAValidConsumableResourceName(name.c_str())) e.nameFlag = 1;
        for (const JcfResourceEntry &prev : entries) {
            // Names that failed validation are never matched, so they keep flag 1. In A(1) a(2)
            // A(3) the second and third entries both get 2 and the first stays 0.
            if (e.nameFlag == 0 && prev.nameFlag != 1 && strcasecmp(prev.name, name.c_str()) == 0)
                e.nameFlag = 2;
        }
        std::string num, unit;
        if (!splitAmount(value, num, unit)) {
            e.amountFlag = 1;
        } else {
            bool memory = jcfIsMemoryResource(name.c_str());
            long long v;
            // splitAmount has already ensured at least one digit, so a failure here can only mean
            // overflow.
            if (!digitsValue(num, v)) {
                e.amountFlag = 2;
                e.amount = LLONG_MAX;
            } else if (unit.empty()) {
                // A plain number is stored as it stands, so ConsumableMemory(100) counts as 100
                // megabytes.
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
                        // For 2 gb the factor is 2^30 / 2^20 = 1024 and the result 2048. Dividing
                        // the unit first keeps the product small, so only a result too large in
                        // megabytes overflows.
                        if (scaled(v, mult / mb, r)) {
                            e.amount = r;
                        } else {
                            e.amountFlag = 2;
                            e.amount = LLONG_MAX;
                        }
                    } else {
                        // v * mult may overflow only when v is huge; divide first.
                        long long per = mb / mult;
                        // For 1500 kb, per is 1024, which gives 1 and a remainder, hence 2.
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

// C form of the scan, where null text counts as empty. Returns the same code as *result: 0, 1 for
// broken syntax, 2 when memory runs out. Flagged entries still come back with 0, so the caller
// must check both flag arrays. The caller owns each name and the four arrays and releases them
// with free.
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
    // Zeroed memory matters here: if a strdup fails midway, the cleanup frees all n slots, and
    // those not yet filled must be null.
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

// On failure out and notes stay unchanged. On success out is replaced, while the new notes are
// appended to those already there.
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
        // Tested before the repeat is skipped, so Licenses(3) Licenses(x) is refused as a whole
        // rather than reduced to its first item.
        if (e.amountFlag == 1) {
            why.sprintf("the value of the consumable resource \"%s\" is not valid", e.name.data());
            return false;
        }
        if (e.nameFlag == 2) {
            newNotes.push_back(string::format(
                "The consumable resource \"%s\" is specified more than once. Accepting only the "
                "first specification.",
                e.name.data()));
            // A dropped repeat leaves before the overflow test and so yields one note, not two.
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
