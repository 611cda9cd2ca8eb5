/*
 * Encodes a filled start request into a memory block, decodes it into a fresh object and compares,
 * then decodes a shortened view of the same block. Each stream has its own scope because the block
 * is written by one and read by the next.
 */
#include "coremz/wire/StartParms.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "coremz/wire/datum.h"

namespace {

TEST(StartParms, RoundTripsEveryFieldAndRefusesACutRequest) {
    StartParms sent;
    sent.user_name = "root";
    sent.step_id = "h1.4.0";
    // A machine running two tasks is listed twice, and both entries must arrive.
    sent.machines.insert("m1");
    sent.machines.insert("m1");
    sent.machines.insert("m2");
    sent.devices.insert("sw0");
    sent.protocols.insert("MPI");
    sent.subsystems.insert("US");
    sent.windows.insert(17);
    // The value needs more than 32 bits, so losing the upper word would show.
    sent.memory.insert(uint64_t(1) << 40);
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        ASSERT_TRUE(sent.route(out));
        ASSERT_TRUE(out.endofrecord(1));
    }
    {
        MzStream in(&block, 1);
        StartParms got;
        ASSERT_TRUE(got.route(in));
        EXPECT_EQ(string("root"), got.user_name);
        EXPECT_EQ(string("h1.4.0"), got.step_id);
        ASSERT_EQ(3, got.machines.size());
        EXPECT_EQ(string("m2"), got.machines[2]);
        ASSERT_EQ(1, got.devices.size());
        EXPECT_EQ(string("US"), got.subsystems[0]);
        EXPECT_EQ(string("MPI"), got.protocols[0]);
        ASSERT_EQ(1, got.windows.size());
        EXPECT_EQ(17, got.windows[0]);
        ASSERT_EQ(1, got.memory.size());
        EXPECT_EQ(uint64_t(1) << 40, got.memory[0]);
    }
    // The same record without its last eight bytes (the memory entry) does
    // not decode.
    datum cut{block.dptr, block.dsize - 8};
    {
        MzStream in(&cut, 1);
        StartParms got;
        EXPECT_FALSE(got.route(in));
    }
    // The cut datum shares these bytes, so one free releases both.
    std::free(block.dptr);
}

}  // namespace
