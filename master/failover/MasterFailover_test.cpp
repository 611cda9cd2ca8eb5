// The central-manager record file: the name alone, written without
// following a link planted under its name, and removed.
#include "master/failover/MasterFailover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/MzTestCluster.h"

namespace {

TEST(CmRecord, HoldsTheNameAloneAndReplacesALinkInsteadOfFollowingIt) {
    // mkdtemp rewrites the X's in place, so this is a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/mzcmrec.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    std::string victim = dir + "/victim";
    mztest::TestCluster::write_file(victim, "precious");
    ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/Miroz_CM").c_str()));

    ASSERT_EQ(0, write_cm_rec(dir, "cm2.example.com"));
    EXPECT_EQ("precious", mztest::read_file(victim));
    struct stat st;
    // lstat, since stat would follow a link still in place and report the regular file behind it.
    ASSERT_EQ(0, lstat((dir + "/Miroz_CM").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("cm2.example.com", mztest::read_file(dir + "/Miroz_CM"));

    // The shorter name shows that no tail of the longer record is left.
    ASSERT_EQ(0, write_cm_rec(dir, "cm1"));
    EXPECT_EQ("cm1", mztest::read_file(dir + "/Miroz_CM"));

    remove_cm_rec(dir);
    EXPECT_NE(0, access((dir + "/Miroz_CM").c_str(), F_OK));
    remove_cm_rec(dir);  // already gone: no harm
    EXPECT_EQ(-1, write_cm_rec(dir + "/missing", "cm1"));

    // rmdir takes only an empty directory, so the victim goes first.
    unlink(victim.c_str());
    rmdir(dir.c_str());
}

}  // namespace
