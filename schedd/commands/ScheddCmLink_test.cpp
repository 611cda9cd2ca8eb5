// The schedd's link to the central manager inside one schedd object: the
// time-out threshold and when the master is told, the reset request flag,
// the remote cluster marks, and the SSL failure mail.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/LogCapture.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/peers/ScheddNotices.h"
#include "testing/MzTestCluster.h"

namespace {

// Each test gets its own temporary directory, configuration and daemon. Members are destroyed in
// reverse order, so the daemon goes first, while the configuration and the directory still exist.
class CmLinkTest : public ::testing::Test {
  protected:
    // Can be called several times in one test: the file is truncated and written anew, and a mkdir
    // that finds the directory already there is ignored. The temporary stream closes at the end of
    // its statement, so the text is on disk before config() reads it. A failed ASSERT leaves only
    // this helper, not the calling test.
    void configure(const std::string &extra) {
        mkdir(mail().c_str(), 0700);
        std::ofstream(dir.path() + "/config") << "SPOOL = " << dir.path() << "/spool\n"
                                              << "MAIL_DROP_DIR = " << mail() << "\n"
                                              << "MIROZ_ADMIN = root ann\n"
                                              << extra;
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0));
        MzNetProcess::theConfig = &config;
        MzConfig::setCurrent(&config);
    }
    // The added newline ties the match to the end of a logged line, so text that goes on after the
    // expected words does not match.
    static bool logged(LogCapture &log, const std::string &line) {
        return log.contains(line + "\n");
    }
    // Both globals point into the fixture, so they are cleared here, before the config member is
    // destroyed.
    void TearDown() override {
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
    }
    std::string mail() const { return dir.path() + "/mail"; }
    // Gives the content of each drop file, in whatever order readdir yields them. A directory that
    // cannot be opened gives an empty list, and names starting with a dot are skipped.
    std::vector<std::string> mails() const {
        std::vector<std::string> out;
        if (DIR *d = opendir(mail().c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(mztest::read_file(mail() + "/" + e->d_name));
            closedir(d);
        }
        return out;
    }

    mztest::TempDir dir;
    MzConfig config;
    QdDaemon daemon;
};

// Zero and negative settings count as unset, each on its own. The defaults follow from the cases:
// -5 with 2 intervals gives 600, hence a heartbeat of 300, and 10 with -1 gives 60, hence 6
// intervals; together 300 * 6 = 1800.
TEST_F(CmLinkTest, TimeoutThresholdIsTheHeartbeatTimesTheIntervals) {
    struct Case {
        const char *settings;
        int seconds;
    } cases[] = {
        {"", 1800},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 0\nCENTRAL_MANAGER_TIMEOUT = 0\n", 1800},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 60\nCENTRAL_MANAGER_TIMEOUT = 3\n", 180},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL = -5\nCENTRAL_MANAGER_TIMEOUT = 2\n", 600},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 10\nCENTRAL_MANAGER_TIMEOUT = -1\n", 60},
    };
    for (const Case &c : cases) {
        configure(c.settings);
        EXPECT_EQ(c.seconds, daemon.cmTimeoutThreshold()) << c.settings;
    }
}

// The threshold here is 10 * 1 = 10 seconds and the comparison is strict: 10 seconds logs nothing,
// 11 is a time-out.
TEST_F(CmLinkTest, MasterIsToldOnlyAfterTheThresholdAndOnlyWithAnOwnMachine) {
    configure("CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 10\nCENTRAL_MANAGER_TIMEOUT = 1\n");
    // Starts after configure(), so that messages from reading the configuration cannot spoil the
    // check for an empty log.
    LogCapture log(D_ALWAYS);
    daemon.cmRecovery(string("cm1"), 10);
    EXPECT_TRUE(log.lines().empty());
    // No machine record of its own yet: the master cannot be told.
    daemon.cmRecovery(string("cm1"), 11);
    EXPECT_TRUE(logged(log, "cmRecovery: CM \"cm1\" timed out after 11 seconds."));
    // The zero fill and the size less one keep the name terminated even when gethostname truncates
    // it.
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    EXPECT_TRUE(logged(log, std::string("cmRecovery: Unable to queue CMtimeout to ") + host + "."));
}

// An answer of 1 asks for another try, and it must not change however many failures have gone
// before.
TEST_F(CmLinkTest, ResetNoticeIsRetriedWithoutLimitAndTimeoutNoticeToo) {
    ResetCMOutboundTransaction reset;
    CMtimeoutOutboundTransaction timeout(string("cm1"));
    for (int failures : {1, 5, 6, 100}) {
        EXPECT_EQ(1, reset.reInit(failures)) << failures;
        EXPECT_EQ(1, timeout.reInit(failures)) << failures;
    }
}

TEST_F(CmLinkTest, DrainedCentralManagerQueuesStayDrainedAcrossAChange) {
    configure("CENTRAL_MANAGERS = 127.0.0.2 127.0.0.3\n");
    daemon.init_params();
    daemon.drainNegotiator();
    ResetCMOutboundTransaction *tx = new ResetCMOutboundTransaction();
    // This reference keeps the transaction alive for the checks below, whatever the queues do with
    // it; rel_ref at the end gives it back under the same label.
    tx->get_ref("test");
    ASSERT_EQ(1, daemon.queueNegotiator(tx));
    // Kept only to compare addresses; it is not dereferenced after the change of manager.
    MachineQueue *before = tx->queue();
    daemon.cmChange(string("127.0.0.3"));
    EXPECT_NE(before, tx->queue());
    // Moved to the queue toward 127.0.0.3, which is blocked as well: it waits.
    ASSERT_NE(nullptr, tx->queue());
    EXPECT_EQ(1, tx->queue()->blocked());
    EXPECT_EQ(1, tx->queue()->pending());
    EXPECT_EQ(string("127.0.0.3"), daemon.currentCentralManager());
    daemon.unBlockCmQueues();
    EXPECT_EQ(0, tx->queue()->blocked());
    tx->rel_ref("test");
}

// The request is a flag and not a count: two requests are cleared by a single reset.
TEST_F(CmLinkTest, ResetRequestFlagIsSetAndCleared) {
    EXPECT_EQ(0, daemon.doISendResetCM());
    daemon.pleaseSendResetCM();
    daemon.pleaseSendResetCM();
    EXPECT_EQ(1, daemon.doISendResetCM());
    daemon.resetSendResetCM();
    EXPECT_EQ(0, daemon.doISendResetCM());
}

// Marking an up cluster up again changes nothing, and the down hook must accept a null cluster and
// simply return.
TEST_F(CmLinkTest, ClusterHooksMarkTheRemoteClusterDownAndUp) {
    MzMCluster c(string("remote"));
    daemon.startClusterUpThread(&c);
    EXPECT_TRUE(c.flagIsSet(MzMCluster::CLUSTER_UP));
    daemon.startClusterUpThread(&c);
    EXPECT_TRUE(c.flagIsSet(MzMCluster::CLUSTER_UP));
    daemon.startClusterDownThread(&c);
    EXPECT_FALSE(c.flagIsSet(MzMCluster::CLUSTER_UP));
    daemon.startClusterDownThread(nullptr);
}

TEST_F(CmLinkTest, SslFailureMailGoesToEveryAdministrator) {
    configure("");
    daemon.sendSslFailureMail();
    std::vector<std::string> m = mails();
    // One mail serves both administrators of the configuration. This must be an ASSERT, since m[0]
    // is read below.
    ASSERT_EQ(1u, m.size());
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    EXPECT_NE(std::string::npos, m[0].find("root"));
    EXPECT_NE(std::string::npos, m[0].find("ann"));
    EXPECT_NE(std::string::npos, m[0].find("Subject: Mirozen Problem\n"));
    EXPECT_NE(
        std::string::npos,
        m[0].find(std::string("Mirozen is unable to initialize the SSL security environment on "
                              "machine ") +
                  host + ".\nMulticluster processing will be disabled on the machine.\n"));
}

}  // namespace
