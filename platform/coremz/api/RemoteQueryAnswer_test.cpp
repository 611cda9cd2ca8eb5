/*
 * Builds query answers in memory, record by record, and checks what the readers of
 * RemoteQueryAnswer and MzQueryMClusters make of them. A case fills a Block through an encoding
 * stream, then a second stream over the same bytes decodes it. Short, wrong and refused answers
 * stand beside good ones, and the checks look at the return value, the objects handed over and the
 * out parameters, since a caller needs all three to tell an empty answer from a failed one.
 */
#include "coremz/api/RemoteQueryAnswer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "coremz/api/MzMClusterQuery.h"
#include "coremz/model/ZbMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

// Records written by fill into one block, as a daemon's answer comes
// (each record ended), read back by read from a stream over the block.
struct Block {
    // Starts null and is filled by the encoding streams; free accepts null, so a case that writes
    // no record needs no special end.
    datum block = {nullptr, 0};
    ~Block() { free(block.dptr); }
    bool write(const std::function<bool(MzStream &)> &fill) {
        // Mode 0 encodes and mode 1, used by the tests, decodes. Each call makes a new stream on
        // the same block, and tests that call write twice rely on the second record following the
        // first.
        MzStream s(&block, 0);
        return fill(s) && s.endofrecord(1);
    }
};

// Writes the integer element that closes a list of elements. The element is discarded whether or
// not it could be routed.
bool ending(MzStream &s) {
    Element *e = Element::allocate_int(0);
    bool ok = Element::route_encode(s, e);
    Element::discard(e);
    return ok;
}

TEST(RemoteQueryAnswer, ElementAnswersEndAtTheirIntegerAndRefuseOtherContents) {
    struct Case {
        const char *what;
        std::function<bool(MzStream &)> fill;
        bool reads;
    };
    const Case cases[] = {
        {"no objects, the ending integer", ending, true},
        {"cut before the ending", [](MzStream &) { return true; }, false},
        {"a text where an object belongs",
         [](MzStream &s) {
             Element *e = Element::allocate_string(string("not a machine"));
             bool ok = Element::route_encode(s, e);
             Element::discard(e);
             // The ending still follows the text, so the refusal comes from the text itself and
             // not from a cut answer.
             return ok && ending(s);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Block b;
        ASSERT_TRUE(b.write(c.fill));
        for (int code : {MZ_CMD_QUERY_MACHINES, MZ_CMD_QUERY_CLUSTERS, MZ_CMD_QUERY_JOBS}) {
            // A new decoding stream for each command starts again at the front of the block, so
            // one block serves all three.
            MzStream in(&b.block, 1);
            int taken = 0;
            std::function<void(Element *)> take = [&](Element *e) {
                taken++;
                Element::discard(e);
            };
            EXPECT_EQ(c.reads, RemoteQueryAnswer::read(code, in, &take, nullptr)) << code;
            // No case holds an object, so take must not run; the text in particular must be
            // refused before it is handed over.
            EXPECT_EQ(0, taken);
        }
    }
}

TEST(RemoteQueryAnswer, AClassAnswerIsFourVectorsOfOneLengthAndTheStanzasFollowIt) {
    // freeCount sets the length of the third vector alone: 2 matches the two names, 1 makes the
    // answer uneven.
    auto vectors = [](int freeCount) {
        return [freeCount](MzStream &s) {
            Vector<string> names(0, 5);
            Vector<int> maximum(0, 5), free(0, 5), constraints(0, 5);
            for (const char *n : {"small", "large"}) names.insert(string(n));
            for (int v : {4, 8}) maximum.insert(v);
            for (int i = 0; i < freeCount; i++) free.insert(i);
            for (int v : {0, 1}) constraints.insert(v);
            // The order here is the order on the wire: names, maximum, free, constraints, then the
            // ending integer.
            return names.route(s) && maximum.route(s) && free.route(s) && constraints.route(s) &&
                   ending(s);
        };
    };
    // One stanza has values and a user, the other has neither, so both filled and empty lists make
    // the trip.
    std::vector<RemoteClassStanza> sent = {{"small",
                                            {{"max_processors", "4"}, {"class_comment", "a b"}},
                                            {{"alice", {{"maxjobs", "2"}}, {}}}},
                                           {"large", {}, {}}};
    {
        Block b;
        ASSERT_TRUE(b.write(vectors(2)));
        ASSERT_TRUE(b.write([&](MzStream &s) { return RemoteQueryAnswer::routeStanzas(s, sent); }));
        MzStream in(&b.block, 1);
        RemoteClassVectors v;
        ASSERT_TRUE(RemoteQueryAnswer::read(MZ_CMD_QUERY_CLASSES, in, nullptr, &v));
        ASSERT_EQ(2, v.names.size());
        EXPECT_STREQ("large", v.names[1].data());
        EXPECT_EQ(8, v.maximum[1]);
        EXPECT_EQ(1, v.free[1]);
        std::vector<RemoteClassStanza> got;
        // The stanzas were written as a record of their own, so the stream has to move past the
        // vectors' record before they can be decoded. routeStanzas serves both ways, the stream's
        // mode deciding which.
        ASSERT_TRUE(in.skiprecord());
        ASSERT_TRUE(RemoteQueryAnswer::routeStanzas(in, got));
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ("small", got[0].name);
        ASSERT_EQ(2u, got[0].values.size());
        EXPECT_EQ("class_comment", got[0].values[1].first);
        EXPECT_EQ("a b", got[0].values[1].second);
        EXPECT_TRUE(got[1].values.empty());
        ASSERT_EQ(1u, got[0].users.size());
        EXPECT_EQ("alice", got[0].users[0].name);
        ASSERT_EQ(1u, got[0].users[0].values.size());
        EXPECT_EQ("2", got[0].users[0].values[0].second);
        EXPECT_TRUE(got[1].users.empty());
    }
    // A free-slot vector shorter than the names.
    Block b;
    ASSERT_TRUE(b.write(vectors(1)));
    MzStream in(&b.block, 1);
    RemoteClassVectors v;
    EXPECT_FALSE(RemoteQueryAnswer::read(MZ_CMD_QUERY_CLASSES, in, nullptr, &v));
}

// The Zorbane answer: a status, then the machine in its fast form in the
// next record when the status is 1; a status of 0 is an empty answer (not a
// failed read to retry).
TEST(RemoteQueryAnswer, AZorbaneAnswerHoldsOneMachineOrNone) {
    using Fill = std::function<bool(MzStream &)>;
    auto status = [](int v) -> Fill {
        return [v](MzStream &s) {
            // The captured v is const inside this lambda, so route gets a copy it may change.
            int value = v;
            return s.route(value) != 0;
        };
    };
    Fill machine = [](MzStream &s) {
        ZbMachine m;
        m.name = "zb1";
        m.job_count = 3;
        // Set just before the machine is routed and put back to 0 after it, so that the flag
        // covers the machine and not the end of record that write adds.
        s.setRouteFlag(RemoteQueryAnswer::ZORBANE_ROUTE_FLAG);
        bool ok = m.routeFastPath(s);
        s.setRouteFlag(0);
        return ok != 0;
    };
    struct Case {
        const char *what;
        std::vector<Fill> records;
        // counted is what the reader must leave in its flag: true once a status was read, even an
        // unusable one such as -1, and false only for the empty block.
        bool reads, counted;
        int machines;
    };
    const Case cases[] = {
        {"no machine", {status(0)}, true, true, 0},
        {"a machine", {status(1), machine}, true, true, 1},
        {"a machine announced, none sent", {status(1)}, false, true, 0},
        {"a status of neither kind", {status(-1)}, false, true, 0},
        {"nothing", {}, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Block b;
        for (const auto &r : c.records) ASSERT_TRUE(b.write(r));
        MzStream in(&b.block, 1);
        std::vector<ZbMachine *> got;
        std::function<void(Element *)> take = [&](Element *e) {
            got.push_back(dynamic_cast<ZbMachine *>(e));
        };
        // Starts as the opposite of the expected value, so a reader that leaves the flag alone
        // fails in every case.
        bool counted = !c.counted;
        EXPECT_EQ(c.reads, RemoteQueryAnswer::readZorbane(in, &take, &counted));
        EXPECT_EQ(c.counted, counted);
        ASSERT_EQ(size_t(c.machines), got.size());
        for (ZbMachine *m : got) {
            // A null here means that the reader handed over an element of another type, as the
            // dynamic_cast in take shows.
            ASSERT_NE(nullptr, m);
            EXPECT_STREQ("zb1", m->name.data());
            EXPECT_EQ(3, m->job_count);
            delete m;
        }
    }
}

// The multicluster reader tells a negative count (the schedd's refusal,
// answered at once) from a count it could not read and from a short list.
TEST(RemoteQueryAnswer, AMulticlusterAnswerReportsTheCountItRead) {
    struct Case {
        const char *what;
        std::vector<int> counts;  // one record each
        bool reads;
        int count;
    } cases[] = {
        {"none", {0}, true, 0},
        {"a negative count", {-1}, false, -1},
        {"two announced, none sent", {2}, false, 2},
        {"no count", {}, false, MzQueryMClusters::NO_COUNT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Block b;
        for (int n : c.counts)
            ASSERT_TRUE(b.write([n](MzStream &s) {
                int v = n;
                return s.route(v);
            }));
        MzStream in(&b.block, 1);
        std::vector<Element *> objs;
        string version;
        // A number that no case expects, so a count left unwritten shows up, also where NO_COUNT
        // is due.
        int count = 12345;
        EXPECT_EQ(c.reads, MzQueryMClusters::readAnswer(in, true, objs, version, true, &count));
        EXPECT_EQ(c.count, count);
        EXPECT_TRUE(objs.empty());
        EXPECT_TRUE(version.empty());
    }
}

TEST(RemoteQueryAnswer, OnlyTheQueriesAnotherClusterAnswersAreServed) {
    for (int code : {MZ_CMD_QUERY_MACHINES, MZ_CMD_QUERY_CLUSTERS, MZ_CMD_QUERY_JOBS,
                     MZ_CMD_QUERY_CLASSES, MZ_CMD_QUERY_MCLUSTER, MZ_CMD_QUERY_ZORBANE})
        EXPECT_TRUE(RemoteQueryAnswer::served(code)) << code;
    // The braced list needs one element type, hence the cast beside the plain numbers.
    for (int code : {0, 127, int(MZ_CMD_REMOTE_CMD)}) EXPECT_FALSE(RemoteQueryAnswer::served(code));
}

}  // namespace
