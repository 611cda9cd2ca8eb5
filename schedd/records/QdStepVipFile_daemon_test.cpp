// A checkpointable parallel step on two machines with the
// simulated virtual-IP servers: its addresses taken, the file written as its owner into the
// checkpoint directory, read back and taken again at a restart, released
// at the end; another step cannot take them, and a link planted at the
// file's name is not followed.
#include "schedd/records/QdStepVipFile.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "coremz/config/MzConfig.h"
#include "coremz/net/HarvaneVipClient.h"
#include "coremz/runtime/ProcessMgr.h"
#include "vipserver/VipServerProcess.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CkptVipDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (files written as the owner)";
        // The owner's children are started and reaped as in a daemon.
        if (ProcessQueuedInterrupt::process_manager == nullptr)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ASSERT_GT(a.port(), 0);
        ASSERT_GT(b.port(), 0);
        char d[] = "/tmp/mzckptvip.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        dir = d;
        chmod(dir.c_str(), 0755);
        ckpt = dir + "/user";
        mkdir(ckpt.c_str(), 0755);
        ASSERT_EQ(0, chown(ckpt.c_str(), uid, gid));
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    // A configuration naming the server of network net at port.
    void configure(int port, const std::string &hosts) {
        std::string path = dir + "/config";
        std::ofstream(path) << "MIROZ_BASE = " << dir << "\nQUIESCOR_VIPSERVER_PORT = " << port
                            << "\nQUIESCOR_VIPSERVER_HOSTS = " << hosts << "\n";
        ASSERT_EQ(0, config.config(path.c_str(), 0)) << config.last_error().data();
    }
    static ckptvip::Step step(const std::string &id) {
        ckptvip::Step s;
        s.id = id;
        s.network = "ethA";
        for (auto [machine, task] : {std::pair<const char *, int>{"m1", 0}, {"m2", 1}}) {
            ckptvip::TaskInstance t;
            t.machine = machine;
            t.task_id = task;
            t.adapters = {{"", ""}};
            s.instances.push_back(t);
        }
        return s;
    }

    VipServerProcess a{{"ethA=255.255.255.0=10.9.1.1-10.9.1.6"}};
    VipServerProcess b{{"ethA=255.255.255.0=10.7.1.1-10.7.1.6"}};
    MzConfig config;
    std::string dir, ckpt;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(CkptVipDaemonTest, AddressesTakenWrittenAsTheOwnerTakenAgainAtARestartAndReleased) {
    configure(a.port(), "ethA:127.0.0.1");
    ckptvip::Step s = step("h.5.0");
    ckptvip::Taken taken;
    std::string why;
    ASSERT_EQ(0, ckptvip::take(&config, s, taken, why)) << why;
    ASSERT_TRUE(ckptvip::assign(s, taken, why)) << why;
    EXPECT_EQ("255.255.255.0", s.netmask);
    EXPECT_EQ("10.9.1.3", s.tarn_address);
    // Into a directory the owner makes, owned by the owner.
    std::string path = ckptvip::filePath(ckpt, "sub/dir");
    ASSERT_EQ(0, ckptvip::writeAsOwner(path, ckptvip::render(s), uid, gid, why)) << why;
    struct stat sb;
    ASSERT_EQ(0, stat(path.c_str(), &sb));
    EXPECT_EQ(uid, sb.st_uid);
    EXPECT_EQ(ckptvip::render(s), read_file(path));

    // While the step holds them another step cannot have them.
    HarvaneVipClient server("127.0.0.1", a.port(), "ethA");
    EXPECT_EQ(-1, server.use({"10.9.1.1"}, "h.6.0", why));

    // A restart: the file read as the owner, the same addresses again.
    ckptvip::Step again = step("h.5.0");
    std::string text;
    ASSERT_EQ(0, ckptvip::readAsOwner(path, uid, gid, text, why)) << why;
    ckptvip::Taken found;
    ASSERT_TRUE(ckptvip::parse(text, path, again, found, why)) << why;
    ASSERT_EQ(0, ckptvip::reuse(&config, again, found, why)) << why;
    EXPECT_EQ(s.tarn_address, again.tarn_address);
    EXPECT_EQ(s.instances[1].zpx_address, again.instances[1].zpx_address);

    // At the end they go back to the pool.
    ckptvip::release(&config, again);
    std::vector<std::string> got;
    ASSERT_EQ(0, server.get(6, got, "h.7.0", why)) << why;
}

TEST_F(CkptVipDaemonTest, AnotherStepsFileAndAFailedServerGiveNothingAway) {
    configure(a.port(), "ethA:127.0.0.1");
    ckptvip::Step s = step("h.5.0");
    ckptvip::Taken taken;
    std::string why;
    ASSERT_EQ(0, ckptvip::take(&config, s, taken, why)) << why;
    ASSERT_TRUE(ckptvip::assign(s, taken, why));
    // A file that names these addresses restarts another step: the server
    // refuses, and the step gets no address.
    ckptvip::Step other = step("h.8.0");
    ckptvip::Taken found;
    ASSERT_TRUE(ckptvip::parse(ckptvip::render(s), "f", other, found, why)) << why;
    EXPECT_EQ(-1, ckptvip::reuse(&config, other, found, why));
    EXPECT_NE(std::string::npos, why.find("is held by step h.5.0")) << why;
    ckptvip::release(&config, s);

    // A pool too small for the step: what one network gave is given back.
    configure(b.port(), "ethA:127.0.0.1");
    ckptvip::Step big = step("h.9.0");
    for (int i = 2; i < 8; i++) {
        ckptvip::TaskInstance t;
        t.machine = "m" + std::to_string(i + 1);
        t.task_id = i;
        big.instances.push_back(t);
    }
    EXPECT_EQ(-1, ckptvip::take(&config, big, taken, why));
    EXPECT_TRUE(taken.empty());
    HarvaneVipClient server("127.0.0.1", b.port(), "ethA");
    std::vector<std::string> got;
    EXPECT_EQ(0, server.get(6, got, "h.10.0", why)) << why;
    // No server configured for the network: refused before anything.
    configure(a.port(), "ethB:127.0.0.1");
    EXPECT_EQ(-1, ckptvip::take(&config, big, taken, why));
    EXPECT_NE(std::string::npos, why.find("No vipserver found for network ethA")) << why;
}

TEST_F(CkptVipDaemonTest, ALinkPlantedAtTheFilesNameIsNotFollowedAndNoOwnerIsNoWrite) {
    std::string target = dir + "/victim";
    std::ofstream(target) << "kept\n";
    std::string path = ckpt + "/.ckpt_vip.dat";
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    std::string why;
    ASSERT_EQ(0, ckptvip::writeAsOwner(path, "MZ_API_VERSION::version=340\n", uid, gid, why))
        << why;
    EXPECT_EQ("kept\n", read_file(target));
    struct stat sb;
    ASSERT_EQ(0, lstat(path.c_str(), &sb));
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    // An owner without an account never writes (as root or otherwise).
    EXPECT_EQ(-1, ckptvip::writeAsOwner(ckpt + "/x/.ckpt_vip.dat", "x\n", uid_t(-1), gid, why));
    EXPECT_FALSE(fs::exists(ckpt + "/x"));
    // A file the owner cannot read is not read for them.
    chmod(target.c_str(), 0600);
    std::string text;
    EXPECT_EQ(-1, ckptvip::readAsOwner(target, uid, gid, text, why));
    EXPECT_TRUE(text.empty());
}

}  // namespace
