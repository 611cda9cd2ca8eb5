// The outbound schedd's record of a job sent with cluster output files,
// as the spool keeps it: read back exactly, and a damaged value is never
// taken for a record.
#include <gtest/gtest.h>

#include "schedd/multicluster/RemoteJobCopyBack.h"

namespace {

TEST(SentRemoteJobs, ARecordReadsBackAndDamagedValuesAreRefused) {
    SentRemoteJobs::Entry e;
    e.owner = "alice";
    e.cluster = "east";
    e.local = {string("/home/alice/out:1"), string("/home/alice/12:34")};
    e.remote = {string("/scratch/out"), string("")};
    std::string v = SentRemoteJobs::encode(e);
    SentRemoteJobs::Entry back;
    ASSERT_TRUE(SentRemoteJobs::decode(v, back));
    EXPECT_STREQ("alice", back.owner.data());
    EXPECT_STREQ("east", back.cluster.data());
    ASSERT_EQ(2u, back.local.size());
    EXPECT_STREQ("/home/alice/12:34", back.local[1].data());
    EXPECT_STREQ("/scratch/out", back.remote[0].data());
    EXPECT_STREQ("", back.remote[1].data());
    const std::string damaged[] = {
        "",
        v.substr(0, v.size() - 1),             // cut short
        v + "x",                               // trailing bytes
        "5:alice4:east1:2",                    // fewer pairs than counted
        "5:alice4:east2:-1",                   // a negative count
        "99999999999:a",                       // a length past the end
        std::string("5:al\0ce4:east1:0", 16),  // a NUL inside a name
    };
    for (const std::string &d : damaged) {
        SentRemoteJobs::Entry x;
        EXPECT_FALSE(SentRemoteJobs::decode(d, x)) << d;
    }
}

}  // namespace
