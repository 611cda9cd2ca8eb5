// The machine clean-up request (code 21) sent to the negotiator program on
// loopback: served to an administrator, refused to anyone else with nothing
// changed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const int other_uid = 4243;

// Sends code 21 with the machine names as one array element, as the
// current user, then ends the batch. True when it all went out.
bool send_clean_mach(int port, const std::vector<std::string> &names) {
    std::unique_ptr<MzStream> s = mztest::open_session(port);
    if (!s) return false;
    std::vector<string> v;
    for (const std::string &n : names) v.push_back(n.c_str());
    Element *e = Element::allocate_array(v);
    int code = 21;
    s->encode();
    bool ok = s->route(code) && Element::route_encode(*s, e) && s->endofrecord(TRUE);
    e->deallocate();
    if (ok) mztest::end_session(*s);
    return ok;
}

// The same from a child process running as other_uid.
bool send_as_other_user(int port, const std::vector<std::string> &names) {
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = setresgid(other_uid, other_uid, other_uid) == 0 &&
                  setresuid(other_uid, other_uid, other_uid) == 0 && send_clean_mach(port, names);
        _exit(ok ? 0 : 1);
    }
    int status = 1;
    if (pid > 0) waitpid(pid, &status, 0);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class CleanMachDaemonTest : public mztest::NegotiatorDaemonFixture {};

TEST_F(CleanMachDaemonTest, OnlyAnAdministratorMarksMachinesDown) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: sends as another uid";
    mztest::Child *d = start_negotiator("NEGOTIATOR_DEBUG = D_FULLDEBUG\nMIROZ_ADMIN = root\n",
                                        "gone: type = machine\n");
    ASSERT_NE(nullptr, d) << out();
    int port = cluster.port("NEGOTIATOR_PORT");
    // Its listeners come up after the line that says it started: the
    // requests go once it serves a session.
    {
        std::unique_ptr<MzStream> first = mztest::wait_for_session(port, 120000);
        ASSERT_TRUE(first) << "the negotiator never served a session";
        mztest::end_session(*first);
    }

    ASSERT_TRUE(send_as_other_user(port, {"gone"}));
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Report 21 from", 5000)) << log();
    EXPECT_NE(std::string::npos, log().find("refused: the sender is neither an administrator"));
    EXPECT_EQ(std::string::npos, log().find("Got CleanMach command"));

    ASSERT_TRUE(send_clean_mach(port, {"gone", "nosuch"}));
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Machine nosuch not found", 5000)) << log();
    EXPECT_NE(std::string::npos, log().find("Got CleanMach command"));
    EXPECT_NE(std::string::npos,
              log().find("CleanMachCommand: checking machine =gone with 0 steps running"));
}

}  // namespace
