// Which ends of processes handed to the master are kept, and where.
#include "master/supervision/OrphanKeeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/MzTestCluster.h"

namespace {

// Gives each test a fresh execute directory and points the keeper at it. The keeper's directory is
// static, so it outlives a test and TearDown has to replace it before the files are removed.
class OrphanKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mz_orphans_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        OrphanKeeper::setExecute(dir);
    }
    void TearDown() override {
        OrphanKeeper::setExecute("");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    void put(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name) << text;
    }
    // The tests compare with "" where no end should have been kept.
    std::string exit_of(const std::string &id) {
        return mztest::read_file(dir + "/" + id + ".exit");
    }
    std::string dir;
};

// An end is kept only if a ".task" note holds the pid and the same step has a ".startd" record.
// Step a.2.0 lacks the record, and pids 1 and 5555 are in no note.
TEST_F(OrphanKeeperTest, OnlyAMainTaskOfAStepTheStartdKnowsHasItsEndKept) {
    put("a.1.0.startd", "r");
    put("a.1.0.task", "4242\n");
    put("a.2.0.task", "4343\n");  // no record: its step is gone
    put("a.3.0.startd", "r");
    put("a.3.0.task", "4444 768\n");  // reaped by its starter, noted
    put(".a.4.0.task", "4545\n");     // not a note
    put("a.4.0.startd", "r");
    struct Case {
        int pid;
        int status;
        const char *step;
    } cases[] = {
        {4242, 3 << 8, "a.1.0"}, {4343, 0, ""}, {4444, 9, "a.3.0"},
        {4545, 0, ""},           {1, 0, ""},    {5555, 0, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(c.step, OrphanKeeper::ended(c.pid, c.status)) << c.pid;
    // An exit with 3 is the wait status 3 << 8, which is 768.
    EXPECT_EQ("4242 768\n", exit_of("a.1.0"));
    EXPECT_EQ("", exit_of("a.2.0"));
    // The line carries the status handed to ended, 9, and not the 768 already in the note.
    EXPECT_EQ("4444 9\n", exit_of("a.3.0"));
    EXPECT_EQ("", exit_of("a.4.0"));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/a.1.0.exit").c_str(), &st));
    // The mask leaves only the permission bits, so the file must be readable and writable by its
    // owner alone.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// The line "701 0" must survive when the end of 700 is added after it.
TEST_F(OrphanKeeperTest, EndsAreAppendedBesideTheStartdsLines) {
    put("s.startd", "r");
    put("s.task", "700\n");
    put("s.exit", "701 0\n");  // the startd's line for another process
    EXPECT_EQ("s", OrphanKeeper::ended(700, 15));
    EXPECT_EQ("701 0\n700 15\n", exit_of("s"));
    OrphanKeeper::setExecute("");
    EXPECT_EQ("", OrphanKeeper::ended(700, 15));
    EXPECT_EQ("701 0\n700 15\n", exit_of("s"));
}

}  // namespace
