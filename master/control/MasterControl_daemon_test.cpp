// The real mzctl against the real master (as root, -f -t), which supervises
// the real negotiator, schedd and startd: an administrator's drain, resume
// and stop reach the master and its orders reach the startd and the schedd;
// a user the master does not count as an administrator gets -1 (mzctl's
// refusal line) and nothing is ordered; a request whose block names an
// administrator while its credential is another user's is refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coremz/api/WaitedOrder.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/CtlParms.h"
#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

const std::string master_program = MIROZ_BINARY_DIR "/master/Miroz_master";
const std::string negotiator_program = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const std::string startd_program = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
const std::string starter_program = MIROZ_BINARY_DIR "/starter/Miroz_starter";
const std::string mzctl_program = MIROZ_BINARY_DIR "/commands/mzctl";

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

// A control request written by hand: its block says whatever the test puts
// there; the credential is this process's.
class HandMadeControl : public WaitedOrder {
  public:
    explicit HandMadeControl(CtlParms &p) : WaitedOrder(71, KIND_MASTER), _p(p) {}
    void do_command() override {
        _ran = true;
        if (!_p.route(*_stream) || !_stream->endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        _stream->decode();
        answered = _stream->skiprecord() && _stream->route(answer);
    }
    bool answered = false;
    int answer = 99;

  private:
    CtlParms &_p;
};

class MasterControlDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
        ASSERT_TRUE(cluster.start_munge());
        mkdir((cluster.dir() + "/core").c_str(), 0755);
        MzIdentity::setSocket(cluster.munge_socket().c_str());
    }
    void TearDown() override { MzIdentity::setSocket(nullptr); }

    std::string settings(const std::string &admins) const {
        return "MASTER = " + master_program + "\nMASTER_LOG = " + cluster.dir() +
               "/log/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\nMIROZ_USER = nobody\nMIROZ_ADMIN = " +
               admins + "\nCOMM = " + cluster.dir() + "/mcomm\nNEGOTIATOR = " + negotiator_program +
               "\nSCHEDD = " + schedd_program + "\nSCHEDD_COREDUMP_DIR = " + cluster.dir() +
               "/core\nSTARTD = " + startd_program + "\nSTARTD_COREDUMP_DIR = " + cluster.dir() +
               "/core\nSTARTD_ADDRESS = 127.0.0.1\nMIROZ_STARTD_PORT = " +
               std::to_string(startd_port) + "\nSTARTD_DEBUG = D_FULLDEBUG\nSCHEDD_DEBUG = " +
               "D_FULLDEBUG\nSTARTER = " + starter_program +
               "\nDAEMON_STOP_TIMEOUT = 2\nRESTARTS_PER_HOUR = 5\n";
    }
    // The master's configuration, and one for mzctl in which root is an
    // administrator (mzctl checks that itself before it sends).
    void configure(const std::string &master_admins) {
        cluster.write_config(settings(master_admins));
        std::string text = mztest::read_file(cluster.config_file());
        size_t p = text.find("MIROZ_ADMIN = " + master_admins);
        text.replace(p, std::string("MIROZ_ADMIN = " + master_admins).size(), "MIROZ_ADMIN = root");
        mztest::TestCluster::write_file(mzctl_config(), text);
    }
    std::string mzctl_config() const { return cluster.dir() + "/mzctl_config"; }
    std::string master_out() const {
        return mztest::read_file(cluster.dir() + "/Miroz_master.out");
    }
    std::string startd_log() const { return mztest::read_file(cluster.dir() + "/log/StartLog"); }
    std::string schedd_log() const { return mztest::read_file(cluster.dir() + "/log/ScheddLog"); }

    mztest::Child *start_master() {
        const char *asan = getenv("ASAN_OPTIONS");
        return cluster.start(master_program, {"-f", "-t"},
                             {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                              (asan && *asan ? ":" : "") + "handle_segv=0"});
    }
    bool ready() {
        return mztest::wait_for(
            [&] {
                return connectable(cluster.port("MASTER_PORT")) &&
                       connectable(cluster.port("NEGOTIATOR_PORT")) &&
                       connectable(cluster.port("SCHEDD_PORT")) && connectable(startd_port);
            },
            20000);
    }
    mztest::Outcome mzctl(const std::vector<std::string> &args) {
        return mztest::run_command(mzctl_program, args, mzctl_config());
    }

    mztest::TestCluster cluster;
    int startd_port = mztest::free_loopback_port();
};

TEST_F(MasterControlDaemonTest, AdministratorsOrdersReachTheDaemonsOthersAreRefused) {
    configure("root");
    mztest::Child *m = start_master();
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(ready()) << master_out();

    // Drain: the startd stops taking steps, the schedd is ordered too.
    mztest::Outcome drain = mzctl({"drain"});
    EXPECT_EQ(0, drain.status) << drain.out;
    EXPECT_EQ("mzctl: Sent drain command to host " + cluster.host() + "\n", drain.out);
    EXPECT_TRUE(mztest::wait_for_log_line(
        cluster.dir() + "/Miroz_master.out",
        "Got DRAIN command from \"root\" with uid = 0 on machine \"", 5000))
        << master_out();
    EXPECT_TRUE(mztest::wait_for(
        [&] { return startd_log().find("drained: no new step") != std::string::npos; }, 10000))
        << startd_log();
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return schedd_log().find("DRAIN_COMMAND: Schedd is draining.") != std::string::npos;
        },
        10000))
        << schedd_log();

    mztest::Outcome resume = mzctl({"-q", "resume", "startd"});
    EXPECT_EQ(0, resume.status) << resume.out;
    EXPECT_TRUE(
        mztest::wait_for([&] { return startd_log().find("resumed.") != std::string::npos; }, 10000))
        << startd_log();

    // The master no longer counts root as an administrator once it has
    // read the configuration again (here on mzctl's order).
    configure("someone_else");
    mztest::Outcome reconfig = mzctl({"-q", "reconfig"});
    EXPECT_EQ(0, reconfig.status) << reconfig.out;
    ASSERT_TRUE(mztest::wait_for(
        [&] { return count_of(master_out(), "The configuration has been read again") == 1; },
        10000))
        << master_out();
    // The reconfiguration has read the new list once a refusal comes back.
    mztest::Outcome refused;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            refused = mzctl({"drain", "startd"});
            return refused.status == 1;
        },
        10000))
        << refused.out;
    EXPECT_NE(std::string::npos,
              refused.out.find(
                  "2512-025 Only the Mirozen administrator is permitted to issue this command."))
        << refused.out;
    EXPECT_NE(
        std::string::npos,
        master_out().find("Only the Mirozen administrator is permitted to issue control commands."))
        << master_out();
    EXPECT_EQ(1, count_of(master_out(), "Got DRAIN command"));

    // A block naming the configured administrator, on root's credential.
    CtlParms forged(0);
    forged.operation = CtlParms::STOP;
    forged.user_name = "someone_else";
    forged.user_id = 4242;
    MachineQueue *q = new MachineQueue("127.0.0.1", cluster.port("MASTER_PORT"), MZ_SOCKET_STREAM);
    HandMadeControl *order = new HandMadeControl(forged);
    order->get_ref("test");
    q->enQueue(order, nullptr);
    order->wait();
    q->waitIdle(5000);
    q->rel_ref("test");
    EXPECT_TRUE(order->answered);
    EXPECT_EQ(-1, order->answer);
    order->rel_ref("test");
    EXPECT_EQ(0, count_of(master_out(), "Got SHUTDOWN command"));
    EXPECT_TRUE(m->running());

    // Root an administrator again: stop ends the master and its daemons.
    configure("root");
    ASSERT_EQ(0, kill(m->pid(), SIGHUP));
    mztest::Outcome stop;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            stop = mzctl({"stop"});
            return stop.status == 0;
        },
        10000))
        << stop.out;
    EXPECT_TRUE(m->wait_exit(20000)) << master_out();
    EXPECT_TRUE(WIFEXITED(m->wait_status()) && WEXITSTATUS(m->wait_status()) == 0);
    EXPECT_NE(std::string::npos,
              master_out().find("Got SHUTDOWN command from \"root\" with uid = 0"));
}

}  // namespace
