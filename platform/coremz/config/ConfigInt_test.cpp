/*
 * Checks the integer parser of the configuration against tables of accepted, refused and blank
 * texts, and checks the arithmetic behind the interval bound. Each table row carries its own
 * bounds, so the tests cover the limits as well as the syntax. Results start from odd values,
 * which show whether the parser wrote to them.
 */
#include "coremz/config/ConfigInt.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Bounds are inclusive, as the rows that sit on them show, and "007" is 7 because the base is
// fixed at ten.
TEST(ConfigInt, ReadsWholeNumbersWithinTheBounds) {
    const struct {
        const char *text;
        long long lo, hi, want;
    } good[] = {
        {"120", 0, 1000, 120},
        {"  42\t", 0, 100, 42},
        {"-5", -10, 10, -5},
        {"+7", 0, 10, 7},
        {"0", 0, 0, 0},
        {"007", 0, 10, 7},
        {"65535", 1, 65535, 65535},
        {"-2147483648", INT_MIN, INT_MAX, INT_MIN},
        {"2147483647", INT_MIN, INT_MAX, INT_MAX},
    };
    for (const auto &g : good) {
        long long v = -999;
        std::string why;
        EXPECT_EQ(CONFIG_INT_OK, parse_config_int(g.text, g.lo, g.hi, v, why)) << g.text;
        EXPECT_EQ(g.want, v) << g.text;
    }
}

// The exact reason is compared too, since it ends up in the log. The two overlong numbers check
// that overflow names the bound on the side of the sign.
TEST(ConfigInt, RefusesWhatIsNoWholeNumberOrOutOfBounds) {
    const struct {
        const char *text;
        long long lo, hi;
        const char *why;
    } bad[] = {
        {"abc", 0, 65535, "is not a whole number"},
        {"10 minutes", 0, 1000, "is not a whole number"},
        {"often", 0, 1000, "is not a whole number"},
        {"60s", INT_MIN, INT_MAX, "is not a whole number"},
        {"1.5", 0, 10, "is not a whole number"},
        {"0x10", 0, 100, "is not a whole number"},
        {"- 5", -10, 10, "is not a whole number"},
        {"5 5", 0, 100, "is not a whole number"},
        {"+", 0, 10, "is not a whole number"},
        {"-5", 0, 1000, "is below the least value 0"},
        {"-1", 0, INT_MAX, "is below the least value 0"},
        {"70000", 1, 65535, "is above the largest value 65535"},
        {"2147483648", INT_MIN, INT_MAX, "is above the largest value 2147483647"},
        {"99999999999999999999999", 0, INT_MAX, "is above the largest value 2147483647"},
        {"-99999999999999999999999", INT_MIN, INT_MAX, "is below the least value -2147483648"},
        {"3000000", 0, MAX_CONFIG_INTERVAL_SECONDS, "is above the largest value 2000000"},
    };
    for (const auto &b : bad) {
        long long v = 12345;
        std::string why;
        EXPECT_EQ(CONFIG_INT_BAD, parse_config_int(b.text, b.lo, b.hi, v, why)) << b.text;
        EXPECT_EQ(b.why, why) << b.text;
        EXPECT_EQ(12345, v) << b.text << ": a refused value leaves the result alone";
    }
}

// Unset must leave the result untouched as well, for callers that put their default there
// beforehand.
TEST(ConfigInt, BlankIsUnset) {
    for (const char *text : {static_cast<const char *>(nullptr), "", "   ", "\t"}) {
        long long v = 3;
        std::string why;
        EXPECT_EQ(CONFIG_INT_UNSET, parse_config_int(text, 0, 10, v, why));
        EXPECT_EQ(3, v);
    }
}

TEST(ConfigInt, IntervalBoundKeepsMillisecondsInAnInt) {
    // 2000000 times 1000 is 2000000000, just under the 2147483647 of a 32-bit int. The product is
    // formed in long long so that the test itself cannot overflow.
    EXPECT_LE((long long)MAX_CONFIG_INTERVAL_SECONDS * 1000, (long long)INT_MAX);
    // Five times the bound (the negotiator's parallel hold) fits too.
    EXPECT_LE((long long)MAX_CONFIG_INTERVAL_SECONDS * 5, (long long)INT_MAX);
}

}  // namespace
