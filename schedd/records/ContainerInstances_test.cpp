// The schedd's vectors of value elements: growth copies the old elements
// deeply and makes the new ones empty; routing re-creates nested vectors.
#include <gtest/gtest.h>

#include <cstdlib>

#include "coremz/wire/MzStream.h"
#include "schedd/records/QdStep.h"
#include "util/SimpleVector.h"
#include "coremz/wire/Vector.h"

namespace {

TEST(ContainerInstances, GrowingVectorsOfValueElementsCopiesDeeply) {
    SimpleVector<Vector<string> > lists(2, 5);
    lists[0].insert("n1");
    lists[1].insert("n2");
    lists[1].insert("n3");
    // Kept for comparing addresses; once the vector has grown it must not be dereferenced.
    Vector<string> *oldArray = &lists[0];
    // Index 2 is one past the capacity of 2, so the array grows by the increment, 2 + 5 = 7, and
    // the size becomes 3.
    lists[2].insert("n4");
    EXPECT_EQ(lists.getCapacity(), 7);
    EXPECT_EQ(lists.size(), 3);
    EXPECT_NE(&lists[0], oldArray);
    EXPECT_EQ(lists[1].size(), 2);
    EXPECT_EQ(lists[1][1], "n3");
    EXPECT_EQ(lists[0][0], "n1");
    for (int i = 3; i < 7; i++) {
        // The non-const subscript extends the vector, as lists[2] did; indices 3 to 6 lie beyond
        // the size and are read through the const one.
        const SimpleVector<Vector<string> > &c = lists;
        EXPECT_EQ(c[i].size(), 0);
        EXPECT_EQ(c[i].getCapacity(), 0);
        EXPECT_EQ(c[i].getIncrement(), 5);
    }

    SimpleVector<QdStep::VipNetwork> nets(1, 5);
    nets[0].network = "ib0";
    nets[0].addresses.insert("10.0.0.1");
    nets[1].network = "ib1";
    EXPECT_EQ(nets.getCapacity(), 6);
    EXPECT_EQ(nets[0].network, "ib0");
    EXPECT_EQ(nets[0].addresses.size(), 1);
    EXPECT_EQ(nets[0].addresses[0], "10.0.0.1");
    EXPECT_EQ(nets[1].addresses.getIncrement(), 5);
    // A growth that cannot happen leaves the vector as it was.
    EXPECT_EQ(nets.resize(-1), -1);
    EXPECT_EQ(nets.size(), 2);
}

TEST(ContainerInstances, IntLocateFromAStartIndex) {
    SimpleVector<int> three(0, 5), two(0, 5);
    for (int v : {7, 3, 7}) three.insert(v);
    for (int v : {7, 3}) two.insert(v);
    // The search starts at the given index and does not wrap: the 7 at index 0 is passed over, so
    // the shorter vector gives -1.
    EXPECT_EQ(three.locate(7, 2, nullptr), 2);
    EXPECT_EQ(two.locate(7, 2, nullptr), -1);
    EXPECT_EQ(three.locate(3, 0, nullptr), 1);
    EXPECT_EQ(three.locate(7, 5, nullptr), -1);
}

TEST(ContainerInstances, NestedStringVectorsRoundTrip) {
    Vector<Vector<string> > sent(0, 5);
    sent[0].insert("a");
    sent[0].insert("b");
    sent[2].insert("c");  // index 1 stays empty
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        ASSERT_TRUE(sent.route(out));
        out.endofrecord(1);
    }
    Vector<Vector<string> > got(0, 5);
    // Decoding must replace old content: got[0] has to end as a and b, without the stale entry in
    // front.
    got[0].insert("stale");
    {
        MzStream in(&block, 1);
        ASSERT_TRUE(got.route(in));
    }
    // Freed before the checks, so the decoded strings must hold their own copies of the text.
    std::free(block.dptr);
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got[0].size(), 2);
    EXPECT_EQ(got[0][1], "b");
    EXPECT_EQ(got[1].size(), 0);
    EXPECT_EQ(got[2][0], "c");
}

}  // namespace
