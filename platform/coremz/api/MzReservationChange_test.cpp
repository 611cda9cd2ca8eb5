// The change call's entries as the request carries them.
#include "coremz/api/MzReservationChange.h"

#include <gtest/gtest.h>

#include <ctime>

#include "coremz/runtime/MzError.h"

namespace {

TEST(MzChangeReservationEntries, FillTheKindsAndTheirData) {
    int plus15 = 15, minus30 = -30, three = 3, yes = 1, no = 0, soft = 8, one = 1;
    char nodeA[] = "nodeA", nodeB[] = "nodeB", ann[] = "ann", g1[] = "g1";
    char *hosts[] = {nodeA, nodeB, nullptr};
    char *users[] = {ann, nullptr};
    char *groups[] = {g1, nullptr};
    char owner[] = "bob", group[] = "staff", cron[] = "0 10 * * 1";
    MZ_reservation_change e[] = {
        {RESERVATION_ADD_START_TIME, &plus15},
        {RESERVATION_ADD_DURATION, &minus30},
        {RESERVATION_ADD_NUM_NODE, &three},
        {RESERVATION_DEL_USERS, users},
        {RESERVATION_ADD_GROUPS, groups},
        {RESERVATION_MODE_SHARED, &yes},
        {RESERVATION_MODE_REMOVE_ON_IDLE, &no},
        {RESERVATION_OWNER, owner},
        {RESERVATION_GROUP, group},
        {RESERVATION_BINDING_METHOD, &soft},
        {RESERVATION_RECURRENCE, cron},
        {RESERVATION_SINGLE_OCCURRENCE, &one},
        {99, &one},                      // not a change: ignored
        {RESERVATION_ADD_HOSTS, hosts},  // the last node kind holds
    };
    MZ_reservation_change *list[sizeof e / sizeof e[0] + 1] = {};
    for (size_t i = 0; i < sizeof e / sizeof e[0]; i++) list[i] = &e[i];
    MzChangeReservationParms p;
    MzError *why = nullptr;
    ASSERT_EQ(0, mz_fill_change_parms(list, p, &why));
    EXPECT_EQ(nullptr, why);
    EXPECT_EQ(1, p.start_kind);
    EXPECT_EQ(15 * 60, p.start_time);
    EXPECT_EQ(3, p.duration_kind);
    EXPECT_EQ(-30 * 60, p.duration);
    EXPECT_EQ(RESERVATION_ADD_HOSTS, p.node_kind);
    EXPECT_EQ(3, p.number_of_nodes);
    ASSERT_EQ(2, p.node_list.size());
    EXPECT_EQ(string("nodeB"), p.node_list[1]);
    EXPECT_EQ(13, p.user_list_kind);
    EXPECT_EQ(15, p.group_list_kind);
    EXPECT_EQ(1, p.shared_mode);
    EXPECT_EQ(0, p.remove_on_idle_mode);
    EXPECT_EQ(1, p.owner_kind);
    EXPECT_EQ(string("bob"), p.new_owner);
    EXPECT_EQ(1, p.group_kind);
    EXPECT_EQ(8, p.binding_method);
    EXPECT_EQ(1, p.recurring);
    EXPECT_EQ(string("0 10 * * 1"), p.schedule);
    EXPECT_EQ(1, p.single_occurrence);
    EXPECT_EQ(-1, MzChangeReservationParms().start_kind);
}

TEST(MzChangeReservationEntries, TextsThatAreNoTimeAreRefused) {
    char bad[] = "soon", cron[] = "not a crontab";
    for (MZ_reservation_change e : {MZ_reservation_change{RESERVATION_START_TIME, bad},
                                    MZ_reservation_change{RESERVATION_EXPIRATION, bad},
                                    MZ_reservation_change{RESERVATION_RECURRENCE, cron},
                                    MZ_reservation_change{RESERVATION_DURATION, nullptr}}) {
        MZ_reservation_change *list[] = {&e, nullptr};
        MzChangeReservationParms p;
        MzError *why = nullptr;
        EXPECT_EQ(-18, mz_fill_change_parms(list, p, &why)) << e.code;
        EXPECT_NE(nullptr, why) << e.code;
        delete why;
    }
}

TEST(MzChangeReservationEntries, TheCallNeedsItsVersionIdAndList) {
    char id[] = "h.1.r";
    char *pid = id;
    MZ_reservation_change *none[] = {nullptr};
    MzError *err = nullptr;
    EXPECT_EQ(-18, mz_change_reservation(330, &err, &pid, none));
    delete err;
    EXPECT_EQ(-18, mz_change_reservation(340, &err, nullptr, none));
    delete err;
    EXPECT_EQ(-18, mz_change_reservation(340, &err, &pid, nullptr));
    delete err;
}

}  // namespace
