// The outcome of another cluster's checkpoint: the report with its
// request's block through a memory record, and the answer record each
// report becomes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "coremz/model/CkptUpdateData.h"
#include "coremz/net/AllCommands.h"
#include "coremz/wire/MzStream.h"
#include "schedd/multicluster/RemoteCkptUpdate.h"

namespace {

// Each field gets a value of its own, so two fields swapped on the wire would show up in a
// comparison. Only the request id varies between callers.
RemoteCmdParms block_of(int request) {
    RemoteCmdParms b;
    b.issuing_cluster = "home";
    b.remote_cluster = "east";
    b.orig_host = "login1";
    b.socket_port = 4711;
    b.target_host = "east2";
    b.issuing_schedd = "gw1";
    b.serving_schedd = "east1";
    b.request_id = request;
    return b;
}

// Writes one report into a memory record, then reads it back from the whole buffer and from two
// cut ones.
TEST(RemoteCkptUpdate, TheReportTravelsWithItsRequestAndAShortRecordIsRefused) {
    CkptUpdateData sent;
    sent.step_id = "east2.7.0";
    sent.event = CkptUpdateData::CKPT_END;
    sent.return_code = 3;
    sent.message = "the tool ended with 3";
    sent.request_parms = block_of(12);
    datum block = {nullptr, 0};
    {
        MzStream out(&block, 0);
        ASSERT_TRUE(sent.routeWithRequest(out));
        ASSERT_TRUE(out.endofrecord(1));
    }
    // The buffer is released with free, and the holder does so even when an ASSERT below leaves
    // the test early.
    std::unique_ptr<char, decltype(&free)> keep(block.dptr, &free);
    // The full size has to be read completely; half of it and 8 bytes both end before the record
    // does. A new report is used for each size, so no field is left over from the round before.
    for (int size : {block.dsize, block.dsize / 2, 8}) {
        SCOPED_TRACE(size);
        datum part = {block.dptr, size};
        CkptUpdateData got;
        MzStream in(&part, 1);
        in.decode();
        int ok = got.routeWithRequest(in);
        // For a cut record only the refusal counts; what was filled in before the data ran out is
        // not looked at.
        if (size < block.dsize) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_STREQ("east2.7.0", got.step_id.data());
        EXPECT_EQ(3, got.return_code);
        EXPECT_STREQ("the tool ended with 3", got.message.data());
        EXPECT_STREQ("home", got.request_parms.issuing_cluster.data());
        EXPECT_STREQ("gw1", got.request_parms.issuing_schedd.data());
        EXPECT_STREQ("east2", got.request_parms.target_host.data());
        EXPECT_EQ(12, got.request_parms.request_id);
    }
}

// Each row gives a report and the answer expected from it. The rc of a row with answered false is
// not compared, as there is no record to hold it.
TEST(RemoteCkptUpdate, EachEndingReportBecomesOneFinalAnswer) {
    struct Case {
        int event, return_code;
        const char *message;
        bool answered;
        int rc;
    } cases[] = {
        {CkptUpdateData::CKPT_START_FAILED, -1, "job step not found", true, -1},
        {CkptUpdateData::CKPT_END, 0, "", true, 0},
        {CkptUpdateData::CKPT_END, 5, "the tool ended with 5", true, 5},
        // A failure without a code of its own is still one.
        {CkptUpdateData::CKPT_FAILED, 0, "killed", true, -1},
        {CkptUpdateData::CKPT_START, 0, "", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(CkptUpdateData::eventName(c.event));
        CkptUpdateData r;
        r.event = c.event;
        r.return_code = c.return_code;
        r.message = c.message;
        // answerFor hands over ownership, so the holder frees the record in each round.
        std::unique_ptr<RemoteCmdAnswer> a(RemoteCkptUpdate::answerFor(r, block_of(9)));
        if (!c.answered) {
            EXPECT_EQ(nullptr, a.get());
            continue;
        }
        ASSERT_NE(nullptr, a.get());
        EXPECT_EQ(9, a->request_id);
        EXPECT_EQ(1, a->final_flag);
        EXPECT_EQ(MZ_CMD_REMOTE_CMD, a->command);
        EXPECT_EQ(c.rc, a->rc);
        // An empty text adds no message at all: "killed" gives one entry, "" gives none.
        ASSERT_EQ(*c.message ? 1 : 0, a->messages.size());
        if (*c.message) {
            EXPECT_STREQ(c.message, a->messages[0].data());
        }
    }
}

// The map is shared by the whole process, so the size of 0 at the end also relies on no other test
// leaving a wait behind.
TEST(RemoteCkptUpdate, AWaitIsTakenOnceAndOnlyForItsRequestAndCluster) {
    RemoteCmdParms b = block_of(21);
    RemoteCkptWaits::add("east2.8.0", b);
    CkptUpdateData r;
    r.step_id = "east2.8.0";
    RemoteCmdParms got;
    // The recorded key is "east2.8.0|21|home". The first pair differs from it in the request id
    // alone, the second in the cluster alone, and neither failed take may use up the entry.
    for (const auto &[cluster, id] : {std::pair<const char *, int>{"home", 22}, {"west", 21}}) {
        r.request_parms.issuing_cluster = cluster;
        r.request_parms.request_id = id;
        EXPECT_FALSE(RemoteCkptWaits::take(r, got)) << cluster << " " << id;
    }
    // What the report says of where answers go does not count: the
    // recorded block does.
    r.request_parms = block_of(21);
    // The issuing schedd is not part of the key, so the report still matches with this one
    // changed, and got must hold the recorded "gw1".
    r.request_parms.issuing_schedd = "elsewhere";
    ASSERT_TRUE(RemoteCkptWaits::take(r, got));
    EXPECT_STREQ("gw1", got.issuing_schedd.data());
    // The first take removed the entry, so the same report repeated finds nothing.
    EXPECT_FALSE(RemoteCkptWaits::take(r, got));
    EXPECT_EQ(0u, RemoteCkptWaits::size());
}

}  // namespace
