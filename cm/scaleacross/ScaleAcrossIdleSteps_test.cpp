// The idle scale-across steps by id: found, replaced under the same id,
// given back when emptied.
#include "cm/scaleacross/ScaleAcrossIdleSteps.h"

#include <gtest/gtest.h>

#include "cm/state/cmStep.h"

namespace {

TEST(IdleSteps, ByIdOnceEachAndGivenBack) {
    auto *a = new cmStep();
    auto *b = new cmStep();
    auto *again = new cmStep();
    a->number = 1;
    b->number = 2;
    again->number = 1;
    for (cmStep *s : {a, b, again}) s->get_ref("test");
    {
        ScaleAcrossIdleSteps idle;
        idle.insert(a);
        idle.insert(b);
        EXPECT_EQ(idle.find(a->id()), a);
        EXPECT_EQ(idle.find(b->id()), b);
        EXPECT_EQ(idle.find(string("x.9")), nullptr);
        idle.insert(again);  // the same id: replaces a
        EXPECT_EQ(idle.size(), 2u);
        EXPECT_EQ(idle.find(a->id()), again);
        EXPECT_EQ(a->display_ref(), 1);
        EXPECT_EQ(again->display_ref(), 2);
    }
    EXPECT_EQ(again->display_ref(), 1);
    EXPECT_EQ(b->display_ref(), 1);
    for (cmStep *s : {a, b, again}) s->rel_ref("test");
}

TEST(IdleSteps, TheHashOfAnId) {
    ScaleAcrossIdleSteps::Hash h;
    EXPECT_EQ(h(""), 0u);
    EXPECT_EQ(h("ab"), static_cast<size_t>('a') * 5 + 'b');
    EXPECT_EQ(h("\xff"), 255u);  // bytes taken unsigned
}

}  // namespace
