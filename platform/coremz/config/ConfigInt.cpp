/*
 * Turns configuration text into bounded whole numbers and words the complaints about values that
 * do not fit. The parser sorts its input into unset, good and bad, and leaves the choice of a
 * default to the caller. The reporting functions build the log line from the parser's reason and
 * the caller's remedy.
 */
#include "coremz/config/ConfigInt.h"

#include <cerrno>
#include <cstdlib>

#include "coremz/runtime/debug.h"

ConfigIntResult parse_config_int(const char *text, long long lo, long long hi, long long &out,
                                 std::string &why) {
    if (text == nullptr) return CONFIG_INT_UNSET;
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (*p == '\0') return CONFIG_INT_UNSET;
    const char *digits = p;
    if (*digits == '+' || *digits == '-') digits++;
    if (*digits < '0' || *digits > '9') {
        why = "is not a whole number";
        return CONFIG_INT_BAD;
    }
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // condemn a good number.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(p, &end, 10);
    bool overflow = errno == ERANGE;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') end++;
    if (*end != '\0') {
        why = "is not a whole number";
        return CONFIG_INT_BAD;
    }
    if (overflow || v < lo) {
        // An overflowing number comes back clamped, so its sign tells which bound was passed.
        if (overflow && *p != '-') {
            why = "is above the largest value " + std::to_string(hi);
        } else {
            why = "is below the least value " + std::to_string(lo);
        }
        return CONFIG_INT_BAD;
    }
    if (v > hi) {
        why = "is above the largest value " + std::to_string(hi);
        return CONFIG_INT_BAD;
    }
    // Written only on success; otherwise the caller's default in out survives.
    out = v;
    return CONFIG_INT_OK;
}

void report_config_value(const std::string &file, int line, const char *keyword,
                         const std::string &value, const std::string &why,
                         const std::string &then) {
    std::string where = file.empty() ? std::string("(set by the program)")
                                     : file + ", line " + std::to_string(line);
    dprintfx(D_ALWAYS, "%s: %s = \"%s\" %s; %s.\n", where.c_str(), keyword ? keyword : "",
             value.c_str(), why.c_str(), then.c_str());
}

std::string config_default_used(long long def) {
    return "the default " + std::to_string(def) + " is used";
}
