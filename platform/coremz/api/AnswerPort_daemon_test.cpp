// The port a command waits on for the answers of its request: answers of a
// daemon of the cluster are heard (shown as they come, the final one ends
// the wait), a user's are not; a wait ends when whoever was to answer is
// gone, or at its limit. The senders are this process (root, a daemon
// identity of the cluster on its central-manager host) and a child of it
// as nobody, over MUNGE-authenticated connections.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/api/AnswerPort.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

class AnswerPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (a sender as another user)";
        ASSERT_TRUE(cluster.start_munge()) << mztest::read_file(cluster.dir() + "/munge/output");
        cluster.write_config();
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        ApiProcess *process = ApiProcess::create(0);
        ApiProcess::reconfig(process, 0);
        port = std::make_unique<AnswerPort>([this](const std::string &text) {
            std::lock_guard<std::mutex> l(m);
            shown.push_back(text);
        });
        ASSERT_TRUE(port->open());
        ASSERT_GT(port->port(), 0);
    }
    void TearDown() override {
        port.reset();
        delete ApiProcess::theApiProcess;
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
    }
    // One answer record to the port; the int that answered it (INT_MIN
    // when none came).
    int send(int final_flag, int rc, const std::string &text) {
        return mztest::exchange(port->port(), MZ_CMD_REMOTE_RETURN, [&](MzStream &s) {
            RemoteCmdAnswer a;
            a.return_kind = 1;
            a.command = MZ_CMD_JOB_ARRIVED;
            a.rc = rc;
            a.final_flag = final_flag;
            a.messages.insert(string(text.c_str()));
            return a.route(s) != 0;
        });
    }
    // The same as nobody, from a child process of that user: 1 when the
    // answer was taken.
    int send_as_nobody(int final_flag, int rc, const std::string &text) {
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) return -1;
        uid_t uid = pw->pw_uid;
        gid_t gid = pw->pw_gid;
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
            int answer = send(final_flag, rc, text);
            _exit(answer == 1 ? 1 : 2);
        }
        int status = -1;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> l(m);
        return shown;
    }

    mztest::TestCluster cluster;
    std::unique_ptr<AnswerPort> port;
    std::mutex m;
    std::vector<std::string> shown;
};

TEST_F(AnswerPortTest, ADaemonsAnswersAreHeardInOrderAndAUsersAreDropped) {
    // A user's final answer would end the wait with its code: it is not
    // taken.
    EXPECT_EQ(2, send_as_nobody(1, 0, "forged: all went well"));
    EXPECT_EQ(2, send_as_nobody(0, 0, "forged: on its way"));
    EXPECT_EQ(1, send(0, 0, "Job h.1 assigned to local outbound Schedd h."));
    EXPECT_EQ(1, send(0, 0, "Job h.1 assigned to remote inbound Schedd r.\n"));
    EXPECT_EQ(1, send(1, -2,
                      "mzsubmit: 2539-837 The job h.1 failed to connect to the remote "
                      "Schedd.\n"));
    // After the last one, nothing more is shown.
    EXPECT_EQ(1, send(0, 0, "late"));
    int rc = 0;
    std::string text;
    EXPECT_EQ(AnswerPort::FINAL, port->waitFinal(30, nullptr, rc, text));
    EXPECT_EQ(-2, rc);
    EXPECT_EQ("mzsubmit: 2539-837 The job h.1 failed to connect to the remote Schedd.\n", text);
    // Each shown as one line; a failure's last text is the caller's.
    EXPECT_EQ((std::vector<std::string>{"Job h.1 assigned to local outbound Schedd h.\n",
                                        "Job h.1 assigned to remote inbound Schedd r.\n"}),
              seen());
}

TEST_F(AnswerPortTest, ASuccessIsShownAndAWaitEndsWhenNobodyIsLeftToAnswer) {
    // Nobody answers: a wait whose answerer is gone ends at the first
    // look, one at its limit after it.
    int rc = 99;
    std::string text;
    EXPECT_EQ(AnswerPort::GONE, port->waitFinal(
                                    600, [] { return false; }, rc, text));
    EXPECT_EQ(AnswerPort::LATE, port->waitFinal(
                                    1, [] { return true; }, rc, text));
    EXPECT_EQ(99, rc);
    // A success's last text is shown like the others.
    EXPECT_EQ(1, send(1, 0, "Job h.1 has been submitted to cluster \"east\"\n"));
    EXPECT_EQ(AnswerPort::FINAL, port->waitFinal(
                                     30, [] { return false; }, rc, text));
    EXPECT_EQ(0, rc);
    EXPECT_EQ((std::vector<std::string>{"Job h.1 has been submitted to cluster \"east\"\n"}),
              seen());
}

}  // namespace
