#include "util/ResourceAmount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

namespace {

class ResourceAmountTest : public ::testing::Test {
  protected:
    // Lays out the process-wide table: slots[i] is the slot of position i.
    static void spaces(const std::vector<int> &slots, int current, int last) {
        VirtualSpaces *vs = virtual_spaces();
        vs->reset(0);
        vs->order.resize(0);
        for (int s : slots) vs->order.insert(s);
        vs->count = static_cast<int>(slots.size());
        vs->current_index = current;
        vs->last_index = last;
    }
    void TearDown() override { virtual_spaces()->reset(0); }

    // Gives the positions the values listed (position i gets values[i]).
    template <class A, class T>
    static void fill(A &a, T real, const std::vector<T> &values) {
        a.setReal(real, -1);
        for (size_t i = 0; i < values.size(); i++) {
            int p = static_cast<int>(i);
            a.decreaseVirtual(a.getVirtual(p), p, p);
            a.increaseVirtual(values[i], p, p);
        }
    }
    template <class A>
    static std::vector<long long> values(const A &a) {
        std::vector<long long> out;
        for (int p = 0; p < virtual_spaces()->count; p++)
            out.push_back(static_cast<long long>(a.getVirtual(p)));
        return out;
    }
};

TEST_F(ResourceAmountTest, NewAmountIsZeroEverywhere) {
    spaces({0, 2, 1}, 0, 2);
    ResourceAmount<int> a(AMOUNT_USED);
    EXPECT_EQ(a.getReal(), 0);
    EXPECT_EQ(values(a), (std::vector<long long>{0, 0, 0}));
    EXPECT_EQ(a.getAmountRequirement(), 0);
    EXPECT_EQ(a.getAmountConnotation(), AMOUNT_USED);
}

TEST_F(ResourceAmountTest, TextForm) {
    spaces({0, 1}, 0, 1);
    ResourceAmount<int> a(AMOUNT_AVAILABLE);
    a.setReal(5, 1);
    a.decreaseVirtual(2, 1, 1);
    a.increaseRequirement(2);
    EXPECT_EQ(string(a), string("cVS:0 Real:5 Req:2 V0:5 V1:3"));

    spaces({0, 2, 1}, 1, 2);  // position 1 kept in slot 2
    ResourceAmount<int> b(AMOUNT_AVAILABLE);
    fill(b, 7, std::vector<int>{7, 4, 9});
    EXPECT_EQ(string(b), string("cVS:1 Real:7 Req:0 V0:7 V2:4 V1:9"));

    spaces({0}, 0, 0);
    ResourceAmount<unsigned long> u(AMOUNT_AVAILABLE);
    u.setReal(ULONG_MAX);
    EXPECT_EQ(string(u), string("cVS:0 Real:18446744073709551615 Req:0 V0:18446744073709551615"));
}

// Amounts are kept by slot: re-ordering the spaces keeps each space's amount.
TEST_F(ResourceAmountTest, ValuesFollowTheirSlotWhenSpacesAreReordered) {
    spaces({0, 1, 2}, 0, 2);
    ResourceAmount<int> a(AMOUNT_AVAILABLE);
    fill(a, 10, std::vector<int>{10, 20, 30});
    VirtualSpaces *vs = virtual_spaces();
    vs->order[1] = 2;
    vs->order[2] = 1;
    EXPECT_EQ(values(a), (std::vector<long long>{10, 30, 20}));
    a.increaseVirtual(5, 1, 1);  // the space now at position 1 (slot 2)
    vs->order[1] = 1;
    vs->order[2] = 2;
    EXPECT_EQ(values(a), (std::vector<long long>{10, 20, 35}));
}

TEST_F(ResourceAmountTest, BoundOverRange) {
    struct Case {
        const char *name;
        int connotation, current, last;
        int from, to;  // -1: use getVirtual()
        int expected;
    };
    const Case cases[] = {
        {"available: smallest over current range", AMOUNT_AVAILABLE, 1, 3, -1, -1, 2},
        {"used: largest over current range", AMOUNT_USED, 1, 3, -1, -1, 8},
        {"current = last: that space, no bound", AMOUNT_AVAILABLE, 3, 3, -1, -1, 8},
        {"explicit range", AMOUNT_USED, 0, 0, 0, 2, 6},
        {"reversed range gives the first position", AMOUNT_AVAILABLE, 0, 0, 2, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spaces({0, 1, 2, 3}, c.current, c.last);
        ResourceAmount<int> a(c.connotation);
        fill(a, 4, std::vector<int>{4, 6, 2, 8});
        EXPECT_EQ(c.from < 0 ? a.getVirtual() : a.getVirtual(c.from, c.to), c.expected);
    }
}

// The range reads of the placement walk (the first space above a value, the
// largest use up to a stop) answer as reading space by space would: on
// shuffled slots, on one value for all, on ranges of one space and none.
TEST_F(ResourceAmountTest, RangeReadsAnswerAsThePerSpaceReads) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        const int n = 1 + static_cast<int>(rng() % 12);
        std::vector<int> slots(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) slots[static_cast<size_t>(i)] = i;
        std::shuffle(slots.begin() + 1, slots.end(), rng);
        spaces(slots, 0, n - 1);
        ResourceAmount<int> a(AMOUNT_USED);
        if (round % 5 != 0) {  // every fifth keeps one value for all
            std::vector<int> v(static_cast<size_t>(n));
            for (int &x : v) x = static_cast<int>(rng() % 4);
            fill(a, v[0], v);
        }
        const int from = static_cast<int>(rng() % static_cast<unsigned>(n));
        // The range's end may be below its start (no space).
        const int to = from - 1 + static_cast<int>(rng() % static_cast<unsigned>(n - from + 1));
        const int above = static_cast<int>(rng() % 3), stop = static_cast<int>(rng() % 5);
        int first = -1;
        for (int p = from; p <= to && first < 0; p++)
            if (a.getVirtual(p) > above) first = p;
        EXPECT_EQ(a.firstAbove(from, to, above), first);
        int largest = a.getVirtual(from);
        for (int p = from + 1; p <= to && largest < stop; p++)
            largest = std::max(largest, a.getVirtual(p));
        EXPECT_EQ(a.largestUntil(from, to, stop), largest);
    }
}

TEST_F(ResourceAmountTest, FitTestTable) {
    struct Case {
        const char *name;
        int connotation;
        std::vector<int> values;
        int current, last, amount, limit;
        bool fits;
        int failed;
    };
    const Case cases[] = {
        {"available 5,2,4 with 3: fails at c+1",
         AMOUNT_AVAILABLE,
         {9, 5, 2, 4},
         1,
         3,
         3,
         0,
         false,
         2},
        {"available 5,2,4 with 2: fits", AMOUNT_AVAILABLE, {9, 5, 2, 4}, 1, 3, 2, 0, true, -1},
        {"available fails at first space", AMOUNT_AVAILABLE, {9, 1, 7, 7}, 1, 3, 3, 0, false, 1},
        {"available, one space, fails at last",
         AMOUNT_AVAILABLE,
         {9, 1, 7, 7},
         1,
         1,
         3,
         0,
         false,
         1},
        {"available with limit", AMOUNT_AVAILABLE, {9, 5, 6, 7}, 1, 3, 3, 2, true, -1},
        {"used 7 with 2 against 8 fails", AMOUNT_USED, {7}, 0, 0, 2, 8, false, 0},
        {"used 6 with 2 against 8 fits", AMOUNT_USED, {6}, 0, 0, 2, 8, true, -1},
        {"used bound grows over the range", AMOUNT_USED, {0, 3, 1, 6}, 1, 3, 2, 7, false, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> slots;
        for (size_t i = 0; i < c.values.size(); i++) slots.push_back(static_cast<int>(i));
        spaces(slots, c.current, c.last);
        ResourceAmount<int> a(c.connotation);
        fill(a, c.values[0], c.values);
        int failed = 99;
        EXPECT_EQ(a.testVirtual(c.amount, c.limit, failed), c.fits);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(a.testVirtual(c.amount, c.limit), c.fits);
    }
}

TEST_F(ResourceAmountTest, UnsignedFitTestDoesNotWrap) {
    spaces({0}, 0, 0);
    ResourceAmount<unsigned long> avail(AMOUNT_AVAILABLE);
    avail.setReal(2);
    EXPECT_FALSE(avail.testVirtual(3, 0));  // 2 - 3 is below 0, not a huge number
    EXPECT_TRUE(avail.testVirtual(2, 0));
    ResourceAmount<unsigned long> used(AMOUNT_USED);
    used.setReal(ULONG_MAX - 1);
    EXPECT_FALSE(used.testVirtual(5, ULONG_MAX));  // the sum does not wrap to a small number
    EXPECT_TRUE(used.testVirtual(1, ULONG_MAX));
}

TEST_F(ResourceAmountTest, RealAndVirtualChangesReachTheirRanges) {
    spaces({0, 1, 2, 3}, 1, 2);
    struct Case {
        const char *name;
        void (*op)(ResourceAmount<int> &);
        int real;
        std::vector<long long> values;
    };
    const Case cases[] = {
        {"increaseReal reaches V0 to last",
         [](ResourceAmount<int> &a) { a.increaseReal(5); },
         15,
         {15, 15, 15, 10}},
        {"decreaseReal up to 1",
         [](ResourceAmount<int> &a) { a.decreaseReal(3, 1); },
         7,
         {7, 7, 10, 10}},
        {"increaseReal up to -1: real only",
         [](ResourceAmount<int> &a) { a.increaseReal(4, -1); },
         14,
         {10, 10, 10, 10}},
        {"setReal", [](ResourceAmount<int> &a) { a.setReal(2); }, 2, {2, 2, 2, 10}},
        {"increaseVirtual: current range",
         [](ResourceAmount<int> &a) { a.increaseVirtual(1); },
         10,
         {10, 11, 11, 10}},
        {"decreaseVirtual 3..3",
         [](ResourceAmount<int> &a) { a.decreaseVirtual(4, 3, 3); },
         10,
         {10, 10, 10, 6}},
        {"virtual change with from > to",
         [](ResourceAmount<int> &a) { a.increaseVirtual(4, 3, 2); },
         10,
         {10, 10, 10, 10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResourceAmount<int> a(AMOUNT_AVAILABLE);
        a.setReal(10, 3);
        c.op(a);
        EXPECT_EQ(a.getReal(), c.real);
        EXPECT_EQ(values(a), c.values);
    }
}

TEST_F(ResourceAmountTest, ResetVirtualTakesThePreviousSpace) {
    spaces({0, 1, 3, 2}, 0, 3);  // position 2 in slot 3, position 3 in slot 2
    ResourceAmount<int> a(AMOUNT_AVAILABLE);
    fill(a, 8, std::vector<int>{1, 2, 3, 4});
    a.resetVirtual(0);
    EXPECT_EQ(values(a), (std::vector<long long>{8, 2, 3, 4}));
    a.resetVirtual(3);
    EXPECT_EQ(values(a), (std::vector<long long>{8, 2, 3, 3}));
    EXPECT_EQ(string(a), string("cVS:0 Real:8 Req:0 V0:8 V1:2 V3:3 V2:3"));
}

// The copy by slots a new space's initialisation uses gives what
// resetVirtual gives at every position after the first: spaces reordered
// (a position's slot is not its index) and a slot past the storage (a new
// space in a slot no amount has held yet), for both kinds of amount.
TEST_F(ResourceAmountTest, CopyBySlotIsResetVirtualAtEveryLaterPosition) {
    const std::vector<std::vector<int>> layouts{
        {0, 1, 2, 3}, {0, 3, 1, 2}, {0, 2, 3, 1}, {0, 1, 40}, {0, 40, 1}};
    for (const std::vector<int> &slots : layouts) {
        for (int p = 1; p < static_cast<int>(slots.size()); p++) {
            spaces({0, 1, 2, 3}, 0, 3);
            ResourceAmount<int> by_reset(AMOUNT_AVAILABLE), by_copy(AMOUNT_AVAILABLE);
            ResourceAmountUnsigned<unsigned long, long> u_reset, u_copy;
            fill(by_reset, 9, std::vector<int>{1, 2, 3, 4});
            fill(by_copy, 9, std::vector<int>{1, 2, 3, 4});
            fill(u_reset, 9ul, std::vector<unsigned long>{5, 6, 7, 8});
            fill(u_copy, 9ul, std::vector<unsigned long>{5, 6, 7, 8});
            spaces(slots, 0, static_cast<int>(slots.size()) - 1);
            VirtualSpaces *vs = virtual_spaces();
            by_reset.resetVirtual(p);
            by_copy.copyVirtualSlot(vs->slot(p - 1), vs->slot(p));
            u_reset.resetVirtual(p);
            u_copy.copyVirtualSlot(vs->slot(p - 1), vs->slot(p));
            EXPECT_EQ(values(by_copy), values(by_reset))
                << "layout " << slots[1] << " position " << p;
            EXPECT_EQ(values(u_copy), values(u_reset))
                << "layout " << slots[1] << " position " << p;
            EXPECT_EQ(by_copy.getVirtual(p), by_copy.getVirtual(p - 1));
        }
    }
}

// Spaces added one at a time, as a top-dog search adds them (a new slot at
// the end, the amounts taken from the space before): every value is kept
// across the growth, and the storage grows by doubling, not slot by slot.
TEST_F(ResourceAmountTest, GrowingSpacesKeepTheirValuesAndGrowByDoubling) {
    struct Probe : ResourceAmount<int> {
        Probe() : ResourceAmount<int>(AMOUNT_USED) {}
        int capacity() const { return virtual_amounts.getCapacity(); }
    };
    spaces({0}, 0, 0);
    Probe a;
    a.setReal(1, 0);
    std::vector<long long> expected{1};
    int growths = 0, capacity = a.capacity();
    for (int n = 2; n <= 100; n++) {
        std::vector<int> slots;
        for (int s = 0; s < n; s++) slots.push_back(s);
        spaces(slots, n - 1, n - 1);
        a.resetVirtual(n - 1);
        a.increaseVirtual(n, n - 1, n - 1);
        expected.push_back(expected.back() + n);
        if (a.capacity() != capacity) growths++;
        capacity = a.capacity();
        ASSERT_EQ(values(a), expected) << n << " spaces";
    }
    EXPECT_GE(capacity, 100);
    EXPECT_LE(growths, 6);
}

// An amount made while a pass holds many spaces (a top dog's usage): zero at
// every space, its slots allocated at once, not grown step by step through
// hundreds of copies.
TEST_F(ResourceAmountTest, AnAmountMadeAmongManySpacesAllocatesItsSlotsOnce) {
    struct Probe : ResourceAmount<int> {
        Probe() : ResourceAmount<int>(AMOUNT_USED) {}
        int capacity() const { return virtual_amounts.getCapacity(); }
    };
    for (int n : {1, 2, 3, 1000}) {
        std::vector<int> slots;
        for (int s = 0; s < n; s++) slots.push_back(n - 1 - s);
        spaces(slots, 0, n - 1);
        Probe a;
        EXPECT_EQ(a.capacity(), n) << n << " spaces";
        EXPECT_EQ(values(a), std::vector<long long>(static_cast<size_t>(n), 0)) << n << " spaces";
        // The next space grows it by doubling, its values kept.
        slots.push_back(n);
        spaces(slots, n, n);
        a.resetVirtual(n);
        a.increaseVirtual(7, n, n);
        EXPECT_GE(a.capacity(), n + 1);
        EXPECT_EQ(a.getVirtual(n), 7);
        EXPECT_EQ(a.getVirtual(n - 1), 0);
    }
}

// The four operations that apply the requirement, for both connotations,
// with current range 1..2 of four spaces.
// An amount that holds one value at every space takes a new space without
// writing a slot (its storage does not grow for a slot past it), and keeps
// answering that value; the first change of some spaces only gives every
// slot in use that value before it, and setting every space at once makes
// it one value again.
TEST_F(ResourceAmountTest, AnAmountWithOneValueTakesNewSpacesWithoutItsSlots) {
    struct Probe : ResourceAmount<int> {
        Probe() : ResourceAmount<int>(AMOUNT_USED) {}
        int capacity() const { return virtual_amounts.getCapacity(); }
    };
    spaces({0, 1}, 0, 1);
    Probe a;
    a.setReal(3, 1);
    const int capacity = a.capacity();
    spaces({0, 1, 40}, 0, 2);  // a new space in a slot past the storage
    a.copyVirtualSlot(1, 40);
    a.resetVirtual(2);
    EXPECT_EQ(a.capacity(), capacity);
    EXPECT_EQ(values(a), (std::vector<long long>{3, 3, 3}));
    int same = -1;
    EXPECT_TRUE(a.uniform(same));
    EXPECT_EQ(same, 3);
    EXPECT_EQ(a.getVirtual(0, 2), 3);

    a.increaseVirtual(2, 1, 1);
    EXPECT_FALSE(a.uniform(same));
    EXPECT_EQ(values(a), (std::vector<long long>{3, 5, 3}));
    EXPECT_EQ(string(a), string("cVS:0 Real:3 Req:0 V0:3 V1:5 V40:3"));
    a.setReal(1, 2);
    EXPECT_TRUE(a.uniform(same));
    EXPECT_EQ(values(a), (std::vector<long long>{1, 1, 1}));
    a.increaseReal(2, 1);  // not the last space: by slot again
    EXPECT_EQ(values(a), (std::vector<long long>{3, 3, 1}));
    EXPECT_FALSE(a.uniform(same));
}

// Random changes, new spaces and removed spaces, as a cycle makes them, on
// an amount and on a plain model of the spaces by slot (what the amount did
// before it kept one value for all): both give the same value at every
// space after every step, for both kinds of amount.
TEST_F(ResourceAmountTest, OneValueForAllAnswersAsTheSlotsWould) {
    for (unsigned seed = 1; seed <= 40; seed++) {
        std::mt19937 rng(seed);
        auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        spaces({0}, 0, 0);
        VirtualSpaces *vs = virtual_spaces();
        ResourceAmount<int> a(seed % 2 ? AMOUNT_USED : AMOUNT_AVAILABLE);
        ResourceAmountUnsigned<unsigned long, long> u;
        std::vector<long long> model(64, 0), umodel(64, 0);  // by slot
        long long real = 0, ureal = 0;
        std::vector<int> unused;  // slots of removed spaces, taken again
        for (int s = 63; s >= 1; s--) unused.push_back(s);
        for (int step = 0; step < 300; step++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
            const int count = vs->count;
            const int op = pick(9);
            const int k = 1 + pick(3);
            int from = pick(count), to = pick(count);
            if (from > to) std::swap(from, to);
            if (pick(3) == 0) {
                from = 0;
                to = count - 1;
            }
            if (op == 0 && count < 40) {
                // A new space at position n, from the space before it.
                const int n = 1 + pick(count);
                const int slot = unused.back();
                unused.pop_back();
                vs->order.resize(count);
                vs->order.insert(slot);
                for (int p = count; p > n; p--) std::swap(vs->order[p], vs->order[p - 1]);
                vs->count = count + 1;
                a.copyVirtualSlot(vs->slot(n - 1), slot);
                u.resetVirtual(n);
                model[slot] = model[vs->slot(n - 1)];
                umodel[slot] = umodel[vs->slot(n - 1)];
            } else if (op == 1 && count > 1) {
                // The space at position i goes.
                const int i = 1 + pick(count - 1);
                unused.push_back(vs->slot(i));
                for (int p = i; p < count - 1; p++) std::swap(vs->order[p], vs->order[p + 1]);
                vs->count = count - 1;
            } else if (op == 2) {
                a.increaseVirtual(k, from, to);
                u.increaseVirtual(k, from, to);
                for (int p = from; p <= to; p++) model[vs->slot(p)] += k, umodel[vs->slot(p)] += k;
            } else if (op == 3) {
                a.decreaseVirtual(k, from, to);
                for (int p = from; p <= to; p++) model[vs->slot(p)] -= k;
            } else if (op == 4) {
                a.increaseReal(k, to);
                u.increaseReal(k, to);
                real += k;
                ureal += k;
                for (int p = 0; p <= to; p++) model[vs->slot(p)] += k, umodel[vs->slot(p)] += k;
            } else if (op == 5) {
                a.decreaseReal(k, to);
                u.decreaseReal(k, to);
                real -= k;
                const long long d = std::min<long long>(ureal, k);
                ureal -= d;
                for (int p = 0; p <= to; p++) model[vs->slot(p)] -= k, umodel[vs->slot(p)] -= d;
            } else if (op == 6) {
                a.setReal(k, to);
                u.setReal(static_cast<unsigned long>(k), to);
                real = ureal = k;
                for (int p = 0; p <= to; p++) model[vs->slot(p)] = umodel[vs->slot(p)] = k;
            } else if (op == 7) {
                const int p = pick(vs->count);
                a.resetVirtual(p);
                u.resetVirtual(p);
                model[vs->slot(p)] = p == 0 ? real : model[vs->slot(p - 1)];
                umodel[vs->slot(p)] = p == 0 ? ureal : umodel[vs->slot(p - 1)];
            }
            std::vector<long long> want, uwant;
            for (int p = 0; p < vs->count; p++) {
                want.push_back(model[vs->slot(p)]);
                uwant.push_back(
                    static_cast<long long>(static_cast<unsigned long>(umodel[vs->slot(p)])));
            }
            ASSERT_EQ(values(a), want);
            ASSERT_EQ(values(u), uwant);
            ASSERT_EQ(a.getReal(), real);
            int same = 0;
            if (a.uniform(same)) {
                ASSERT_EQ(std::count(want.begin(), want.end(), same),
                          static_cast<long>(want.size()));
            }
            from = std::min(from, vs->count - 1);
            to = std::min(to, vs->count - 1);
            vs->current_index = from;
            vs->last_index = to;
            ASSERT_EQ(a.getVirtual(from, to),
                      seed % 2 ? *std::max_element(want.begin() + from, want.begin() + to + 1)
                               : *std::min_element(want.begin() + from, want.begin() + to + 1));
            vs->current_index = vs->last_index = 0;
        }
    }
}

TEST_F(ResourceAmountTest, RequirementDirectionByConnotation) {
    spaces({0, 1, 2, 3}, 1, 2);
    enum Op { INC_VIRTUAL, DEC_VIRTUAL, INC_REAL, DEC_REAL };
    struct Case {
        Op op;
        int connotation;
        int real;
        std::vector<long long> values;
    };
    const Case cases[] = {
        {INC_VIRTUAL, AMOUNT_AVAILABLE, 10, {10, 14, 14, 10}},
        {INC_VIRTUAL, AMOUNT_USED, 10, {10, 6, 6, 10}},
        {DEC_VIRTUAL, AMOUNT_AVAILABLE, 10, {10, 6, 6, 10}},
        {DEC_VIRTUAL, AMOUNT_USED, 10, {10, 14, 14, 10}},
        {INC_REAL, AMOUNT_AVAILABLE, 14, {14, 14, 14, 10}},
        {INC_REAL, AMOUNT_USED, 6, {6, 6, 6, 10}},
        {DEC_REAL, AMOUNT_AVAILABLE, 6, {6, 6, 6, 10}},
        {DEC_REAL, AMOUNT_USED, 14, {14, 14, 14, 10}},
    };
    auto apply = [](ResourceAmount<int> &a, Op op) {
        switch (op) {
            case INC_VIRTUAL:
                a.increaseVirtualResourcesByRequirements();
                break;
            case DEC_VIRTUAL:
                a.decreaseVirtualResourcesByRequirements();
                break;
            case INC_REAL:
                a.increaseRealResourcesByRequirements();
                break;
            case DEC_REAL:
                a.decreaseRealResourcesByRequirements();
                break;
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " connotation " << c.connotation);
        ResourceAmount<int> a(c.connotation);
        a.setReal(10, 3);
        a.increaseRequirement(6);
        a.decreaseRequirement(2);
        apply(a, c.op);
        EXPECT_EQ(a.getReal(), c.real);
        EXPECT_EQ(values(a), c.values);

        // A negative requirement is bounded to 0: nothing changes.
        ResourceAmount<int> neg(c.connotation);
        neg.setReal(10, 3);
        neg.increaseRequirement(-4);
        EXPECT_EQ(neg.getBoundedAmountRequirement(), 0);
        EXPECT_EQ(neg.getAmountRequirement(), -4);
        apply(neg, c.op);
        EXPECT_EQ(neg.getReal(), 10);
        EXPECT_EQ(values(neg), (std::vector<long long>{10, 10, 10, 10}));
    }
}

TEST_F(ResourceAmountTest, UnsignedVariantStopsAtZero) {
    spaces({0, 1, 2}, 0, 1);
    ResourceAmountUnsigned<unsigned long, long> u(AMOUNT_AVAILABLE);
    u.setReal(3, 2);
    u.increaseVirtual(10, 1, 2);  // values 3, 13, 13
    ResourceAmount<unsigned long> &base = u;
    base.decreaseReal(5);  // the short form reaches the override
    EXPECT_EQ(u.getReal(), 0u);
    EXPECT_EQ(values(u), (std::vector<long long>{0, 10, 13}));

    // A requirement whose signed view is negative is bounded to 0.
    ResourceAmountUnsigned<unsigned long, long> r(AMOUNT_USED);
    r.setReal(7);
    r.decreaseRequirement(4);  // wraps to 2^64 - 4
    EXPECT_EQ(r.getBoundedAmountRequirement(), 0u);
    r.increaseRealResourcesByRequirements();
    EXPECT_EQ(r.getReal(), 7u);
    ResourceAmount<unsigned long> plain(AMOUNT_USED);
    plain.decreaseRequirement(4);
    EXPECT_EQ(plain.getBoundedAmountRequirement(), ULONG_MAX - 3);  // the base keeps it as stored

    // Applying a requirement to an available amount goes through the override.
    ResourceAmountUnsigned<unsigned long, long> a(AMOUNT_AVAILABLE);
    a.setReal(3);
    a.increaseRequirement(5);
    a.decreaseRealResourcesByRequirements();
    EXPECT_EQ(a.getReal(), 0u);
    EXPECT_EQ(values(a), (std::vector<long long>{0, 0, 0}));
}

TEST_F(ResourceAmountTest, CopiesAndVectorElements) {
    spaces({0, 1}, 0, 1);
    ResourceAmount<int> a(AMOUNT_USED);
    a.setReal(4);
    a.increaseVirtual(3, 1, 1);
    a.increaseRequirement(2);
    ResourceAmount<int> b(AMOUNT_AVAILABLE);
    b = a;
    EXPECT_EQ(string(b), string(a));
    EXPECT_EQ(b.getAmountConnotation(), AMOUNT_USED);
    a.increaseReal(1);
    EXPECT_EQ(b.getReal(), 4);  // b has its own values

    SimpleVector<ResourceAmountUnsigned<unsigned long, long>> v(0, 5);
    v[2].setReal(9);  // grows; new elements are of the used kind
    EXPECT_EQ(v.size(), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(v[i].getAmountConnotation(), AMOUNT_USED);
    for (int i = 3; i < 12; i++)
        v[i].setReal(static_cast<unsigned long>(i));  // growth copies the elements
    EXPECT_EQ(v[2].getReal(), 9u);
    EXPECT_EQ(v[2].getVirtual(1), 9u);
}

}  // namespace
