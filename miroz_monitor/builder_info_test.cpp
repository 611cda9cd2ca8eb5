// The builder's choice lists as read from an administration file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "coremz/config/MzConfig.h"
#include "miroz_monitor/xlutil.h"

namespace {

// Two users are looked up against one file: alice has a stanza of her own, bob has none, so his
// values show what the default stanza supplies.
TEST(BuilderInfo, ChoicesComeFromTheStanzasAndResourceLists) {
    char dir[] = "/tmp/bldinfoXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string d = dir;
    {
        // The inner scope closes both streams, which flushes them to disk before config() reads
        // the files.
        std::ofstream admin(d + "/admin");
        admin << "default: type = user\n default_class = small\n\n"
                 "alice: type = user\n default_class = big medium\n default_group = g9\n\n"
                 "f1: type = feature\n\nf2: type = feature\n\n"
                 "p1: type = pool\n\n"
                 "en0: type = adapter\n\nsn0: type = adapter\n\nsnap: type = adapter\n\n"
                 "g1: type = group\n\n"
                 "m1: type = machine\n resources = ConsumableCpus(4) Licenses(2) RDMA(1)\n\n";
        std::ofstream cfg(d + "/Miroz_config");
        cfg << "ADMIN_FILE = " << d << "/admin\nSCHEDULE_BY_RESOURCES = ConsumableCpus rdma\n";
    }
    MzConfig c;
    // A failed load returns from the test here, before the local c is installed as the current
    // configuration.
    ASSERT_EQ(0, c.config((d + "/Miroz_config").c_str(), 0)) << c.last_error().data();
    // The installed pointer is kept and put back below, because c is destroyed when the test ends
    // and must not stay current.
    MzConfig *saved = MzConfig::installed();
    MzConfig::setCurrent(&c);
    xl_get_builder_config("alice");
    // builder_info is shared between calls, so alice's result is copied out before the call for
    // bob changes it.
    BuilderInfo alice = builder_info;
    xl_get_builder_config("bob");
    BuilderInfo bob = builder_info;
    MzConfig::setCurrent(saved);
    // rmdir removes only an empty directory, so the two files go first.
    for (const char *f : {"/admin", "/Miroz_config"}) unlink((d + f).c_str());
    rmdir(dir);

    // Her stanza lists "big medium"; the first name is the default class.
    EXPECT_EQ("big", alice.default_class);
    EXPECT_EQ("small", bob.default_class);
    EXPECT_EQ((std::vector<std::string>{"f1", "f2"}), alice.features);
    EXPECT_EQ(2, alice.feature_count);
    EXPECT_EQ((std::vector<std::string>{"p1"}), alice.pools);
    EXPECT_EQ(2, alice.pool_count);
    // Switch adapters ("sn" and a digit) are offered as sn_all and sn_single.
    EXPECT_EQ((std::vector<std::string>{"en0", "snap", "sn_all", "sn_single"}),
              alice.adapter_choices);
    // The machine stanza also lists RDMA(1), which is left out of the choices, and the counts in
    // parentheses are dropped.
    EXPECT_EQ((std::vector<std::string>{"ConsumableCpus", "Licenses"}), alice.resource_names);
    // Flags run parallel to resource_names: ConsumableCpus is in SCHEDULE_BY_RESOURCES and gives
    // 1, Licenses is not and gives 0.
    EXPECT_EQ((std::vector<int>{1, 0}), alice.resource_is_scheduled);
    // g1 has a group stanza, while g9 appears only as alice's default_group and is still offered;
    // a single blank ends the list.
    EXPECT_EQ((std::vector<std::string>{"g1", "g9", " "}), alice.group_choices);
}

TEST(UserInfo, TheDefaultGroupIsTheUserStanzasOrThePrimaryUnixGroup) {
    char dir[] = "/tmp/usergroupXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string d = dir;
    {
        std::ofstream admin(d + "/admin");
        admin << "default: type = user\n default_group = g0\n\n"
                 "alice: type = user\n default_group = g9\n\n"
                 "root: type = user\n default_group = unix_group\n\n";
        std::ofstream cfg(d + "/Miroz_config");
        cfg << "ADMIN_FILE = " << d << "/admin\n";
    }
    MzConfig c;
    ASSERT_EQ(0, c.config((d + "/Miroz_config").c_str(), 0)) << c.last_error().data();
    MzConfig *saved = MzConfig::installed();
    MzConfig::setCurrent(&c);
    // All three lookups run while c is current; the results are held as strings and compared after
    // the old configuration is back.
    std::string alice = cmdGetGroupDefault("alice"), bob = cmdGetGroupDefault("bob"),
                root = cmdGetGroupDefault("root");
    MzConfig::setCurrent(saved);
    for (const char *f : {"/admin", "/Miroz_config"}) unlink((d + f).c_str());
    rmdir(dir);
    EXPECT_EQ("g9", alice);
    EXPECT_EQ("g0", bob);     // no stanza of bob's: the default stanza's
    EXPECT_EQ("root", root);  // root's primary group (gid 0)
}

TEST(UserInfo, TheClassesAndGroupsOfTheUserComeFromTheirStanzas) {
    char dir[] = "/tmp/userinfoXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string d = dir;
    {
        std::ofstream admin(d + "/admin");
        // The stanzas cover an admin list, an include list, an exclude list and, in g2, no list at
        // all.
        admin << "small: type = class\n admin = carl alice\n\n"
                 "big: type = class\n include_users = bob\n\n"
                 "night: type = class\n exclude_users = alice\n\n"
                 "g1: type = group\n admin = alice\n include_users = bob\n\n"
                 "g2: type = group\n\n"
                 "g3: type = group\n include_users = Unix_Group\n\n";
        std::ofstream cfg(d + "/Miroz_config");
        cfg << "ADMIN_FILE = " << d << "/admin\n";
    }
    MzConfig c;
    ASSERT_EQ(0, c.config((d + "/Miroz_config").c_str(), 0)) << c.last_error().data();
    MzConfig *saved = MzConfig::installed();
    MzConfig::setCurrent(&c);
    set_user_info("alice");
    // this_user is refilled by the next set_user_info call, hence the copy.
    ThisUser alice = this_user;
    set_user_info("bob");
    ThisUser bob = this_user;
    MzConfig::setCurrent(saved);
    for (const char *f : {"/admin", "/Miroz_config"}) unlink((d + f).c_str());
    rmdir(dir);

    using L = std::vector<std::string>;
    EXPECT_EQ(1, alice.is_class_admin);
    EXPECT_EQ(L{"small"}, alice.admin_classes);
    // big includes only bob and night excludes alice, which leaves small, a class with neither
    // list.
    EXPECT_EQ((L{"small"}), alice.classes);
    EXPECT_EQ(1, alice.is_group_admin);
    // Being admin of g1 does not make alice a member: its include_users names only bob, so g1 is
    // missing from her groups below.
    EXPECT_EQ(L{"g1"}, alice.admin_groups);
    // No Unix group "g3" lists alice.
    EXPECT_EQ(L{"g2"}, alice.groups);
    EXPECT_EQ(0, bob.is_class_admin);
    EXPECT_TRUE(bob.admin_classes.empty());
    // The core keeps stanzas in name order.
    EXPECT_EQ((L{"big", "night", "small"}), bob.classes);
    // g1 names bob and g2 is open to everyone; g3 admits by Unix group membership, so it is absent
    // for him too.
    EXPECT_EQ((L{"g1", "g2"}), bob.groups);
}

}  // namespace
