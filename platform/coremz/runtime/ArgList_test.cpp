/*
 * Checks the splitting, refusal and copying rules of ArgList. The helper walks argv up to its null
 * pointer, as exec would, and compares that length with count(), so a misplaced terminator shows
 * up in the tests that use it.
 */
#include "coremz/runtime/ArgList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> words(const ArgList &a) {
    std::vector<std::string> out;
    // Stops at the null pointer and not at count(), so the two can be compared.
    for (char *const *p = a.argv(); *p; p++) out.push_back(*p);
    EXPECT_EQ((int)out.size(), a.count());
    return out;
}

TEST(ArgList, MakeSplitsAtBlanksOnly) {
    struct Case {
        const char *line;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"/bin/echo a b", {"/bin/echo", "a", "b"}},
        {"  \t/usr/bin/prog   -x\t\t1  \n", {"/usr/bin/prog", "-x", "1"}},
        {"single", {"single"}},
        // Nothing a shell would interpret is special here.
        {"prog \"a b\" 'c' $HOME *.c a;b `x` a|b >out \\n",
         {"prog", "\"a", "b\"", "'c'", "$HOME", "*.c", "a;b", "`x`", "a|b", ">out", "\\n"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        ArgList a;
        EXPECT_EQ(a.make(k.line), 0);
        EXPECT_EQ(words(a), k.expected);
        // Index count() is the slot just past the last word.
        EXPECT_EQ(a.argv()[a.count()], nullptr);
    }
}

TEST(ArgList, MakeRejectsLinesWithoutWords) {
    ArgList a;
    EXPECT_NE(a.make(nullptr), 0);
    EXPECT_NE(a.make(""), 0);
    EXPECT_NE(a.make(" \t \n"), 0);
    // A refused line must leave the list empty but still usable as an argv.
    EXPECT_EQ(a.count(), 0);
    EXPECT_EQ(a.argv()[0], nullptr);
}

TEST(ArgList, AddCopiesExactlyTheGivenBytes) {
    ArgList a;
    char buf[] = "program-and-more";
    EXPECT_EQ(a.add(buf, 7), 0);
    EXPECT_EQ(a.add("", 0), 0);   // an empty argument is an argument
    buf[0] = 'X';                 // the list holds its own copy
    EXPECT_EQ(a.make("x y"), 0);  // make appends
    // The two added arguments stay in front of the two words make appends, four in all, so index 4
    // is the first one outside.
    EXPECT_EQ(words(a), (std::vector<std::string>{"program", "", "x", "y"}));
    EXPECT_STREQ(a.arg(0), "program");
    EXPECT_EQ(a.arg(4), nullptr);
    EXPECT_EQ(a.arg(-1), nullptr);

    EXPECT_LT(a.add(nullptr, 3), 0);
    EXPECT_LT(a.add("abc", -1), 0);
    EXPECT_LT(a.add("a\0b", 3), 0);  // would be cut short by exec
    // None of the three refused calls changed the list.
    EXPECT_EQ(a.count(), 4);

    a.clear();
    EXPECT_EQ(a.count(), 0);
    EXPECT_EQ(a.argv()[0], nullptr);
}

}  // namespace
