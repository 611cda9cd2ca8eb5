/*
 * Decides whether an option of the queue query command clashes with the options already given, and
 * words the message for it. refusal() walks the kRules table for one newly parsed option, while
 * finalRefusal() tests the complete set for combinations that need a partner option. Both read a
 * string of option letters and answer with a text and the usage flag. No state is kept between
 * calls, so the caller has to collect the letters itself.
 */
#include "MzqOptions.h"

#include <cstdio>

#include "coremz/runtime/Nls.h"

namespace {

const char *kProgram = "mzq";

// The program name is argument 1, a is 2 and b is 3; texts pick them by position and may leave
// some unused. A message longer than 511 characters is cut off.
std::string format(int set, int number, const char *text, const char *a = "", const char *b = "") {
    char buf[512];
    snprintf(buf, sizeof buf, mzcatgets(set, number, text), kProgram, a, b);
    return buf;
}

std::string flag(char c) { return c == 'J' ? std::string("a job list") : std::string("-") + c; }

std::string incompatible(char opt, char earlier) {
    return format(1, 35, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                  flag(opt).c_str(), flag(earlier).c_str());
}

bool has(const std::string &seen, char c) { return seen.find(c) != std::string::npos; }

// The first of letters that was seen; 0 for none.
char firstSeen(const char *letters, const std::string &seen) {
    // The order of letters decides, not the order typed: letters "buxrfcwdRhs" with seen "sb" give
    // 'b'.
    for (const char *p = letters; *p; p++)
        if (has(seen, *p)) return *p;
    return 0;
}

std::string msg14(int number, const char *text, const char *a = "") {
    return format(14, number, text, a);
}

// One refusal of an option after earlier ones: opt after any of earlier
// is refused with the message number of set (text its default, a and b
// its second and third arguments; a null a names the first of earlier
// seen), or with no text by 2512-038 naming opt and the first of earlier
// seen. The rules of an option are tried in the order they stand; usage is
// whether the short usage follows.
struct Rule {
    char opt;
    const char *earlier;
    int set = 0, number = 0;
    const char *text = nullptr;
    const char *a = "";
    const char *b = "";
    bool usage = true;
};

// Shared by the J, R and c rows, so that "-c, then a job list" and "a job list, then -c" read the
// same: the J row leaves a null to name the earlier option, the others name their own.
const char *const kJobListAlso =
    "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n";

// A row works in one direction only: -c after -s finds the c row (2512-264), -s after -c the s row
// (2512-038). A pair to be refused in both orders needs an entry under each letter. Among rows of
// one option the upper one wins, so -d after "bl" reports -b and never reaches the long list.
const Rule kRules[] = {
    {'J', "J", 14, 344, "%1$s: 2512-273 A job list can be specified only once.\n"},
    {'J', "u", 14, 345,
     "%1$s: 2512-274 A job list can not be specified when a user list has also been "
     "specified.\n",
     "", "", false},
    {'J', "cR", 14, 643, kJobListAlso, nullptr},
    {'R', "bspwd"},
    {'R', "J", 14, 643, kJobListAlso, "-R"},
    {'b', "sprfwdl"},
    {'c', "s", 14, 335, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n"},
    {'c', "p", 14, 350, "%1$s: 2512-286 The -c option and the -p option are incompatible.\n"},
    {'c', "wd"},
    {'c', "J", 14, 643, kJobListAlso, "-c"},
    {'d', "b"},
    {'d', "fsuRlwrcp", 1, 36,
     "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: "
     "%3$s.\n",
     "-d", "-l, -s, -f, -c, -u, -w, -r, -p, -R or -b"},
    {'f', "lspxrwd"},
    {'l', "rfwdb"},
    {'p', "buxrfcwdRhs"},
    {'r', "lspxfwdb"},
    {'s', "buxrfcwdRp"},
    {'u', "s", 14, 330, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n"},
    {'u', "p", 14, 349, "%1$s: 2512-285 The -u option and the -p option are incompatible.\n"},
    {'u', "w"},
    {'u', "J", 14, 332,
     "%1$s: 2512-261 The -u option can not be used when a job list has already been "
     "specified.\n"},
    {'w', "lfspxrcRdb"},
    {'x', "rsfp", 14, 338,
     "%1$s: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n"},
    {'x', "w"},
};

}  // namespace

std::string MzqOptions::refusal(char opt, const std::string &seen, bool &usage) {
    for (const Rule &r : kRules) {
        if (r.opt != opt) continue;
        char e = firstSeen(r.earlier, seen);
        if (e == 0) continue;
        usage = r.usage;
        if (r.text == nullptr) return incompatible(opt, e);
        // The string from flag(e) lives until this statement ends, which is long enough because
        // format() copies it into its buffer.
        return format(r.set, r.number, r.text, r.a != nullptr ? r.a : flag(e).c_str(), r.b);
    }
    usage = false;
    return "";
}

std::string MzqOptions::finalRefusal(const std::string &seen, bool &usage) {
    usage = false;
    if (has(seen, 'X') && firstSeen("xw", seen))
        return format(1, 35,
                      "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                      "-X", "-x or -w");
    if (has(seen, 'd') && !has(seen, 'x'))
        return format(14, 701,
                      "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n",
                      "-d", "-x");
    // The refusals from here on are followed by the short usage; the two above are not.
    usage = true;
    if (has(seen, 's') && !has(seen, 'J'))
        return msg14(331,
                     "%1$s: 2512-255 A job list must be specified if the -s option is used.\n");
    if (has(seen, 'p') && !has(seen, 'J'))
        return msg14(351,
                     "%1$s: 2512-287 A job list must be specified if the -p option is used.\n");
    // Either -s or -w lets -h stand beside a job list: "hJ" is refused, "hJs" and "hJw" pass.
    if (has(seen, 'J') && has(seen, 'h') && !firstSeen("sw", seen))
        return msg14(348,
                     "%1$s: 2512-277 The -h option is compatible with a job list only when the -s "
                     "option is also specified.\n");
    usage = false;
    return "";
}
