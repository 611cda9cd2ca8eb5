#include "MzqOptions.h"

#include <cstdio>

#include "coremz/runtime/Nls.h"

namespace {

const char *kProgram = "mzq";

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
    for (const char *p = letters; *p; p++)
        if (has(seen, *p)) return *p;
    return 0;
}

std::string msg14(int number, const char *text, const char *a = "") {
    return format(14, number, text, a);
}

}  // namespace

std::string MzqOptions::refusal(char opt, const std::string &seen, bool &usage) {
    usage = true;
    char e = 0;
    switch (opt) {
        case 'J':
            if (has(seen, 'J'))
                return msg14(344, "%1$s: 2512-273 A job list can be specified only once.\n");
            if (has(seen, 'u')) {
                usage = false;
                return msg14(345,
                             "%1$s: 2512-274 A job list can not be specified when a user list "
                             "has also been specified.\n");
            }
            if (has(seen, 'c') || has(seen, 'R'))
                return msg14(643,
                             "%1$s: 2512-254 The %2$s option can not be used when a job list is "
                             "also specified.\n",
                             has(seen, 'c') ? "-c" : "-R");
            break;
        case 'R':
            if ((e = firstSeen("bspwd", seen))) return incompatible(opt, e);
            if (has(seen, 'J'))
                return msg14(643,
                             "%1$s: 2512-254 The %2$s option can not be used when a job list is "
                             "also specified.\n",
                             "-R");
            break;
        case 'b':
            if ((e = firstSeen("sprfwdl", seen))) return incompatible(opt, e);
            break;
        case 'c':
            if (has(seen, 's'))
                return msg14(335,
                             "%1$s: 2512-264 The -c option and the -s option are incompatible.\n");
            if (has(seen, 'p'))
                return msg14(350,
                             "%1$s: 2512-286 The -c option and the -p option are incompatible.\n");
            if ((e = firstSeen("wd", seen))) return incompatible(opt, e);
            if (has(seen, 'J'))
                return msg14(643,
                             "%1$s: 2512-254 The %2$s option can not be used when a job list is "
                             "also specified.\n",
                             "-c");
            break;
        case 'd':
            if (has(seen, 'b')) return incompatible(opt, 'b');
            if (firstSeen("fsuRlwrcp", seen))
                return format(1, 36,
                              "%1$s: 2512-039 The %2$s option is not compatible with any of the "
                              "following options: %3$s.\n",
                              "-d", "-l, -s, -f, -c, -u, -w, -r, -p, -R or -b");
            break;
        case 'f':
            if ((e = firstSeen("lspxrwd", seen))) return incompatible(opt, e);
            break;
        case 'l':
            if ((e = firstSeen("rfwdb", seen))) return incompatible(opt, e);
            break;
        case 'p':
            if ((e = firstSeen("buxrfcwdRhs", seen))) return incompatible(opt, e);
            break;
        case 'r':
            if ((e = firstSeen("lspxfwdb", seen))) return incompatible(opt, e);
            break;
        case 's':
            if ((e = firstSeen("buxrfcwdRp", seen))) return incompatible(opt, e);
            break;
        case 'u':
            if (has(seen, 's'))
                return msg14(330,
                             "%1$s: 2512-253 The -u option and the -s option are incompatible.\n");
            if (has(seen, 'p'))
                return msg14(349,
                             "%1$s: 2512-285 The -u option and the -p option are incompatible.\n");
            if (has(seen, 'w')) return incompatible(opt, 'w');
            if (has(seen, 'J'))
                return msg14(332,
                             "%1$s: 2512-261 The -u option can not be used when a job list has "
                             "already been specified.\n");
            break;
        case 'w':
            if ((e = firstSeen("lfspxrcRdb", seen))) return incompatible(opt, e);
            break;
        case 'x':
            if (firstSeen("rsfp", seen))
                return msg14(338,
                             "%1$s: 2512-267 The -x option is not compatible with the -s, -p, -r, "
                             "or -f options.\n");
            if (has(seen, 'w')) return incompatible(opt, 'w');
            break;
        default:
            break;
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
    usage = true;
    if (has(seen, 's') && !has(seen, 'J'))
        return msg14(331,
                     "%1$s: 2512-255 A job list must be specified if the -s option is used.\n");
    if (has(seen, 'p') && !has(seen, 'J'))
        return msg14(351,
                     "%1$s: 2512-287 A job list must be specified if the -p option is used.\n");
    if (has(seen, 'J') && has(seen, 'h') && !firstSeen("sw", seen))
        return msg14(348,
                     "%1$s: 2512-277 The -h option is compatible with a job list only when the -s "
                     "option is also specified.\n");
    usage = false;
    return "";
}
