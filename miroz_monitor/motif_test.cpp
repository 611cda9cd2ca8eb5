// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/motif.h"

namespace {

TEST(MessageArea, WholeLinesGoFromTheFront) {
    struct Case {
        std::string text;
        size_t max;
        std::string kept;
    } cases[] = {
        {"one\ntwo\nthree\n", 100, "one\ntwo\nthree\n"},
        {"one\ntwo\nthree\n", 14, "one\ntwo\nthree\n"},
        {"one\ntwo\nthree\n", 13, "two\nthree\n"},
        {"one\ntwo\nthree\n", 10, "two\nthree\n"},
        {"one\ntwo\nthree\n", 9, "three\n"},
        {"one\ntwo\nthree\n", 6, "three\n"},
        // A last line longer than the most kept is cut from its end.
        {"one\nlonglongline", 5, "gline"},
        {"one\ntwo\n", 0, "one\ntwo\n"},  // no limit
    };
    for (const Case &c : cases) EXPECT_EQ(c.kept, trim_to_whole_lines(c.text, c.max)) << c.max;
}

TEST(MainTitle, NamesBothClustersOnlyWithARemoteOne) {
    EXPECT_EQ("Miroz", main_title("", "", "Miroz"));
    EXPECT_EQ("Miroz", main_title("home", "", "Miroz"));
    EXPECT_EQ("home->East: Miroz", main_title("home", "East", "Miroz"));
}

}  // namespace
