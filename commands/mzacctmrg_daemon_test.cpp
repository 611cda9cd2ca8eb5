// mzacctmrg against a running Miroz_schedd on loopback: the history lands
// in the global file and the schedd's file is emptied after; an empty
// history; an unreachable host beside a good one; a global file that does
// not fit a small file system leaves the schedd's history alone; the
// refusals before anything is sent.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "coremz/net/MzIdentity.h"
#include "testing/MzTestCluster.h"
#include "testing/RunAs.h"
#include "testing/RunCommand.h"

namespace {

// Runs the built command as a user would and judges it by its status, its output and the files
// left behind. Tests that need a schedd write the history first, then start() writes the
// configuration and waits for the daemon, and run() calls the command with that same
// configuration. The fixture's members hold the paths they share: the schedd's history, the output
// directory and a mount to undo. The configuration test starts no schedd, since the command must
// give up before it needs one.
const std::string program = MIROZ_BINARY_DIR "/commands/mzacctmrg";
const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const std::string usage =
    "mzacctmrg: Usage: mzacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";

// Lists the names in a directory in the order readdir gives them, leaving out those that begin
// with a dot. A directory that cannot be opened yields an empty list, just as an empty one does.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Gives each test its own cluster with munge already running. SetUp makes only the output
// directory; the history, the configuration and the start of the schedd are left to the test, so
// that a case can also run without a daemon.
class MzacctmrgDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        history = cluster.dir() + "/history";
        out = cluster.dir() + "/global";
        mkdir(out.c_str(), 0755);
    }
    void TearDown() override {
        // On a failure the schedd's log goes to the test's error output, read here while the
        // cluster member still exists.
        if (HasFailure()) std::cerr << mztest::read_file(cluster.dir() + "/log/ScheddLog");
        // The mount lies inside the cluster's directory, so it is taken away before the cluster
        // member is destroyed. MNT_DETACH lets that work even while a process still has a file
        // open there.
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    }
    // Writes the configuration with extra after the common settings, starts the schedd and waits
    // for its init_wakeup_timers log line, so that the command does not run against a daemon that
    // is still starting.
    void start(const std::string &extra) {
        cluster.write_config("SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nACCT = A_ON\nHISTORY = " +
                             history + "\n" + extra);
        ASSERT_NE(nullptr, cluster.start(schedd_program, {"-f"}));
        ASSERT_TRUE(
            cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 10000));
    }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(program, args, cluster.config_file());
    }
    // Returns the text of the single file in dir, whatever minute its name carries. With none or
    // several it returns a marker such as "<2 files>", which fails the comparison and shows the
    // count.
    std::string global_text(const std::string &dir) {
        std::vector<std::string> f = files_in(dir);
        return f.size() == 1 ? mztest::read_file(dir + "/" + f[0])
                             : "<" + std::to_string(f.size()) + " files>";
    }
    mztest::TestCluster cluster;
    std::string history, out, mounted;
};

TEST_F(MzacctmrgDaemonTest, TheHistoryIsMergedAndTheScheddsFileEmptiedAfter) {
    mztest::TestCluster::write_file(history, "recorded steps\n");
    start("MIROZ_ADMIN = root\n");

    mztest::Outcome merged = run({"-h", cluster.host(), "-d", out});
    EXPECT_EQ(0, merged.status) << merged.out;
    EXPECT_NE(std::string::npos,
              merged.out.find("mzacctmrg: History transferred successfully from "))
        << merged.out;
    // "recorded steps" has 14 characters, and its line break makes 15 bytes.
    EXPECT_NE(std::string::npos, merged.out.find(" (15 bytes)\n")) << merged.out;
    ASSERT_EQ(1u, files_in(out).size());
    EXPECT_EQ(0u, files_in(out)[0].find("globalhist.")) << files_in(out)[0];
    // The time in the name depends on when the test runs, so only the prefix and the length are
    // compared.
    EXPECT_EQ(std::string("globalhist.YYYYMMDDHHmm").size(), files_in(out)[0].size());
    EXPECT_EQ("recorded steps\n", global_text(out));
    // The command can end before the schedd has emptied its file, so this polls instead of reading
    // once.
    EXPECT_TRUE(mztest::wait_for([&] { return mztest::read_file(history).empty(); }, 10000));

    // Nothing left: said so, no failure; the global file is unchanged.
    mztest::Outcome empty = run({"-h", cluster.host(), "-d", out});
    EXPECT_EQ(0, empty.status) << empty.out;
    EXPECT_NE(std::string::npos, empty.out.find("History file has a length of 0 on host"))
        << empty.out;
    // This also proves that no second file appeared, since global_text gives its marker for two.
    EXPECT_EQ("recorded steps\n", global_text(out));
    // Into a directory of its own: nothing collected leaves no empty file
    // (nor one for a new minute beside the last run's).
    const std::string fresh = cluster.dir() + "/fresh";
    mkdir(fresh.c_str(), 0755);
    mztest::Outcome none = run({"-h", cluster.host(), "-d", fresh});
    EXPECT_EQ(0, none.status) << none.out;
    EXPECT_TRUE(files_in(fresh).empty()) << files_in(fresh).size();

    // An unreachable host beside a good one: both reported, status 0; the
    // unreachable host alone fails the run.
    mztest::TestCluster::write_file(history, "more steps\n");
    mztest::Outcome mixed = run({"-h", "no-such-host.invalid", cluster.host(), "-d", out});
    EXPECT_EQ(0, mixed.status) << mixed.out;
    EXPECT_NE(std::string::npos,
              mixed.out.find("mzacctmrg: 2512-021 Cannot connect to Miroz_schedd on host "
                             "no-such-host.invalid.\n"))
        << mixed.out;
    EXPECT_NE(std::string::npos, mixed.out.find(" (11 bytes)\n")) << mixed.out;
    // Within one minute the same file name: appended, nothing lost.
    std::string all;
    // If the clock has passed into another minute since the first run, the new steps are in a
    // second file. Joining all the files makes the check hold in both cases.
    for (const std::string &f : files_in(out)) all += mztest::read_file(out + "/" + f);
    EXPECT_NE(std::string::npos, all.find("more steps\n")) << all;
    EXPECT_NE(std::string::npos, all.find("recorded steps\n")) << all;

    mztest::Outcome unreachable = run({"-h", "no-such-host.invalid", "-d", out});
    EXPECT_EQ(1, unreachable.status) << unreachable.out;
}

TEST_F(MzacctmrgDaemonTest, AFullFileSystemLeavesTheScheddsHistoryAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    // The history is 256 KB and a line break, four times what the 64 KB file system below can
    // hold, so the transfer has to break off partway.
    std::string big(256 * 1024, 'x');
    big += "\n";
    mztest::TestCluster::write_file(history, big);
    start("MIROZ_ADMIN = root\n");
    const std::string small = cluster.dir() + "/small";
    mkdir(small.c_str(), 0755);
    ASSERT_EQ(0, mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k")) << strerror(errno);
    // Set only once the mount has worked, so TearDown does not try to detach a mount that was
    // never made.
    mounted = small;

    mztest::Outcome full = run({"-h", cluster.host(), "-d", small});
    EXPECT_EQ(1, full.status) << full.out;
    EXPECT_NE(std::string::npos,
              full.out.find("2512-150 Not enough available filesystem space for "))
        << full.out;
    EXPECT_EQ(big, mztest::read_file(history));
    // Nothing of the transfer is kept.
    std::vector<std::string> f = files_in(small);
    // The file may remain or be gone; if it remains it must be empty.
    for (const std::string &name : f) EXPECT_EQ("", mztest::read_file(small + "/" + name));
}

TEST_F(MzacctmrgDaemonTest, RefusalsComeBeforeAnythingIsSent) {
    mztest::TestCluster::write_file(history, "recorded steps\n");
    start("MIROZ_ADMIN = root\n");
    // The run as user 65534 below must be able to pass through this directory to reach the
    // configuration file.
    chmod(cluster.dir().c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-H", "-?"}, 0, usage},
        {{"-z"}, 1, usage},
        {{"-d"}, 1, usage},
        {{"-d", "/tmp", "extra"}, 1, usage},
        {{"-h", cluster.host()},
         1,
         "mzacctmrg: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not "
         "specify output directory.\n"},
        {{"-H"}, 0, " -R  Collect reservation history rather than job history.\n"},
    };
    // The texts are searched for rather than compared whole, as -H prints far more than the one
    // paragraph checked. "-H -?" must give the short usage with status 0, while a bad option, a
    // missing value or a leftover word gives the same text with status 1.
    for (const Case &c : cases) {
        mztest::Outcome r = run(c.args);
        EXPECT_EQ(c.status, r.status) << c.args[0] << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << c.args[0] << "\n" << r.out;
    }
    // Only root can switch to another user. User 65534 is not the administrator named in
    // MIROZ_ADMIN, so the command must stop with this message alone.
    if (geteuid() == 0) {
        mztest::Outcome other = mztest::run_as(
            65534, 65534, program, {"-h", cluster.host(), "-d", out}, cluster.config_file());
        EXPECT_EQ(1, other.status) << other.out;
        EXPECT_EQ(
            "mzacctmrg: 2512-025 Only the Mirozen administrator is permitted to issue this "
            "command.\n",
            other.out);
    }
    // After all the refusals the schedd still has its history and no global file was made.
    EXPECT_EQ("recorded steps\n", mztest::read_file(history));
    EXPECT_TRUE(files_in(out).empty());
}

TEST_F(MzacctmrgDaemonTest, TheConfigurationIsCheckedFirst) {
    const struct {
        const char *what;
        std::string global;
        std::string out;
    } cases[] = {
        {"no administrators", "MIROZ_ADMIN =\n",
         "mzacctmrg: 2512-007 MIROZ_ADMIN not specified in configuration file!\nNo administrator "
         "commands are permitted.\n"},
        {"WARDEX without its group", "MIROZ_ADMIN = root\nSEC_ENABLEMENT = WARDEX\n",
         "mzacctmrg: 2512-191 WARDEX is enabled for this Mirozen cluster. The SEC_ADMIN_GROUP "
         "keyword of the configuration file must be assigned a value.\n"},
        {"DCE without its group", "MIROZ_ADMIN = root\nSEC_ENABLEMENT = dce\n",
         "mzacctmrg: 2512-191 DCE is enabled for this Mirozen cluster. The SEC_ADMIN_GROUP "
         "keyword of the configuration file must be assigned a value.\n"},
    };
    // Each case replaces the whole configuration, and the output must match exactly. The last one
    // writes dce in small letters and expects DCE in the message, so it also shows that case is
    // ignored.
    for (const auto &c : cases) {
        cluster.write_config(c.global);
        mztest::Outcome r = run({"-d", out});
        EXPECT_EQ(1, r.status) << c.what << "\n" << r.out;
        EXPECT_EQ(c.out, r.out) << c.what;
    }
    // A configuration file any user could have changed is not believed:
    // the start-up check says so before anything is sent.
    cluster.write_config("MIROZ_ADMIN = root\n");
    chmod(cluster.config_file().c_str(), 0666);
    mztest::Outcome open_file = run({"-d", out, "-h", cluster.host()});
    EXPECT_EQ(1, open_file.status) << open_file.out;
    EXPECT_EQ("mzacctmrg: The command cannot go on: the file " + cluster.config_file() +
                  " can be changed by other users.\n",
              open_file.out);
    chmod(cluster.config_file().c_str(), 0644);
    // No configuration at all.
    mztest::Outcome none = mztest::run_command(program, {"-d", out}, cluster.dir() + "/none");
    EXPECT_EQ(1, none.status) << none.out;
    EXPECT_NE(std::string::npos,
              none.out.find("mzacctmrg: 2512-023 Could not obtain configuration data.\n"))
        << none.out;
    // None of the refused runs got as far as opening a global file.
    EXPECT_TRUE(files_in(out).empty());
}

}  // namespace
