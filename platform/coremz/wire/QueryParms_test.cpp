/*
 * Checks a query request by sending it through a record stream into a memory block and reading it
 * back into a second object. The tests cover the defaults of a new request, a full round trip, and
 * the refusal of a record that ends too early. The last two start from the same sample request and
 * write it in a closed scope before the block is read.
 */
#include "coremz/wire/QueryParms.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Fills some members and leaves others alone, so that a round trip carries lists of two, one and
// no entries as well as set and unset numbers.
QueryParms filled() {
    QueryParms p;
    p.command_type = 3;
    p.user_name = "ann";
    p.flags = QueryParms::BY_USER | QueryParms::BY_HOST;
    p.users.insert("ann");
    p.users.insert("bob");
    p.hosts.insert("h1");
    p.steps.insert("h1.3.0");
    p.features.insert("fast");
    // Only the third number is set; a reader that took the numbers in another order would put the
    // 7 elsewhere.
    p.numbers[2] = 7;
    p.query_data = 9;
    // 40114 is the number of MZ_StepQueueId in the specification table.
    p.fields.insert(40114);
    return p;
}

// A default request must select nothing by itself: no flag, empty lists, and -1 rather than 0 in
// the numbers, since 0 could be a real value.
TEST(QueryParms, ANewRequestHasNoSelectionAndUnsetNumbers) {
    QueryParms p;
    EXPECT_EQ(0, p.command_type);
    EXPECT_EQ(0, p.flags);
    EXPECT_EQ(0, p.users.size());
    EXPECT_EQ(0, p.features.size());
    for (int n : p.numbers) EXPECT_EQ(-1, n);
    EXPECT_EQ(0, p.query_data);
    EXPECT_EQ(0, p.fields.size());
}

TEST(QueryParms, RoundTripsEveryField) {
    QueryParms sent = filled();
    // The block starts without memory; the writer fills in its pointer and size, and the test
    // frees it at the end.
    datum block{nullptr, 0};
    {
        // Mode 0 encodes into the block and mode 1, used below, decodes from it.
        MzStream out(&block, 0);
        ASSERT_TRUE(sent.route(out));
        // The record has to be ended before the block holds all that was routed.
        ASSERT_TRUE(out.endofrecord(1));
    }
    MzStream in(&block, 1);
    QueryParms got;
    ASSERT_TRUE(got.route(in));
    EXPECT_EQ(3, got.command_type);
    EXPECT_EQ(string("ann"), got.user_name);
    EXPECT_EQ(sent.flags, got.flags);
    ASSERT_EQ(2, got.users.size());
    EXPECT_EQ(string("bob"), got.users[1]);
    ASSERT_EQ(1, got.hosts.size());
    ASSERT_EQ(1, got.steps.size());
    ASSERT_EQ(1, got.features.size());
    // An empty list must come back empty, without taking entries from its neighbours on the wire.
    EXPECT_EQ(0, got.jobs.size());
    EXPECT_EQ(7, got.numbers[2]);
    // An unset number travels as -1 like any other value; it is not left out.
    EXPECT_EQ(-1, got.numbers[0]);
    EXPECT_EQ(9, got.query_data);
    ASSERT_EQ(1, got.fields.size());
    EXPECT_EQ(40114, got.fields[0]);
    std::free(block.dptr);
}

// Since every item is required, a request that lacks even its last word has to make route() return
// 0.
TEST(QueryParms, ARequestCutShortFailsAtEveryLength) {
    QueryParms sent = filled();
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        ASSERT_TRUE(sent.route(out));
        ASSERT_TRUE(out.endofrecord(1));
    }
    // Every shorter record (whole XDR words) is refused.
    for (int len = 0; len < block.dsize; len += 4) {
        // The full size is allocated even for length 0, so malloc is not asked for zero bytes; the
        // size in the datum is what cuts the record short.
        datum cut{static_cast<char *>(std::malloc(block.dsize)), len};
        std::memcpy(cut.dptr, block.dptr, len);
        MzStream in(&cut, 1);
        QueryParms got;
        // A fresh object is read at each length, and the length is printed when a cut record is
        // accepted.
        EXPECT_FALSE(got.route(in)) << len;
        std::free(cut.dptr);
    }
    std::free(block.dptr);
}

}  // namespace
