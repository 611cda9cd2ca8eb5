#include "coremz/runtime/ControlHold.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

enum Exit { END_OF_SCOPE, EXCEPTION };

// Gives the control up for a scope left as asked; reports whether the
// thread had it inside.
bool inside_give_up(Exit exit, bool give_up = true) {
    ControlGiveUp g(give_up);
    bool had = Thread::hasControl() != 0;
    if (exit == EXCEPTION) throw std::runtime_error("left by a throw");
    return had;
}

// Runs body on a thread of its own, so the control starts free.
template <class F>
void on_thread(F body) {
    std::thread t(body);
    t.join();
}

TEST(ControlGiveUpTest, TheControlComesBackOnEveryWayOut) {
    for (Exit exit : {END_OF_SCOPE, EXCEPTION}) {
        SCOPED_TRACE(exit == END_OF_SCOPE ? "end of scope" : "exception");
        on_thread([exit] {
            Thread::gainControl();
            bool had_inside = true;
            try {
                had_inside = inside_give_up(exit);
            } catch (const std::runtime_error &) {
                had_inside = false;
            }
            EXPECT_FALSE(had_inside);
            EXPECT_EQ(1, Thread::hasControl());
            Thread::loseControl();
        });
    }
}

TEST(ControlGiveUpTest, AThreadWithoutTheControlDoesNotTakeIt) {
    on_thread([] {
        ASSERT_EQ(0, Thread::hasControl());
        EXPECT_FALSE(inside_give_up(END_OF_SCOPE));
        EXPECT_EQ(0, Thread::hasControl());
        EXPECT_THROW(inside_give_up(EXCEPTION), std::runtime_error);
        EXPECT_EQ(0, Thread::hasControl());
    });
}

TEST(ControlGiveUpTest, NotGivingUpKeepsTheControlThroughout) {
    on_thread([] {
        Thread::gainControl();
        EXPECT_TRUE(inside_give_up(END_OF_SCOPE, false));
        EXPECT_EQ(1, Thread::hasControl());
        Thread::loseControl();
    });
}

// While one thread has given the control up, another can take it.
TEST(ControlGiveUpTest, AnotherThreadCanTakeTheControlMeanwhile) {
    on_thread([] {
        Thread::gainControl();
        {
            ControlGiveUp g;
            bool other_had = false;
            std::thread other([&] {
                ControlHold h;
                other_had = Thread::hasControl() != 0;
            });
            other.join();
            EXPECT_TRUE(other_had);
        }
        EXPECT_EQ(1, Thread::hasControl());
        Thread::loseControl();
    });
}

}  // namespace
