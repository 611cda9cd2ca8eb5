/*
 * Checks how Vector encodes and decodes its elements on a memory stream, and how SimpleVector
 * behaves when routed. A typical test routes values out, calls rewind to turn the stream round,
 * and routes them into a receiver whose contents, capacity and increment are then compared.
 * Malformed records are built word by word, since Vector would not write them itself. Point counts
 * its live objects, so the pointer tests can tell whether a decode left objects behind.
 */
#include "coremz/wire/Vector.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

// A memory stream holding what encode() wrote, positioned for reading.
void rewind(MzStream &s) {
    // The record must be closed before the stream changes direction, and skiprecord then moves to
    // its start; reading before that would not begin at the first word.
    ASSERT_TRUE(s.endofrecord(1));
    s.decode();
    ASSERT_TRUE(s.skiprecord());
}

// A small routable object: a number and a name.
struct Point {
    // Every constructor adds one and the destructor takes one away, while assignment leaves the
    // count alone. An unchanged count therefore means that nothing leaked and nothing was deleted
    // twice.
    static int live;
    int x = 0;
    string name;
    Point() { live++; }
    Point(int x_, const char *n) : x(x_), name(n) { live++; }
    Point(const Point &o) : x(o.x), name(o.name) { live++; }
    Point &operator=(const Point &) = default;
    ~Point() { live--; }
    int route(MzStream &s) { return s.route(x) && s.route(name); }
};
int Point::live = 0;

template <class T>
std::vector<T> contents(const SimpleVector<T> &v) {
    // A std::vector compares size and elements in one expectation.
    std::vector<T> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
    return out;
}

TEST(VectorRoute, IntsRoundTripWithCountAndIncrement) {
    Vector<int> out(0, 7);
    for (int x : {5, -3, 0, INT_MAX, INT_MIN}) out.insert(x);
    MzStream s;
    ASSERT_EQ(out.route(s), 1);
    rewind(s);
    // The record starts with the count and the increment.
    int count = 0, inc = 0;
    // These two words are read by hand to pin the wire order, not just the round trip.
    ASSERT_TRUE(s.route(count));
    ASSERT_TRUE(s.route(inc));
    EXPECT_EQ(count, 5);
    EXPECT_EQ(inc, 7);

    // The first stream has already lost its two leading words, so the full decode needs a new one.
    MzStream again;
    ASSERT_EQ(out.route(again), 1);
    rewind(again);
    // The receiver starts with another capacity, another increment and an element, so leftovers of
    // any of them would fail the checks below.
    Vector<int> in(10, 2);
    in.insert(99);
    ASSERT_EQ(in.route(again), 1);
    EXPECT_EQ(contents(in), contents(out));
    EXPECT_EQ(in.getCapacity(), 5);   // exactly the received count
    EXPECT_EQ(in.getIncrement(), 7);  // the sender's increment
}

// Both vectors share one record: the second decodes correctly only if the first consumes exactly
// its own bytes. 4000000000 lies above INT_MAX, and 1 << 40 needs both words of a 64-bit value.
TEST(VectorRoute, OtherIntegerWidthsRoundTrip) {
    Vector<unsigned> u;
    Vector<unsigned long> ul;
    for (unsigned x : {0u, 1u, 4000000000u}) u.insert(x);
    for (unsigned long x : {0ul, 1ul << 40, ULONG_MAX}) ul.insert(x);
    MzStream s;
    ASSERT_EQ(u.route(s), 1);
    ASSERT_EQ(ul.route(s), 1);
    rewind(s);
    Vector<unsigned> u2;
    Vector<unsigned long> ul2;
    ASSERT_EQ(u2.route(s), 1);
    ASSERT_EQ(ul2.route(s), 1);
    EXPECT_EQ(contents(u2), contents(u));
    EXPECT_EQ(contents(ul2), contents(ul));
}

TEST(VectorRoute, StringsRoundTrip) {
    Vector<string> out;
    for (const char *t : {"", "short", "a text well beyond the inline buffer of a string", "x"})
        out.insert(string(t));
    MzStream s;
    ASSERT_EQ(out.route(s), 1);
    rewind(s);
    Vector<string> in;
    // Decoding replaces the contents: the size below is 4, not 5.
    in.insert("old");
    ASSERT_EQ(in.route(s), 1);
    ASSERT_EQ(in.size(), 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(in[i], out[i]) << i;
}

TEST(VectorRoute, ObjectsAndObjectPointersRoundTrip) {
    {
        // The inner block destroys the vectors and the local points before the live count is
        // checked.
        Vector<Point> out;
        out.insert(Point(1, "one"));
        out.insert(Point(-2, "minus two"));
        Vector<Point *> ptrs;
        Point a(3, "three"), b(4, "four");
        // The vector holds addresses of locals, which it must not delete; encoding only reads
        // through them.
        ptrs.insert(&a);
        ptrs.insert(&b);
        MzStream s;
        ASSERT_EQ(out.route(s), 1);
        ASSERT_EQ(ptrs.route(s), 1);
        rewind(s);

        Vector<Point> in;
        ASSERT_EQ(in.route(s), 1);
        ASSERT_EQ(in.size(), 2);
        EXPECT_EQ(in[1].x, -2);
        EXPECT_EQ(in[1].name, string("minus two"));

        Vector<Point *> inPtrs;
        ASSERT_EQ(inPtrs.route(s), 1);
        ASSERT_EQ(inPtrs.size(), 2);
        EXPECT_NE(inPtrs[0], &a);  // new objects, owned by the caller
        EXPECT_EQ(inPtrs[0]->x, 3);
        EXPECT_EQ(inPtrs[1]->name, string("four"));
        delete inPtrs[0];
        delete inPtrs[1];
    }
    EXPECT_EQ(Point::live, 0);
}

// The count and increment are already in the stream when the null element makes route fail, so a
// caller must give up the whole record.
TEST(VectorRoute, NullPointerIsNotEncoded) {
    Vector<Point *> ptrs;
    ptrs.insert(nullptr);
    MzStream s;
    EXPECT_EQ(ptrs.route(s), 0);
}

// Writes raw words into a stream and positions it for reading.
void words(MzStream &s, std::initializer_list<int> values) {
    for (int v : values) {
        // Routing takes a modifiable reference, and the items of the list are const.
        int w = v;
        ASSERT_TRUE(s.route(w));
    }
    rewind(s);
}

TEST(VectorRoute, BadCountsAreRefused) {
    struct Case {
        const char *name;
        std::vector<int> wire;
        int nextWord;  // what the stream reads next after the refusal; 0: not checked
    };
    // After its count, the third record holds four words, 16 bytes, but 100000 ints and the
    // increment would need 4 + 100000 * 4 = 400004. For INT_MAX the need is 4 + 2147483647 * 4 =
    // 8589934592 bytes, which is why the check computes in 64 bits.
    const Case cases[] = {
        {"negative count, increment left unread", {-1, 5, 77}, 5},
        {"huge count", {INT_MAX, 5, 1, 2}, 0},
        {"count far beyond what the stream holds", {100000, 5, 1, 2, 3}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MzStream s;
        for (int v : c.wire) {
            int w = v;
            ASSERT_TRUE(s.route(w));
        }
        rewind(s);
        Vector<int> in(0, 3);
        in.insert(8);
        in.insert(9);
        EXPECT_EQ(in.route(s), 0);
        // Refused before anything was allocated or replaced.
        EXPECT_EQ(contents(in), (std::vector<int>{8, 9}));
        EXPECT_EQ(in.getIncrement(), 3);
        if (c.nextWord) {
            int w = 0;
            // The word after a negative count is still there, which shows that route stopped
            // before the increment.
            ASSERT_TRUE(s.route(w));
            EXPECT_EQ(w, c.nextWord);
        }
    }
}

TEST(VectorRoute, DecodedSizeAndEmptyCount) {
    MzStream s;
    // Two records lie back to back: count 3, increment 5 and three elements, then count 0 and
    // increment 9.
    words(s, {3, 5, 10, 20, 30, 0, 9});
    Vector<int> in;
    ASSERT_EQ(in.route(s), 1);
    EXPECT_EQ(in.size(), 3);
    EXPECT_EQ(in.getCapacity(), 3);
    EXPECT_EQ(in.getIncrement(), 5);
    // An empty record still replaces the old elements and sets the increment, but allocates
    // nothing, hence capacity 0.
    ASSERT_EQ(in.route(s), 1);  // count 0, increment 9
    EXPECT_EQ(in.size(), 0);
    EXPECT_EQ(in.getCapacity(), 0);
    EXPECT_EQ(in.getIncrement(), 9);
}

TEST(VectorRoute, AReceivedIncrementBeyondTheBoundLeavesTheReceiversOwn) {
    // A huge increment made the next insert after a clear allocate that
    // many elements.
    for (int inc : {Vector<string>::maxIncrement + 1, INT_MAX, -4}) {
        SCOPED_TRACE(inc);
        MzStream s;
        string a("a");
        int n = 1, w = inc;
        ASSERT_TRUE(s.route(n) && s.route(w) && s.route(a));
        rewind(s);
        Vector<string> in(0, 5);
        ASSERT_EQ(in.route(s), 1);
        EXPECT_EQ(in.getIncrement(), 5);
        in.clear();
        EXPECT_EQ(in.insert(string("b")), 0);
        // After the clear, the storage grows by the receiver's own 5.
        EXPECT_EQ(in.getCapacity(), 5);
    }
    MzStream s;
    // The bound is inclusive: 1024 is taken in place of the default 5.
    int n = 0, w = Vector<int>::maxIncrement;
    ASSERT_TRUE(s.route(n) && s.route(w));
    rewind(s);
    Vector<int> in;
    ASSERT_EQ(in.route(s), 1);
    EXPECT_EQ(in.getIncrement(), Vector<int>::maxIncrement);  // at the bound: taken
}

TEST(VectorRoute, TruncatedRecordFailsPartWay) {
    Vector<string> out;
    for (const char *t : {"a", "b", "c"}) out.insert(string(t));
    // The record of out cut after the second string: count, increment, "a", "b".
    MzStream s;
    int n = 3, inc = 5;
    string a("a"), b("b");
    ASSERT_TRUE(s.route(n) && s.route(inc) && s.route(a) && s.route(b));
    rewind(s);
    Vector<string> in;
    // The count check asks for only 4 + 3 * 4 = 16 bytes, taking each string at its smallest, so
    // this record passes it. The failure comes at the third element, after the storage was
    // replaced.
    EXPECT_EQ(in.route(s), 0);
    EXPECT_EQ(in.size(), 3);  // what was decoded so far
    EXPECT_EQ(in[1], string("b"));
}

TEST(VectorRoute, FailedObjectDecodeLeavesNoObjects) {
    MzStream s;
    Point p(1, "p");
    int n = 2, inc = 5;
    ASSERT_TRUE(s.route(n) && s.route(inc) && p.route(s));  // the second object is missing
    rewind(s);
    // The count includes p, so the test compares against it rather than against zero.
    int before = Point::live;
    Vector<Point *> in;
    // The first object decodes, the second is created and then fails; both are deleted and both
    // slots become null.
    EXPECT_EQ(in.route(s), 0);
    EXPECT_EQ(Point::live, before);
    EXPECT_EQ(in[0], nullptr);
    EXPECT_EQ(in[1], nullptr);
}

TEST(VectorRoute, PlainArrayIsNotRouted) {
    SimpleVector<int> plain;
    plain.insert(4);
    MzStream s;
    // The call goes through the base class, where a plain SimpleVector reports success without
    // touching the stream.
    GenericVector &g = plain;
    EXPECT_EQ(g.route(s), 1);
    int marker = 42;
    ASSERT_TRUE(s.route(marker));
    rewind(s);
    int w = 0;
    ASSERT_TRUE(s.route(w));
    EXPECT_EQ(w, 42);  // nothing was written before the marker
}

}  // namespace
