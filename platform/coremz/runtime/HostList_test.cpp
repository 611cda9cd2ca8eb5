// Host match terms: names that match and names that do not, and the terms
// that are refused with their error numbers.
#include "coremz/runtime/HostList.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(HostListTest, TermsMatchWholeNames) {
    HostList h("node[0-9]+, login  c.*x", -1, 8192);
    struct {
        const char *name;
        bool match;
    } cases[] = {{"node1", true},   {"node42", true},  {"node", false},   {"xnode1", false},
                 {"node1x", false}, {"login", true},   {"login2", false}, {"cx", true},
                 {"c123x", true},   {"c123xy", false}, {"", false}};
    for (const auto &c : cases) EXPECT_EQ(c.match, h.regExp().match(c.name) >= 0) << c.name;
}

TEST(HostListTest, BadTermsAreRefusedWithTheirErrorNumbers) {
    auto error_of = [](const char *terms, int max) {
        try {
            HostList h(terms, -1, max);
        } catch (int e) {
            return e;
        }
        return 0;
    };
    EXPECT_EQ(EINVAL, error_of("", 8192));
    EXPECT_EQ(EINVAL, error_of(" , ", 8192));
    EXPECT_EQ(EINVAL, error_of("node(", 8192));
    // A term cannot close the group of another.
    EXPECT_EQ(EINVAL, error_of("a) (b", 8192));
    EXPECT_EQ(E2BIG, error_of(std::string(9000, 'a').c_str(), 8192));
    EXPECT_EQ(0, error_of("a b", 8192));
}

}  // namespace
