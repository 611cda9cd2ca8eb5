/*
 * Checks the walk over set members against a table of statements, from evaluation to the texts
 * handed out. The fixture stores the statements in a fresh context for the test, and one
 * ExtractSet is reused for all cases, so a value left over from an earlier case would show up in
 * the next.
 */
#include "cm/daemon/ExtractSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/config/Expr.h"
#include "coremz/config/ExprEval.h"

namespace {

// The members of the statement's set, as texts, until the first null.
std::vector<std::string> members(ExtractSet &x) {
    std::vector<std::string> out;
    while (char *t = x.find_next()) {
        out.push_back(t);
        delete[] t;
    }
    return out;
}

class ExtractSetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context = create_context();
        for (const char *s :
             {"INTS = {1 2}", "MIXED = {\"a b\" 0.5 7 5000000000}", "NUMBER = 5", "EMPTY = {}"}) {
            EXPR *e = scan(s);
            ASSERT_NE(e, nullptr) << s;
            ASSERT_EQ(store_stmt_c(e, context), 0);
        }
    }
    void TearDown() override { free_context(context); }
    CONTEXT *context = nullptr;
};

// 5000000000 is beyond a 32-bit int, so MIXED needs the 64-bit branch as well as the string, float
// and int ones; 0.5 becomes "0.500000" through %f.
TEST_F(ExtractSetTest, MembersComeOutAsTextsByTheirType) {
    struct Case {
        const char *name;
        int found;
        std::vector<std::string> texts;
    } cases[] = {
        {"INTS", 0, {"1", "2"}},    {"MIXED", 0, {"a b", "0.500000", "7", "5000000000"}},
        {"EMPTY", 0, {}},           {"NUMBER", -1, {}},  // not a set
        {"UNDEFINED_NAME", -1, {}},                      // no value
    };
    ExtractSet x;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(x.find_set(c.name, context), c.found);
        EXPECT_EQ(members(x), c.texts);
        EXPECT_EQ(x.find_next(), nullptr) << "stays at its end";
    }
}

}  // namespace
