#include "coremz/runtime/UserEntry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <thread>
#include <vector>

namespace {

TEST(UserEntry, AKnownUserComesWithItsIdsAndHomeAndAnUnknownOneNot) {
    UserEntry root = lookup_user("root");
    ASSERT_TRUE(root.found);
    EXPECT_EQ("root", root.name);
    EXPECT_EQ(0u, root.uid);
    EXPECT_EQ(0u, root.gid);
    EXPECT_FALSE(root.dir.empty());
    EXPECT_EQ("root", group_name(0));

    for (const char *none : {static_cast<const char *>(nullptr), "", "no-such-user-here"}) {
        UserEntry e = lookup_user(none);
        EXPECT_FALSE(e.found) << (none ? none : "(null)");
        EXPECT_TRUE(e.name.empty());
    }
    EXPECT_EQ("", group_name(gid_t(4000000000u)));
}

// A buffer too small for the entry grows until the call fits in it.
TEST(UserEntry, AReentrantLookupGrowsATooSmallBuffer) {
    struct passwd pw;
    std::vector<char> buf(1);
    ASSERT_TRUE(reentrant_lookup(getpwnam_r, "root", &pw, buf));
    EXPECT_STREQ("root", pw.pw_name);
    EXPECT_GT(buf.size(), 1u);

    struct group gr;
    std::vector<char> small(1);
    ASSERT_TRUE(reentrant_lookup(getgrgid_r, 0, &gr, small));
    EXPECT_STREQ("root", gr.gr_name);
    EXPECT_FALSE(reentrant_lookup(getgrgid_r, gid_t(4000000000u), &gr, small));
}

// Threads that look users up at once each keep their own answer (the
// thread sanitizer's build sees a shared record if there is one).
TEST(UserEntry, LookupsFromSeveralThreadsAtOnceEachKeepTheirOwnAnswer) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                UserEntry e = lookup_user(t % 2 ? "root" : "nobody");
                if (!e.found || e.name != (t % 2 ? "root" : "nobody")) ++wrong[t];
                if (group_name(0) != "root") ++wrong[t];
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(std::vector<int>(4, 0), wrong);
}

}  // namespace
