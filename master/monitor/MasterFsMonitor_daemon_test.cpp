// The master's file-system thresholds on a small tmpfs (mounted in a mount
// namespace of the test's own): each reconfiguration runs a pass, and each
// threshold mails once per crossing in each direction, also when the set is
// rebuilt with other bounds; the terminate threshold ends the master.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"

namespace {

const std::string master_program = MIROZ_BINARY_DIR "/master/Miroz_master";

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

bool connectable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

class MasterFsMonitorDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
        // The tmpfs is seen by this process and its children only.
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no mount namespace can be made: " << strerror(errno);
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "mounts cannot be made private: " << strerror(errno);
        fs = cluster.dir() + "/fs";
        mkdir(fs.c_str(), 0755);
        if (mount("mzfs", fs.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
            GTEST_SKIP() << "no tmpfs can be mounted: " << strerror(errno);
        mounted = true;
        ASSERT_TRUE(cluster.start_munge());
    }
    void TearDown() override {
        if (mounted) umount2(fs.c_str(), MNT_DETACH);
    }

    void configure(const std::string &suspend) {
        cluster.write_config(
            "MASTER = " + master_program + "\nMASTER_LOG = " + cluster.dir() +
            "/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\nMIROZ_USER = nobody\n"
            "COMM = " +
            cluster.dir() + "/mcomm\nLOGDIR = " + fs +
            "\nNEGOTIATOR = " MIROZ_BINARY_DIR
            "/cm/Miroz_negotiator\nSchedd_runs_here = false\nStartd_runs_here = false\n"
            "FS_INTERVAL = 60\nFS_NOTIFY = 3M, 3584K\nFS_SUSPEND = " +
            suspend + "\nFS_TERMINATE = 1M, 1280K\n");
    }
    std::string out() const { return mztest::read_file(cluster.dir() + "/Miroz_master.out"); }
    // Subjects of the mails so far, in order.
    std::vector<std::string> subjects() const {
        std::vector<std::string> names;
        if (DIR *d = opendir((cluster.dir() + "/mail").c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> out;
        for (const std::string &n : names) {
            std::string text = mztest::read_file(cluster.dir() + "/mail/" + n);
            size_t p = text.find("Subject: ");
            if (p == std::string::npos) continue;
            size_t e = text.find('\n', p);
            out.push_back(text.substr(p + 9, e - p - 9));
        }
        return out;
    }
    int count(const std::string &subject) const {
        std::vector<std::string> s = subjects();
        return int(std::count(s.begin(), s.end(), subject));
    }
    // Fills the tmpfs to leave about free_kb free.
    void fill_to(int free_kb) {
        unlink((fs + "/filler").c_str());
        int kb = 4096 - free_kb;
        std::ofstream f(fs + "/filler");
        std::string block(1024, 'x');
        for (int i = 0; i < kb; i++) f << block;
    }
    // A reconfiguration, whose first pass has run when it returns.
    bool pass() {
        int before = count_of(out(), "The configuration has been read again");
        if (kill(master->pid(), SIGHUP) != 0) return false;
        return mztest::wait_for(
            [&] { return count_of(out(), "The configuration has been read again") > before; },
            10000);
    }

    mztest::TestCluster cluster;
    std::string fs;
    bool mounted = false;
    mztest::Child *master = nullptr;
};

TEST_F(MasterFsMonitorDaemonTest, EachThresholdMailsOncePerCrossingAlsoAcrossAReconfiguration) {
    configure("2M, 2560K");
    master = cluster.start(master_program, {"-f", "-t", "-n"});
    ASSERT_NE(nullptr, master);
    // Listening: the start-up (and its first pass) is done.
    ASSERT_TRUE(mztest::wait_for([&] { return connectable(cluster.port("MASTER_PORT")); }, 10000))
        << out();
    EXPECT_TRUE(subjects().empty());

    fill_to(2500);  // below notify
    ASSERT_TRUE(pass());
    EXPECT_EQ(1, count("File System Size Low")) << out();
    ASSERT_TRUE(pass());  // still below: no second mail
    EXPECT_EQ(1u, subjects().size());

    fill_to(1500);  // below suspend too
    ASSERT_TRUE(pass());
    EXPECT_EQ(1, count("Mirozen suspended")) << out();
    EXPECT_NE(std::string::npos, out().find("Mirozen logs are being stopped"));

    fill_to(4000);  // recovered
    ASSERT_TRUE(pass());
    EXPECT_EQ(1, count("Mirozen resumed")) << out();
    EXPECT_EQ(1, count("Filesystem Space recovered"));
    ASSERT_TRUE(pass());
    EXPECT_EQ(4u, subjects().size());

    // Suspended, then the suspend bounds are lowered under the value: the
    // rebuilt set resumes what the old one stopped.
    fill_to(1500);
    ASSERT_TRUE(pass());
    EXPECT_EQ(2, count("Mirozen suspended"));
    EXPECT_EQ(2, count("File System Size Low"));
    configure("512K, 768K");
    ASSERT_TRUE(pass());
    EXPECT_EQ(2, count("Mirozen resumed")) << out();
    EXPECT_EQ(6u + 1u, subjects().size());

    // Below the terminate bound: the master ends.
    fill_to(600);
    ASSERT_EQ(0, kill(master->pid(), SIGHUP));
    ASSERT_TRUE(master->wait_exit(20000)) << out();
    EXPECT_TRUE(WIFEXITED(master->wait_status()) && WEXITSTATUS(master->wait_status()) == 0);
    EXPECT_EQ(1, count("Mirozen terminated")) << out();
}

// A reconfiguration replaces the monitor's timer; the old one stops before
// the configuration lock is taken (its action reads the configuration, so a
// wait for it under that lock could last for ever). The master runs with the
// lock-order check ending it on a break of the order.
TEST_F(MasterFsMonitorDaemonTest, AReconfigurationStopsTheOldTimerBeforeTheConfigurationLock) {
    configure("2M, 2560K");
    master = cluster.start(master_program, {"-f", "-t", "-n"}, {"MIROZ_LOCK_ORDER=abort"});
    ASSERT_NE(nullptr, master);
    ASSERT_TRUE(mztest::wait_for([&] { return connectable(cluster.port("MASTER_PORT")); }, 10000))
        << out();
    fill_to(2500);
    ASSERT_TRUE(pass()) << out();
    ASSERT_TRUE(pass()) << out();
    EXPECT_EQ(1, count("File System Size Low")) << out();
    EXPECT_EQ(std::string::npos, out().find("LOCK ORDER")) << out();
    ASSERT_EQ(0, kill(master->pid(), SIGTERM));
    ASSERT_TRUE(master->wait_exit(20000)) << out();
    EXPECT_TRUE(WIFEXITED(master->wait_status()) && WEXITSTATUS(master->wait_status()) == 0)
        << out();
}

}  // namespace
