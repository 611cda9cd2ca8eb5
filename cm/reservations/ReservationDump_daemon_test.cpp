// The negotiator's reservation dump, asked for with print_btree_info_cm:
// written into the log directory at start-up and at each reconfiguration,
// never through a link planted there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

class ReservationDumpDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        NegotiatorDaemonFixture::TearDown();
    }
    std::string dump() const { return cluster.dir() + "/log/CM.MzReservation"; }
    std::string target() const { return cluster.dir() + "/planted-target"; }
    // init_params logs this after it has asked for the dump.
    bool configured(int times) {
        return mztest::wait_for(
            [&] { return mztest::count_of(log(), "Min_CM_cycle_delay = ") >= times; }, 60000);
    }
};

TEST_F(ReservationDumpDaemonTest, TheDumpGoesToTheLogDirectoryAndNoLinkIsFollowed) {
    mkdir((cluster.dir() + "/log").c_str(), 0755);
    std::ofstream(target()) << "keep me\n";
    ASSERT_EQ(0, symlink(target().c_str(), dump().c_str()));
    mztest::Child *d =
        start_negotiator("print_btree_info_cm = TRUE\nNEGOTIATOR_DEBUG = D_FULLDEBUG\n");
    ASSERT_NE(nullptr, d) << out();
    ASSERT_TRUE(configured(1));
    // The link stays a link and what it points to is untouched.
    struct stat st;
    ASSERT_EQ(0, lstat(dump().c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(mztest::read_file(target()), "keep me\n");

    // Without the link, the next reconfiguration writes the dump, 0600.
    ASSERT_EQ(0, unlink(dump().c_str()));
    kill(d->pid(), SIGHUP);
    ASSERT_TRUE(configured(2));
    ASSERT_EQ(0, lstat(dump().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(mztest::read_file(target()), "keep me\n");
}

TEST_F(ReservationDumpDaemonTest, NoDumpUnlessAskedFor) {
    mztest::Child *d =
        start_negotiator("print_btree_info = false\nNEGOTIATOR_DEBUG = D_FULLDEBUG\n");
    ASSERT_NE(nullptr, d) << out();
    kill(d->pid(), SIGHUP);
    ASSERT_TRUE(configured(2));
    struct stat st;
    EXPECT_NE(0, lstat(dump().c_str(), &st));
}

}  // namespace
