/*
 * Looks up message texts in a catalog that is opened on first use, and falls back to the caller's
 * default text when the catalog or the message is missing. One mutex guards the catalog handle and
 * the flag that says an open was tried. A text from the catalog is handed out only if it takes the
 * same printf arguments as the default, because the caller will format it with arguments chosen
 * for the default.
 */
#include "coremz/runtime/Catalog.h"

#include <nl_types.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "coremz/runtime/ForkGuard.h"

namespace {

std::mutex g_mu;
// catopen reports failure with -1 and not with null, so -1 also stands for "not open".
nl_catd g_catd = reinterpret_cast<nl_catd>(-1);
bool g_tried = false;  // an open was attempted (lazily or explicitly)

bool catdValid(nl_catd c) { return c != reinterpret_cast<nl_catd>(-1); }

// The caller holds g_mu. The old catalog is closed first, and g_tried is set even if the open
// fails, so message() does not search the disk again on every call.
int openLocked(const char *name) {
    if (catdValid(g_catd)) catclose(g_catd);
    g_catd = reinterpret_cast<nl_catd>(-1);
    g_tried = true;
    if (name == nullptr || *name == '\0') name = "miroz.cat";
    // A name with a slash is an exact path, and the environment is not consulted. For a plain name
    // MIROZ_CATALOG is tried first, then the name itself.
    if (strchr(name, '/') == nullptr) {
        const char *env = secure_getenv("MIROZ_CATALOG");
        if (env != nullptr && *env != '\0') g_catd = catopen(env, NL_CAT_LOCALE);
    }
    if (!catdValid(g_catd)) g_catd = catopen(name, NL_CAT_LOCALE);
    return catdValid(g_catd) ? 0 : -1;
}

// Argument kinds as va_arg reads them.
enum ArgKind : char {
    kNone = 0,
    kInt = 'i',         // int and everything promoted to it, wint_t
    kLong = 'l',        // 64-bit integers: l, ll, q, j, z, t
    kDouble = 'd',      // double
    kLongDouble = 'D',  // long double
    kString = 's',      // char *
    kWString = 'w',     // wchar_t *
    kPointer = 'p',     // void *
};

const int kMaxArg = 64;

// Records that argument n has this kind. Using one argument twice is allowed only with the same
// kind: "%1$d %1$s" is refused. Slot 0 stays unused because printf counts from 1.
bool setArg(std::vector<char> &args, int n, char kind) {
    if (n < 1 || n > kMaxArg) return false;
    if (static_cast<int>(args.size()) <= n) args.resize(static_cast<size_t>(n) + 1, kNone);
    if (args[static_cast<size_t>(n)] != kNone && args[static_cast<size_t>(n)] != kind) return false;
    args[static_cast<size_t>(n)] = kind;
    return true;
}

int readNumber(const char *&p) {
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        // Further digits are skipped but not added, so a long number cannot overflow. It still
        // ends up far above kMaxArg and is refused.
        if (n < 100000) n = n * 10 + (*p - '0');
        p++;
    }
    return n;
}

// Collects the argument kinds of fmt by argument number. False when the
// format is malformed, mixes numbered and plain conversions, or uses %n.
bool parseFormat(const char *fmt, std::vector<char> &args) {
    args.clear();
    if (fmt == nullptr) return false;
    bool numbered = false, plain = false;
    // Number of the next argument for plain conversions. A '*' takes one as well, so "%*d" uses
    // argument 1 for the width and 2 for the value.
    int next = 1;
    // A '*' width or precision: either "*m$" or a plain '*'.
    auto star = [&](const char *&p) -> bool {
        p++;
        const char *q = p;
        int m = readNumber(q);
        if (q != p && *q == '$') {
            p = q + 1;
            numbered = true;
            return setArg(args, m, kInt);
        }
        plain = true;
        return setArg(args, next++, kInt);
    };
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') continue;
        p++;
        if (*p == '%') continue;
        int pos = 0;
        // Reads ahead with q, since digits are a position only if '$' follows. In "%5d" p stays
        // where it was and the 5 is read again as a width.
        const char *q = p;
        int n = readNumber(q);
        if (q != p && *q == '$') {
            pos = n;
            p = q + 1;
            if (pos < 1) return false;
        }
        while (*p && strchr("-+ #0'I", *p)) p++;
        if (*p == '*') {
            if (!star(p)) return false;
        } else {
            readNumber(p);
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                if (!star(p)) return false;
            } else {
                readNumber(p);
            }
        }
        int lng = 0;  // 0 none, 1 l, 2 ll/q/j/z/t, 3 L, -1 h/hh
        if (p[0] == 'h') {
            lng = -1;
            p += p[1] == 'h' ? 2 : 1;
        } else if (p[0] == 'l') {
            lng = p[1] == 'l' ? 2 : 1;
            p += lng;
        } else if (p[0] && strchr("qjzZt", p[0])) {
            lng = 2;
            p++;
        } else if (p[0] == 'L') {
            lng = 3;
            p++;
        }
        char kind;
        switch (*p) {
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                kind = lng >= 1 ? kLong : kInt;
                break;
            case 'c':
            case 'C':
                kind = kInt;
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                kind = lng == 3 ? kLongDouble : kDouble;
                if (lng != 0 && lng != 3 && lng != 1) return false;
                break;
            case 's':
                kind = lng == 1 ? kWString : kString;
                break;
            case 'S':
                kind = kWString;
                break;
            case 'p':
                kind = kPointer;
                break;
            case 'm':  // strerror(errno), takes no argument
                continue;
            default:  // %n, unknown conversions and a format ending in '%'
                // Returning here also keeps the loop from stepping past the terminating NUL when
                // the format ends after '%'.
                return false;
        }
        if (pos > 0) {
            numbered = true;
            if (!setArg(args, pos, kind)) return false;
        } else {
            plain = true;
            if (!setArg(args, next++, kind)) return false;
        }
        if (numbered && plain) return false;
    }
    if (numbered && plain) return false;
    while (!args.empty() && args.back() == kNone) args.pop_back();
    return true;
}

ForkGuard<g_mu> g_forkGuard;

}  // namespace

int Catalog::open(const char *name) {
    std::lock_guard<std::mutex> lk(g_mu);
    return openLocked(name);
}

void Catalog::close() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (catdValid(g_catd)) catclose(g_catd);
    g_catd = reinterpret_cast<nl_catd>(-1);
    // Lets the next message() open the default catalog again.
    g_tried = false;
}

bool Catalog::isOpen() {
    std::lock_guard<std::mutex> lk(g_mu);
    return catdValid(g_catd);
}

bool Catalog::formatsAgree(const char *fmt, const char *ref) {
    std::vector<char> a, b;
    // Compares by argument number and not by order in the text, so a translation may reorder:
    // "%2$s %1$d" agrees with "%d %s".
    return parseFormat(fmt, a) && parseFormat(ref, b) && a == b;
}

string Catalog::message(int set, int number, const char *default_text) {
    if (default_text == nullptr) default_text = "";
    string text;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (!g_tried) openLocked(nullptr);
        if (!catdValid(g_catd)) return string(default_text);
        static const char kMissing[] = "";
        const char *t = catgets(g_catd, set, number, kMissing);
        // catgets returns the very pointer it was given when the message is missing, so comparing
        // addresses tells that apart from an empty message in the catalog.
        if (t == nullptr || t == kMissing) return string(default_text);
        // Taken while the lock is held, because the text belongs to the catalog and another thread
        // could close it.
        text = t;
    }
    if (!formatsAgree(text.data(), default_text)) return string(default_text);
    return text;
}
