// Checkpoint orders to the real master (as root), whose real startd gets the
// reports: a played mz_qvrs-checkpoint runs as the step's owner with the
// start and end reports at the startd, an abort order sends it SIGINT, an
// owner who is root and an order from a user who is not root are refused,
// and a requesting machine outside the cluster gets nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "coremz/net/AllCommands.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/QuiescorCkptParms.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"

namespace {

const std::string master_program = MIROZ_BINARY_DIR "/master/Miroz_master";
const std::string negotiator_program = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string startd_program = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
const std::string starter_program = MIROZ_BINARY_DIR "/starter/Miroz_starter";

// Steps on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Tells whether something listens on the loopback port; the test polls it to learn that a daemon
// is up.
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

// The order as a startd would send it. It keeps a reference to the caller's parameters, which
// therefore have to outlive the transaction.
class Order : public OutboundTransAction {
  public:
    explicit Order(QuiescorCkptParms &p)
        : OutboundTransAction(MZ_CMD_CKPT_ORDER, MZ_SOCKET_STREAM), _p(p) {}
    void do_command() override {
        _result = _p.route(*_stream) && _stream->endofrecord(TRUE) ? 1 : 0;
    }
    int reInit(int) override { return 0; }

  private:
    QuiescorCkptParms &_p;
};

class MasterCheckpointDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
        struct passwd *pw = getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody";
        owner_uid = int(pw->pw_uid);
        owner_gid = int(pw->pw_gid);
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        bin = cluster.dir() + "/bin";
        mkdir(bin.c_str(), 0755);
        // The master looks for the tool in the directory of STARTER. A link to the real starter in
        // a directory of the test's own lets the played tool stand beside it.
        ASSERT_EQ(0, symlink(starter_program.c_str(), (bin + "/Miroz_starter").c_str()));
        shared = cluster.dir() + "/shared";
        mkdir(shared.c_str(), 0777);
        // mkdir applies the umask, so the mode is set again: the tool runs as nobody and must be
        // able to write its record here.
        chmod(shared.c_str(), 0777);
        ckpt = shared + "/ckpt";
        mkdir(ckpt.c_str(), 0777);
        chmod(ckpt.c_str(), 0777);
        record = shared + "/record";
        std::string tool = bin + "/mz_qvrs-checkpoint";
        // The played tool records its uid and arguments. For the job "slow" it then waits on a
        // background sleep, because a shell runs a trap at once during wait but only after a
        // foreground command has finished. SIGINT makes it exit with 3, otherwise it exits with 2.
        // After the interrupt the sleep still holds standard error open, so the master must not
        // wait for the end of file there.
        mztest::TestCluster::write_file(
            tool, "#!/bin/sh\necho \"uid=$(id -u) args=$*\" >> '" + record +
                      "'\ntrap 'echo sigint >> \"" + record +
                      "\"; exit 3' INT\nif [ \"$1\" = slow ]; then echo waiting >> '" + record +
                      "'; sleep 30 & wait; fi\necho 'the tool says no' >&2\nexit 2\n");
        chmod(tool.c_str(), 0755);
        mkdir((cluster.dir() + "/core").c_str(), 0755);
        cluster.write_config(
            "MASTER = " + master_program + "\nMASTER_LOG = " + cluster.dir() +
            "/log/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\nMIROZ_USER = nobody\nCOMM = " +
            cluster.dir() + "/mcomm\nNEGOTIATOR = " + negotiator_program +
            "\nSTARTD = " + startd_program + "\nSTARTD_COREDUMP_DIR = " + cluster.dir() +
            "/core\nSTARTD_ADDRESS = 127.0.0.1\nMIROZ_STARTD_PORT = " +
            std::to_string(startd_port) + "\nSTARTER = " + bin +
            "/Miroz_starter\nSchedd_runs_here = false\nDAEMON_STOP_TIMEOUT = 2\n");
    }
    // The socket is a setting of the whole process and would otherwise point into a cluster that
    // is gone.
    void TearDown() override { MzIdentity::setSocket(nullptr); }

    std::string out() const { return mztest::read_file(cluster.dir() + "/Miroz_master.out"); }
    std::string startd_log() const { return mztest::read_file(cluster.dir() + "/log/StartLog"); }
    std::string recorded() const { return mztest::read_file(record); }
    // Builds the exact line the startd logs for a report, so step, event and return code are
    // checked together.
    std::string report(const char *step, int event, int rc) const {
        return std::string("CkptUpdate: step ") + step + ", event " +
               CkptUpdateData::eventName(event) + ", return code " + std::to_string(rc) + ".";
    }
    bool reported(const char *step, int event, int rc) const {
        return mztest::wait_for(
            [&] { return startd_log().find(report(step, event, rc)) != std::string::npos; }, 15000);
    }
    // The group and user name are those of nobody in each order; only the uid varies, so the
    // refusal of a root owner rests on the uid alone.
    void fill(QuiescorCkptParms &p, const char *step, int type, const char *job, int uid) {
        p.ckpt_type = type;
        p.step_id = step;
        p.requesting_machine = cluster.host().c_str();
        p.quiescor_job_id = job;
        p.ckpt_dir = ckpt.c_str();
        p.credential->uid = uid;
        p.credential->gid = owner_gid;
        p.credential->user_name = "nobody";
    }
    // Sends the order with this thread's effective user id set to euid.
    void send(QuiescorCkptParms &p, int euid = 0) {
        // The raw system call changes the ids of the calling thread only, while the library
        // function would change them for the whole process. On a thread that ends afterwards the
        // change leaves the test itself as root. The -1 arguments keep the real and the saved id.
        std::thread t([&] {
            if (euid != 0) {
                ASSERT_EQ(0, syscall(SYS_setresuid, -1, euid, -1));
            }
            MachineQueue *q =
                new MachineQueue("127.0.0.1", cluster.port("MASTER_PORT"), MZ_SOCKET_STREAM);
            q->enQueue(new Order(p), nullptr);
            // Waits for the order to go out before the queue is released, since the order refers
            // to p.
            q->waitIdle(5000);
            q->rel_ref("test");
        });
        t.join();
    }

    mztest::TestCluster cluster;
    // Chosen before the configuration is written, because the configuration names it and the test
    // polls it.
    int startd_port = mztest::free_loopback_port();
    int owner_uid = -1, owner_gid = -1;
    std::string bin, shared, ckpt, record;
};

// One master and one startd serve all the orders in turn. The record file grows with each run of
// the tool, so an unchanged record shows that the tool did not run.
TEST_F(MasterCheckpointDaemonTest, TheToolRunsAsTheOwnerAndAnAbortInterruptsIt) {
    const char *asan = getenv("ASAN_OPTIONS");
    // Adds to the sanitizer options instead of replacing them: "a=1" becomes "a=1:handle_segv=0",
    // and without earlier options there is no colon.
    mztest::Child *m = cluster.start(master_program, {"-f", "-t"},
                                     {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                      (asan && *asan ? ":" : "") + "handle_segv=0"});
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(mztest::wait_for(
        [&] { return connectable(cluster.port("MASTER_PORT")) && connectable(startd_port); },
        20000))
        << out();

    // A plain checkpoint: start and end at the startd, the tool as nobody.
    QuiescorCkptParms plain;
    fill(plain, "vm.1.0", CkptParms::CKPT_CONTINUE_NO_WAIT, "q1", owner_uid);
    send(plain);
    EXPECT_TRUE(reported("vm.1.0", CkptUpdateData::CKPT_START, 0)) << startd_log() << out();
    EXPECT_TRUE(reported("vm.1.0", CkptUpdateData::CKPT_END, 2)) << startd_log() << out();
    // The directory holds no checkpoint yet, so ckpt_1 is chosen. Comparing the whole record also
    // shows that the tool ran once and without "-k".
    EXPECT_EQ("uid=" + std::to_string(owner_uid) + " args=q1 " + ckpt + "/ckpt_1\n", recorded());

    // A checkpoint and hold (" -k") that an abort order interrupts.
    QuiescorCkptParms hold;
    fill(hold, "vm.2.0", CkptParms::CKPT_AND_HOLD, "slow", owner_uid);
    send(hold);
    // By the time "waiting" is recorded the trap is set and the process is listed, so the abort
    // order finds a tool that can answer it.
    ASSERT_TRUE(
        mztest::wait_for([&] { return recorded().find("waiting") != std::string::npos; }, 15000))
        << out();
    EXPECT_NE(std::string::npos, recorded().find("args=slow " + ckpt + "/ckpt_1 -k"));
    QuiescorCkptParms abort;
    fill(abort, "vm.2.0", CkptParms::CKPT_ABORT, "slow", owner_uid);
    send(abort);
    // The shell catches the signal and exits by itself, so the report carries its code 3 and not
    // the -1 of a process killed by a signal.
    EXPECT_TRUE(reported("vm.2.0", CkptUpdateData::CKPT_END, 3)) << startd_log() << out();
    EXPECT_NE(std::string::npos, recorded().find("sigint"));
    EXPECT_NE(std::string::npos, out().find("CKPT: ABORT checkpoint for step vm.2.0"));

    // The owner is root: a start failure, the tool does not run.
    std::string before = recorded();
    QuiescorCkptParms root;
    fill(root, "vm.3.0", CkptParms::CKPT_CONTINUE_NO_WAIT, "q3", 0);
    send(root);
    // The order fails before the start is reported, and fail() sets no return code, so the startd
    // logs 0.
    EXPECT_TRUE(reported("vm.3.0", CkptUpdateData::CKPT_START_FAILED, 0)) << startd_log();
    EXPECT_EQ(before, recorded());

    // A sender that is not root.
    QuiescorCkptParms user;
    fill(user, "vm.4.0", CkptParms::CKPT_CONTINUE_NO_WAIT, "q4", owner_uid);
    send(user, owner_uid);
    // This order is refused by commandFilter, before its parameters are decoded, so the trace to
    // look for is in the master's output.
    EXPECT_TRUE(mztest::wait_for(
        [&] { return out().find("refused: the sender is not root") != std::string::npos; }, 10000))
        << out();

    // A requesting machine outside the cluster: nothing is sent anywhere.
    QuiescorCkptParms outside;
    fill(outside, "vm.5.0", CkptParms::CKPT_CONTINUE_NO_WAIT, "q5", owner_uid);
    outside.requesting_machine = "node99.elsewhere";
    send(outside);
    // The name has no machine stanza, so fail() has no machine to report to and writes this line
    // instead.
    EXPECT_TRUE(mztest::wait_for(
        [&] { return out().find("Unable to send CkptUpdate to Startd") != std::string::npos; },
        10000))
        << out();
    // Covers the last three orders together: none of them started the tool.
    EXPECT_EQ(before, recorded());
    EXPECT_EQ(0, count_of(startd_log(), "step vm.4.0"));
    EXPECT_EQ(0, count_of(startd_log(), "step vm.5.0"));
}

}  // namespace
