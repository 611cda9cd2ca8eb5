// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/menus.h"

#include "miroz_monitor/appdata.h"

namespace {

// The scheduler bits combine as a set: 0x0400 admits GANG, 0x0800 BACKFILL and 0x2000 API, so
// 0x2400 makes the item for GANG and API alone. With none of the three set the item is made for
// all four types; one of them is enough to shut out MZ_DEFAULT. The last two rows add 0x8000,
// which must not change the result.
TEST(MenuFlags, TheSchedulerFieldDecidesWhetherAnItemIsMade) {
    const char *types[] = {"GANG", "BACKFILL", "API", "MZ_DEFAULT"};
    struct Case {
        int flags;
        bool made[4];  // GANG, BACKFILL, API, MZ_DEFAULT
    } cases[] = {
        {0, {true, true, true, true}},         {0x0400, {true, false, false, false}},
        {0x0800, {false, true, false, false}}, {0x0c00, {true, true, false, false}},
        {0x2000, {false, false, true, false}}, {0x2400, {true, false, true, false}},
        {0x2800, {false, true, true, false}},  {0x2c00, {true, true, true, false}},
        {0xa400, {true, false, true, false}},  {0x8800, {false, true, false, false}},
    };
    for (const Case &c : cases)
        for (int t = 0; t < 4; t++) {
            MenuContext ctx;
            ctx.scheduler_type = types[t];
            EXPECT_EQ(c.made[t], item_created(c.flags, ctx))
                << std::hex << c.flags << " " << types[t];
        }
    // The scheduler name has to match whatever its case.
    MenuContext lower;
    lower.scheduler_type = "backfill";
    EXPECT_TRUE(item_created(0x0800, lower));
}

TEST(MenuFlags, LocalClusterItemsNeedAMulticlusterSetup) {
    MenuContext c;
    c.scheduler_type = "MZ_DEFAULT";
    EXPECT_FALSE(item_created(0xc000, c));
    // The same context is carried on, so local_cluster stays true below and task_guides is the one
    // field that differs between the last two expectations.
    c.local_cluster = true;
    EXPECT_TRUE(item_created(0xc000, c));
    // Config Tasks: only where the task guides are installed.
    EXPECT_FALSE(item_created(ITEM_NOT_REMOTE | ITEM_JAVA | ITEM_TASK_GUIDES, c));
    c.task_guides = true;
    EXPECT_TRUE(item_created(ITEM_NOT_REMOTE | ITEM_JAVA | ITEM_TASK_GUIDES, c));
}

// A later check overwrites an earlier one. In the first 0x9000 row java is off, which alone would
// make the item insensitive, but the remote check follows and the cluster is not remote, so the
// item ends up sensitive.
TEST(MenuFlags, SensitivityChecksRunInOrderAndTheLastDecides) {
    struct Case {
        int flags;
        bool java, remote, zorbane, menu_option;
        bool sensitive;
    } cases[] = {
        {0, false, true, false, false, true},
        {0x1000, false, false, false, true, false},  // Take Ckpt follows java
        {0x1000, true, false, false, true, true},
        {0x9000, false, false, false, true, true},  // Reservations: the remote check last
        {0x9000, true, true, false, true, false},
        {0x0200, true, false, false, false, false},
        {0x10000, true, false, false, true, false},
        {0x18000, true, true, true, true, true},  // Zorbane after remote
    };
    for (const Case &c : cases) {
        MenuContext ctx;
        ctx.java = c.java;
        ctx.remote_cluster = c.remote;
        ctx.zorbane = c.zorbane;
        ctx.menu_option = c.menu_option;
        EXPECT_EQ(c.sensitive, item_sensitive(c.flags, ctx)) << std::hex << c.flags;
    }
}

// Option numbers count from 1 and the array from 0, so userJob[9] answers for Option10. The first
// argument has to fit the name's prefix: 1 goes with userJob, 0 with userMachine.
TEST(UserCommands, EachItemFollowsItsOwnOptionResource) {
    app_data.userJob[9].option = True;
    app_data.userJob[0].option = False;
    app_data.userMachine[2].option = True;
    EXPECT_TRUE(check_site_active(1, "userJob_Option10"));
    EXPECT_FALSE(check_site_active(1, "userJob_Option1"));
    EXPECT_FALSE(check_site_active(1, "userJob_Option11"));
    EXPECT_FALSE(check_site_active(1, "userJob_Option0"));
    EXPECT_FALSE(check_site_active(1, "userJob_Option"));
    EXPECT_TRUE(check_site_active(0, "userMachine_Option3"));
    EXPECT_FALSE(check_site_active(0, "userJob_Option10"));
    // app_data is a global, so the options set here would otherwise still be on for later tests.
    app_data = AppData();
}

}  // namespace
