/*
 * Checks both rule parsers with tables of texts: well-formed ones against the exact names and
 * numbers recorded, malformed ones against part of the reason given. Each case gets a fresh rule
 * and reason string, because the parsers add to the rule they are handed. The helpers texts and
 * numbers turn the rule's vectors into standard ones that gtest can compare and print.
 */
#include "coremz/model/ClassRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies element by element in index order, so the comparisons check the order of the entries as
// well as their values.
std::vector<std::string> texts(const Vector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
    return out;
}

std::vector<int> numbers(const Vector<int> &v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
    return out;
}

// Besides plain rules the table covers blank text, which gives a rule without entries, a limit of
// 0, the largest int as a limit, and a repeated class, which the parser records twice without
// merging.
TEST(StartClassRules, WellFormedRules) {
    struct Case {
        const char *text;
        std::vector<std::string> names;
        std::vector<int> limits;
        std::vector<std::string> excluded;
    } cases[] = {
        {"", {}, {}, {}},
        {"  \t ", {}, {}, {}},
        {"big 2", {"big"}, {2}, {}},
        {"big 2, small 0,allclasses 8", {"big", "small", "allclasses"}, {2, 0, 8}, {}},
        // The reserved name in any case is recorded in one spelling; other
        // names keep their case.
        {"Big 1, AllClasses 8 except big Small", {"Big", "allclasses"}, {1, 8}, {"big", "Small"}},
        {"allclasses 4 EXCEPT a, allclasses 6 except b",
         {"allclasses", "allclasses"},
         {4, 6},
         {"a", "b"}},
        {"big 2, big 3", {"big", "big"}, {2, 3}, {}},  // readers take the later one
        {"big 2147483647", {"big"}, {2147483647}, {}},
    };
    for (const Case &c : cases) {
        StartClassRule r;
        string why;
        // ASSERT, not EXPECT: after a refused text the contents of the rule are unspecified, so
        // the comparisons below would mean nothing.
        ASSERT_TRUE(parse_start_class(c.text, false, r, why)) << c.text << ": " << why.data();
        EXPECT_EQ(r.count(), int(c.names.size())) << c.text;
        EXPECT_EQ(texts(r.class_names), c.names) << c.text;
        EXPECT_EQ(numbers(r.limits), c.limits) << c.text;
        EXPECT_EQ(texts(r.excluded_classes), c.excluded) << c.text;
    }
}

// The first case spells out the start of the message, entry number and quoted words included; the
// others look only for the part that tells one refusal from another. 2147483648 is one above the
// largest int. "big 2,, small 1" must blame entry 2, the gap, and not the entry after it.
TEST(StartClassRules, MalformedRulesAreRefusedWithTheEntry) {
    struct Case {
        const char *text;
        bool cluster_wide;
        const char *reason;  // part of the reason given
    } cases[] = {
        {"big", false, "entry 1 \"big\": expected a class name and a limit"},
        {"big two", false, "expected a class name and a limit"},
        {"big -1", false, "limit of 0 or more"},
        {"big 2147483648", false, "limit of 0 or more"},
        {"big 2,", false, "entry 2 is empty"},
        {", big 2", false, "entry 1 is empty"},
        {"big 2,, small 1", false, "entry 2 is empty"},
        {"big 2 small 1", false, "expected a class name and a limit only"},
        {"big 2 except small", false, "expected a class name and a limit only"},
        {"allclasses 8 but small", false, "expected \"except\""},
        {"allclasses 8 except", false, "\"except\" names no class"},
        {"allclasses 8 except allclasses", false, "must be followed by class names"},
        {"a=b 2", false, "not a class name"},
        // The limits for every class name classes only.
        {"allclasses 8", true, "cannot be limited for every class"},
        {"big 2 except small", true, "a class name and a limit only"},
    };
    for (const Case &c : cases) {
        StartClassRule r;
        string why;
        // EXPECT lets the remaining cases run after one fails, and the text streamed behind it
        // tells which case it was.
        EXPECT_FALSE(parse_start_class(c.text, c.cluster_wide, r, why)) << c.text;
        EXPECT_NE(std::string(why.data()).find(c.reason), std::string::npos)
            << c.text << " gave: " << why.data();
    }
}

// The cluster-wide form accepts ordinary entries just as a class's own rule does; its refusals of
// "allclasses" and "except" are in the malformed table above.
TEST(StartClassRules, ClusterWideFormTakesPlainLimits) {
    StartClassRule r;
    string why;
    ASSERT_TRUE(parse_start_class("big 2, small 4", true, r, why)) << why.data();
    EXPECT_EQ(texts(r.class_names), (std::vector<std::string>{"big", "small"}));
    EXPECT_EQ(numbers(r.limits), (std::vector<int>{2, 4}));
}

// The expected numbers are the Kind and Method values. "big enough user_hold, ALLCLASSES all
// remove" gives kinds 1, 0 and methods 4, 2. The five-entry case goes through the methods in enum
// order, 0 to 4, so a word table out of step with the enum fails here, and its mixed case shows
// that kinds and methods are matched without regard to case.
TEST(PreemptClassRules, WellFormedRules) {
    struct Case {
        const char *text;
        std::vector<std::string> names;
        std::vector<int> kinds;
        std::vector<int> methods;
    } cases[] = {
        {"", {}, {}, {}},
        {"big enough user_hold, ALLCLASSES all remove", {"big", "allclasses"}, {1, 0}, {4, 2}},
        {"a ALL Suspend, b all vacate, c all remove, d enough system_hold, e Enough USER_HOLD",
         {"a", "b", "c", "d", "e"},
         {0, 0, 0, 1, 1},
         {0, 1, 2, 3, 4}},
        // Dropping the data-staging class is the negotiator's business.
        {"data_stage all suspend", {"data_stage"}, {0}, {0}},
    };
    for (const Case &c : cases) {
        PreemptClassRule r;
        string why;
        ASSERT_TRUE(parse_preempt_class(c.text, r, why)) << c.text << ": " << why.data();
        EXPECT_EQ(texts(r.class_names), c.names) << c.text;
        // Kinds and methods are compared apart from the names, each as a full list, so an entry
        // missing from just one of the parallel vectors is noticed.
        EXPECT_EQ(numbers(r.kinds), c.kinds) << c.text;
        EXPECT_EQ(numbers(r.methods), c.methods) << c.text;
    }
}

// Kinds and methods must be given as words: "0" and "2" are refused although the rule stores such
// numbers. "hold" fails because the whole word has to match, not the tail of "system_hold". An
// entry with too few or too many words is refused before its kind is looked at, hence the general
// reason for "big all suspend now".
TEST(PreemptClassRules, MalformedRulesAreRefusedWithTheEntry) {
    struct Case {
        const char *text;
        const char *reason;
    } cases[] = {
        {"big all", "entry 1 \"big all\": expected a class name, a kind and a method"},
        {"big all suspend now", "expected a class name, a kind and a method"},
        {"big most suspend", "the kind must be \"all\" or \"enough\""},
        {"big 0 suspend", "the kind must be"},
        {"big all 2", "the method must be"},
        {"big all hold", "the method must be"},
        {"big all suspend,", "entry 2 is empty"},
        {"big all suspend, small enough kill", "entry 2 \"small enough kill\": the method must be"},
    };
    for (const Case &c : cases) {
        PreemptClassRule r;
        string why;
        EXPECT_FALSE(parse_preempt_class(c.text, r, why)) << c.text;
        // Searches for a part of the reason, so the wording around it can change without breaking
        // the case.
        EXPECT_NE(std::string(why.data()).find(c.reason), std::string::npos)
            << c.text << " gave: " << why.data();
    }
}

}  // namespace
