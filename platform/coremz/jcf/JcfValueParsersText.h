// Small text helpers shared by the value parsers of job command file
// statements (JcfValueParsers*.cpp); not for use outside them.
#ifndef COREMZ_JCFVALUEPARSERSTEXT_H
#define COREMZ_JCFVALUEPARSERSTEXT_H

#include <strings.h>

#include <cctype>
#include <climits>
#include <string>
#include <vector>

namespace jcf_text {

// Copy of [b, e) with blanks trimmed on both sides.
inline std::string trimmed(const char *b, const char *e) {
    while (b < e && isspace(static_cast<unsigned char>(*b))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(e[-1]))) --e;
    return std::string(b, e);
}

inline std::string trimmed(const std::string &s) { return trimmed(s.data(), s.data() + s.size()); }

inline std::vector<std::string> splitAt(const std::string &s, char sep) {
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

inline std::vector<std::string> words(const std::string &s) {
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

inline bool allDigits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Unsigned decimal digits into *v; false on overflow or no digits.
inline bool digitsValue(const std::string &s, long long &v) {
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

inline bool caseEq(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

inline bool isUnlimitedWord(const std::string &s) {
    return caseEq(s, "unlimited") || caseEq(s, "rlim_infinity");
}

// Splits "N unit" / "Nunit" into the digits and the unit (unit may be empty).
inline bool splitAmount(const std::string &s, std::string &num, std::string &unit) {
    size_t i = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == 0) return false;
    num = s.substr(0, i);
    unit = trimmed(s.substr(i));
    return true;
}

// value * mult, false when the product leaves 64 bits.
inline bool scaled(long long value, long long mult, long long &out) {
    if (mult != 0 && value > LLONG_MAX / mult) return false;
    out = value * mult;
    return true;
}

}  // namespace jcf_text

#endif
