#include "coremz/runtime/Nls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(Nls, VerifyStringFindsBytesOutsideAscii) {
    struct {
        const char *text;
        int bad;
    } cases[] = {{nullptr, 0},       {"", 0},     {"mzq -u ann", 0}, {"\x7f", 0},
                 {"caf\xc3\xa9", 1}, {"\x80", 1}, {"ok\xff", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.bad, nls_verify_string("prog", c.text) != 0) << (c.text ? c.text : "(null)");
}

TEST(Nls, TimeIsTheLocaleDateText) {
    setenv("TZ", "UTC", 1);
    tzset();
    char buf[NLS_TIME_SIZE];
    EXPECT_EQ(buf, NLS_Time_r(buf, 0));
    EXPECT_STREQ("Thu Jan  1 00:00:00 1970", buf);
    NLS_Time_r(buf, 1700000000);
    EXPECT_STREQ("Tue Nov 14 22:13:20 2023", buf);
}

TEST(Nls, CatalogTextFallsBackToTheDefaultAndStaysValid) {
    const char *a = mzcatgets(9999, 1, "%1$s: no such message\n");
    EXPECT_STREQ("%1$s: no such message\n", a);
    const char *b = mzcatgets(9999, 2, "other");
    EXPECT_STREQ("%1$s: no such message\n", a);
    EXPECT_STREQ("other", b);
}

}  // namespace
