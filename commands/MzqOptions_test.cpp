/*
 * Checks the option exclusions through the two public functions of MzqOptions, each with a table
 * of option letters, the expected message and the expected usage flag. Messages are compared
 * whole, so the tests pass only if the catalog lookup yields the default wording, and a changed
 * text in the rules has to be changed here as well.
 */
#include "commands/MzqOptions.h"

#include <gtest/gtest.h>

namespace {

// Each row plays one parsing step: opt has just been read and seen holds the letters before it.
// The accepted rows cover an empty seen, a letter that no rule names ('W', which must not be taken
// for 'w', since -u after -w is refused), and a pair without a rule (-w after -h).
TEST(MzqOptions, RefusalsAgainstEarlierOptions) {
    struct Case {
        char opt;
        const char *seen;
        const char *message;  // "" when accepted
        // The flag is part of the expectation because it varies between refusals of the same
        // option: a job list after -u comes without the short usage, a job list after -c with it.
        bool usage;
    } cases[] = {
        {'l', "", "", false},
        {'u', "W", "", false},
        {'l', "r", "mzq: 2512-038 The -l option and the -r option are not compatible.\n", true},
        {'s', "c", "mzq: 2512-038 The -s option and the -c option are not compatible.\n", true},
        {'c', "s", "mzq: 2512-264 The -c option and the -s option are incompatible.\n", true},
        {'u', "s", "mzq: 2512-253 The -u option and the -s option are incompatible.\n", true},
        {'u', "p", "mzq: 2512-285 The -u option and the -p option are incompatible.\n", true},
        {'u', "J",
         "mzq: 2512-261 The -u option can not be used when a job list has already been "
         "specified.\n",
         true},
        {'J', "J", "mzq: 2512-273 A job list can be specified only once.\n", true},
        {'J', "u",
         "mzq: 2512-274 A job list can not be specified when a user list has also been "
         "specified.\n",
         false},
        {'J', "c",
         "mzq: 2512-254 The -c option can not be used when a job list is also specified.\n", true},
        {'x', "f",
         "mzq: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n",
         true},
        {'d', "l",
         "mzq: 2512-039 The -d option is not compatible with any of the following options: -l, "
         "-s, -f, -c, -u, -w, -r, -p, -R or -b.\n",
         true},
        // The first earlier option of the row's order is named.
        {'p', "sb", "mzq: 2512-038 The -p option and the -b option are not compatible.\n", true},
        // The options whose own refusals come before, between or after
        // the plain pairs: each of its kinds once.
        {'J', "R",
         "mzq: 2512-254 The -R option can not be used when a job list is also specified.\n", true},
        {'R', "d", "mzq: 2512-038 The -R option and the -d option are not compatible.\n", true},
        {'R', "J",
         "mzq: 2512-254 The -R option can not be used when a job list is also specified.\n", true},
        {'c', "pw", "mzq: 2512-286 The -c option and the -p option are incompatible.\n", true},
        {'c', "dJ", "mzq: 2512-038 The -c option and the -d option are not compatible.\n", true},
        {'c', "J",
         "mzq: 2512-254 The -c option can not be used when a job list is also specified.\n", true},
        {'d', "bl", "mzq: 2512-038 The -d option and the -b option are not compatible.\n", true},
        {'u', "wJ", "mzq: 2512-038 The -u option and the -w option are not compatible.\n", true},
        {'x', "w", "mzq: 2512-038 The -x option and the -w option are not compatible.\n", true},
        {'w', "h", "", false},
    };
    for (const Case &c : cases) {
        // Starts as the opposite of the expected value, so a call that forgets to set usage fails
        // the check below instead of passing by luck.
        bool usage = !c.usage;
        // The letters are printed on failure to identify the row: opt 'p' with seen "sb" shows as
        // "psb".
        EXPECT_EQ(MzqOptions::refusal(c.opt, c.seen, usage), c.message) << c.opt << c.seen;
        EXPECT_EQ(usage, c.usage) << c.opt << c.seen;
    }
}

// The rows reach each return of finalRefusal() at least once. "s" and "sJ" form a pair: the first
// is refused for want of a job list, the second shows that adding one is enough.
TEST(MzqOptions, ChecksAfterTheLastOption) {
    struct Case {
        const char *seen;
        const char *message;
        bool usage;
    } cases[] = {
        {"uW", "", false},
        {"Xx", "mzq: 2512-038 The -X option and the -x or -w option are not compatible.\n", false},
        {"d", "mzq: 2512-416 The -d option must be specified with the -x option.\n", false},
        {"s", "mzq: 2512-255 A job list must be specified if the -s option is used.\n", true},
        {"sJ", "", false},
        {"p", "mzq: 2512-287 A job list must be specified if the -p option is used.\n", true},
        {"hJ",
         "mzq: 2512-277 The -h option is compatible with a job list only when the -s option is "
         "also specified.\n",
         true},
    };
    for (const Case &c : cases) {
        // Inverted for the same reason as above; it matters most for the accepted rows, where
        // usage must be false although no message is built.
        bool usage = !c.usage;
        EXPECT_EQ(MzqOptions::finalRefusal(c.seen, usage), c.message) << c.seen;
        EXPECT_EQ(usage, c.usage) << c.seen;
    }
}

}  // namespace
