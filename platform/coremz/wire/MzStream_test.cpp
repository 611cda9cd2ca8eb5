/*
 * Checks the start state of a stream, then a round trip of a number and a text through a counted
 * memory block.
 */
#include "coremz/wire/MzStream.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "coremz/runtime/FileDesc.h"

namespace {

TEST(MzStream, StartsWithOwnVersionAndListSettingsThatSendEachListsOwnFlags) {
    MzStream s;
    EXPECT_EQ(194, s.remoteVersion());
    EXPECT_EQ(0u, s.routeFlag());
    EXPECT_EQ(nullptr, s.peerMachine());
    EXPECT_EQ(1, s.list_merge_mode)
        << "a sender that sets nothing never empties the receiving list";
    EXPECT_EQ(2, s.list_locate_setting);
    EXPECT_EQ(2, s.list_delete_setting);
    EXPECT_EQ(0, s.isMirozenAdministrator());
    EXPECT_TRUE(s.userName().empty());
}

TEST(MzStream, RoutesThroughAMemoryBlockLikeARecordStream) {
    datum block{nullptr, 0};
    {
        MzStream enc(&block, 0);
        // Flag and version stay with this end: the decoder below finds the code as the first item
        // of the block.
        enc.setRouteFlag(0x23000013u);
        enc.setRemoteVersion(99);
        int code = 19;
        string name("host.example");
        ASSERT_EQ(1, enc.route(code));
        ASSERT_EQ(1, enc.route(name));
        EXPECT_TRUE(enc.endofrecord(TRUE));
        EXPECT_EQ(0x23000013u, enc.routeFlag());
        EXPECT_EQ(99, enc.remoteVersion());
    }
    // The encoder is destroyed by now, but the block is the test's own and outlives it.
    MzStream dec(&block, 1);
    int code = 0;
    string name;
    EXPECT_EQ(1, dec.route(code));
    EXPECT_EQ(1, dec.route(name));
    EXPECT_EQ(19, code);
    EXPECT_STREQ("host.example", name.data());
    EXPECT_EQ(-1, dec.get_fd());
    // The encoder grew the block with realloc, so it is released with free.
    free(block.dptr);
}

}  // namespace
