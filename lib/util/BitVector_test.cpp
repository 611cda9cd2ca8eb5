// Bit sets: membership, counts, resizing, the text form, and the routed
// form of the growing kind.
#include <gtest/gtest.h>

#include <cstdlib>

#include "coremz/wire/BitArray.h"
#include "coremz/wire/MzStream.h"

namespace {

TEST(BitVectorTest, JobKeysFitAndNumbersOutsideAreIgnored) {
    BitVector keys(65519);
    EXPECT_EQ(keys.ones(), 0);
    keys.set(0);
    keys.set(65518);
    // 65519 bits fill 15 bits of the last of 2048 words, so this number has a place in storage and
    // only the range check keeps it out.
    keys.set(65519);  // outside: nothing
    keys.set(-1);
    EXPECT_TRUE(keys.test(0));
    EXPECT_TRUE(keys.test(65518));
    EXPECT_FALSE(keys.test(65519));
    EXPECT_FALSE(keys.test(-1));
    EXPECT_EQ(keys.ones(), 2);
    keys.clear(0);
    keys.clear(70000);
    EXPECT_EQ(keys.ones(), 1);
    BitVector all(65519, 1);
    EXPECT_EQ(all.ones(), 65519);  // no bit past the size counts
    all.clearAll();
    EXPECT_EQ(all.ones(), 0);
    all.setAll();
    EXPECT_EQ(all.ones(), 65519);
}

TEST(BitVectorTest, ResizeKeepsLowBitsAndClearsNewOnes) {
    BitVector v(40, 1);
    v.resize(33);
    EXPECT_EQ(v.ones(), 33);
    // Bits 33 to 39 were set before the shrink; a count still at 33 shows they did not come back.
    v.resize(70);
    EXPECT_EQ(v.size(), 70);
    EXPECT_EQ(v.ones(), 33);
    EXPECT_FALSE(v.test(33));
    EXPECT_FALSE(v.test(69));
    v.resize(0);
    EXPECT_EQ(v.ones(), 0);
}

TEST(BitVectorTest, UnionOnesCountsEveryNumberSetInAnyVectorOnce) {
    // Sizes that differ, words shared and bits beyond the shorter ones.
    BitVector a(10), b(70), c(33), empty(0);
    for (int i : {0, 3, 9}) a.set(i);
    for (int i : {3, 31, 32, 69}) b.set(i);
    for (int i : {0, 32}) c.set(i);
    BitVector *all[] = {&a, &b, &c, &empty};
    // The first vector gives 0 3 9; the second adds 31 32 69 and shares 3; the third repeats 0 and
    // 32; the empty one adds nothing.
    const struct {
        int n;
        int ones;
    } cases[] = {{0, 0}, {1, 3}, {2, 6}, {3, 6}, {4, 6}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.n);
        EXPECT_EQ(BitVector::union_ones(all, k.n), k.ones);
    }
    // The first vector has no words here, so the word count has to come from the longest vector,
    // not the first.
    BitVector *order[] = {&empty, &c, &a};
    EXPECT_EQ(BitVector::union_ones(order, 3), 4);  // 0 3 9 32
    BitVector full(40, 1);
    BitVector *with_full[] = {&a, &full};
    EXPECT_EQ(BitVector::union_ones(with_full, 2), 40);
}

TEST(BitVectorTest, TextForm) {
    const struct {
        std::vector<int> bits;
        const char *text;
    } cases[] = {
        {{}, ""},
        {{5}, "5"},
        {{0, 1}, "0 1"},
        {{0, 1, 2, 3, 7, 9, 10}, "0-3 7 9 10"},
        {{31, 32, 33, 63}, "31-33 63"},
    };
    for (const auto &c : cases) {
        // With 64 bits, 63 is the last number, so the final run ends at the size; 31-33 crosses
        // from one word into the next.
        BitVector v(64);
        for (int b : c.bits) v.set(b);
        string out = "stale";
        v.output_vector(out);
        EXPECT_EQ(out, c.text);
    }
}

TEST(BitArrayTest, GrowsToTakeAnyMemberAndTellsMembership) {
    BitArray machines;
    EXPECT_EQ(machines.size(), 0);
    EXPECT_TRUE(machines != 3);
    machines.set(100);
    EXPECT_EQ(machines.size(), 101);
    EXPECT_TRUE(machines == 100);
    EXPECT_FALSE(machines != 100);
    EXPECT_TRUE(machines != 99);
    BitArray other(8);
    other.set(3);
    machines |= other;
    EXPECT_EQ(machines.ones(), 2);
    // 100 lies beyond the shorter set's 8 bits and is dropped as absent there, but the size stays
    // at 101.
    machines &= other;
    EXPECT_EQ(machines.ones(), 1);
    EXPECT_TRUE(machines == 3);
    EXPECT_EQ(machines.size(), 101);
}

// Direction 0 writes the set into block and closes the record; 1 reads it back. The caller frees
// block.dptr.
int route_array(BitArray &a, datum &block, int dir) {
    MzStream s(&block, dir);
    int ok = a.route(s);
    if (dir == 0) s.endofrecord(1);
    return ok;
}

TEST(BitArrayTest, RoutedFormRoundTripsAndRefusesImpossibleSizes) {
    BitArray sent(70);
    for (int b : {0, 31, 32, 69}) sent.set(b);
    datum block{nullptr, 0};
    ASSERT_TRUE(route_array(sent, block, 0));
    // Starts with another size and all bits set, so equality afterwards shows that both size and
    // contents were replaced.
    BitArray got(3, 1);
    ASSERT_TRUE(route_array(got, block, 1));
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(got.ones(), 4);
    std::free(block.dptr);

    // A negative size, and one that would need 67108864 words where a single word follows.
    for (int size : {-1, 0x7fffffff}) {
        SCOPED_TRACE(size);
        datum bad{nullptr, 0};
        {
            // The inner scope ends the writing stream before the block is read.
            MzStream out(&bad, 0);
            int n = size, word = 5;
            ASSERT_TRUE(out.route(n) && out.route(word));
            out.endofrecord(1);
        }
        BitArray into(4);
        into.set(2);
        EXPECT_FALSE(route_array(into, bad, 1));
        EXPECT_TRUE(into == 2);  // nothing was replaced
        std::free(bad.dptr);
    }
}

}  // namespace
