// The table of virtual spaces a thread reads: the process's, or its own for
// the length of a ThreadVirtualSpaces scope, nested scopes putting back the
// one before them, other threads untouched.
#include <gtest/gtest.h>

#include <thread>

#include "util/VirtualSpaces.h"

namespace {

// The table a new thread reads before, inside and after scopes of its own.
VirtualSpaces *table_of_new_thread() {
    VirtualSpaces *seen = nullptr;
    std::thread([&] { seen = virtual_spaces(); }).join();
    return seen;
}

TEST(VirtualSpacesTest, EachScopePutsBackTheTableBeforeIt) {
    VirtualSpaces *process = virtual_spaces();
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(table_of_new_thread(), process) << "a thread without a scope reads the process's";

    VirtualSpaces outer, inner;
    {
        ThreadVirtualSpaces a(&outer);
        EXPECT_EQ(virtual_spaces(), &outer) << "in the outer scope";
        EXPECT_EQ(table_of_new_thread(), process) << "another thread keeps the process's";
        {
            ThreadVirtualSpaces b(&inner);
            EXPECT_EQ(virtual_spaces(), &inner) << "in the inner scope";
            {
                ThreadVirtualSpaces none(nullptr);
                EXPECT_EQ(virtual_spaces(), process) << "a scope of no table reads the process's";
            }
            EXPECT_EQ(virtual_spaces(), &inner) << "back in the inner scope";
        }
        EXPECT_EQ(virtual_spaces(), &outer) << "back in the outer scope";
    }
    EXPECT_EQ(virtual_spaces(), process) << "after the scopes";

    // A thread whose first look is inside a scope reads the process's
    // table after it, as one that looked before.
    VirtualSpaces *after = nullptr, *inside = nullptr;
    std::thread([&] {
        {
            ThreadVirtualSpaces own(&outer);
            inside = virtual_spaces();
        }
        after = virtual_spaces();
    }).join();
    EXPECT_EQ(inside, &outer);
    EXPECT_EQ(after, process);
}

}  // namespace
