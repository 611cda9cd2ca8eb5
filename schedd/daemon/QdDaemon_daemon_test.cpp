// The schedd program on loopback: start-up, the command filters, SIGHUP and
// SIGTERM.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/OutboundTransAction.h"
#include "schedd/testing/Probe.h"
#include "testing/MzTestCluster.h"
#include "testing/TakenPort.h"

namespace {

// Runs the real schedd program as a child process and judges it by its log, its answers and its
// exit status. A test writes the configuration first, then starts the program and waits for a log
// line that comes after the ports are open; from then on it sends commands or signals. Tests of a
// failing start launch the child directly and wait for its exit instead. Authentication is shared:
// the child and the test's own requests use the munge daemon of the test cluster.
const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

using mztest::Probe;

class ScheddDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        // Points this test process at the cluster's munge daemon too, since the tests themselves
        // send and receive authenticated requests.
        MzIdentity::setSocket(cluster.munge_socket().c_str());
    }
    // The setting is process-wide, while the socket belongs to a cluster that goes away with the
    // fixture.
    void TearDown() override { MzIdentity::setSocket(nullptr); }

    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const {
        // The second file holds what the program printed outside its log, which helps when it
        // fails before the log is open.
        return mztest::read_file(log()) + mztest::read_file(cluster.dir() + "/Miroz_schedd.out");
    }
    void configure(const std::string &extra = "") {
        // D_SCHEDD is needed: the signal handlers log their "occurred" lines under that flag, and
        // tests look for them.
        cluster.write_config("SCHEDD_DEBUG = D_DAEMON D_SCHEDD\n" + extra);
    }
    // Starts the schedd and waits for the end of its start-up.
    mztest::Child *start() {
        mztest::Child *c = cluster.start(schedd_program, {"-f"});
        // startThreads opens the ports before it calls init_wakeup_timers, and that logs a line
        // with this prefix whatever the interval is. Once it is seen, commands can be sent.
        if (c && !cluster.wait_for_log(log(), "init_wakeup_timers:", 10000))
            ADD_FAILURE() << "no start-up: " << logText();
        // A start-up that timed out is recorded as a failure but still returns the child; a
        // caller's null check catches only a program that was not started.
        return c;
    }
    // Sends code to the schedd's stream port; the answer, or 1000 without.
    int ask(int code) {
        std::atomic<int> answer{1000};
        MachineQueue *q =
            new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        Probe *p = new Probe(code, &answer);
        q->enQueue(p, nullptr);
        // The probe writes through a pointer to the local answer, so the queue has to be done with
        // it before this method returns.
        mztest::wait_for([&] { return q->pending() == 0; }, 60000);
        q->rel_ref("test");
        return answer.load();
    }

    mztest::TestCluster cluster;
};

TEST_F(ScheddDaemonTest, StartsWithTheBannerAndListensOnItsTwoPorts) {
    configure();
    mztest::Child *c = start();
    ASSERT_NE(nullptr, c);
    std::string text = logText();
    EXPECT_NE(std::string::npos, text.find("**          MIROZ_SCHEDD STARTING UP          **"))
        << text;
    // The stream port takes the commands; the second is the status port that startThreads adds
    // beside it.
    for (const char *k : {"SCHEDD_PORT", "SCHEDD_UPDATE_PORT"})
        EXPECT_NE(std::string::npos,
                  text.find("listening on port " + std::to_string(cluster.port(k)) + "."))
            << k << "\n"
            << text;
    // config() creates the three queues before any port is opened, so their files must exist by
    // now.
    for (const char *q : {"job_queue", "reservation_queue", "fair_share_queue"})
        EXPECT_EQ(0, access((cluster.dir() + "/spool/" + q + ".dir").c_str(), F_OK)) << q;
    EXPECT_TRUE(c->running());
}

TEST_F(ScheddDaemonTest, CommandFiltersAdmitOnlyTheirSenders) {
    // The central manager is elsewhere; this host is a machine of the
    // cluster (the administration file names it).
    configure("CENTRAL_MANAGERS = cm.invalid\n");
    ASSERT_NE(nullptr, start());
    struct Case {
        int code;
        bool admitted;
        // What the handler of a built code logs for a request without its
        // items; null for one not built.
        const char *built = nullptr;
    } cases[] = {
        {3, false},    // JobStart: the central manager only
        {25, false},   // SendAllJobs: the same
        {181, false},  // RemoteSendAllJobs: a peer cluster's central manager (none here)
        // MoveSpoolJobs: daemons and administrators (root)
        {156, true, "(MOVE_SPOOL_JOBS): Error receiving last_job from API."},
        // QueryMCluster: any authenticated requester; a request without its
        // parameters is answered -1.
        {141, true, "QueryMClusterCmd: Cannot receive the query parameters."},
    };
    for (const Case &c : cases) {
        // Only text added after this point counts for the case; the log keeps the lines of earlier
        // codes.
        std::string before = mztest::read_file(log());
        EXPECT_EQ(-1, ask(c.code)) << "code " << c.code << ": refused either way, and answered";
        std::string added = mztest::read_file(log()).substr(before.size());
        // The answer is -1 with or without admission, so the filter's log line is what tells the
        // two apart.
        EXPECT_EQ(!c.admitted,
                  added.find("Filter prevented transaction from executing.") != std::string::npos)
            << "code " << c.code << "\n"
            << added;
        if (c.built) {
            EXPECT_NE(std::string::npos, added.find(c.built)) << "code " << c.code << "\n" << added;
            // A code with a handler is settled by the handler's own message; the check below is
            // for codes without one.
            continue;
        }
        size_t at = added.find("(" + std::to_string(c.code) + ") from ");
        // The search starts at this code's own entry. For a refused code such as 3 the "not built
        // yet" text must not follow, since the filter stops the request before that point.
        EXPECT_EQ(c.admitted, at != std::string::npos &&
                                  added.find(": not built yet; refused.", at) != std::string::npos)
            << "code " << c.code << "\n"
            << added;
    }
}

TEST_F(ScheddDaemonTest, JobStartFromTheCentralManagerPassesTheFilter) {
    configure();  // this host is the central manager
    ASSERT_NE(nullptr, start());
    // An order without its step id is not answered.
    EXPECT_EQ(1000, ask(3));
    std::string text = mztest::read_file(log());
    EXPECT_EQ(std::string::npos, text.find("Filter prevented transaction from executing.")) << text;
    // This message comes from the command's handler, which shows that the request got past the
    // filter.
    EXPECT_NE(std::string::npos, text.find("JOB_START: Cannot receive step id from CM.")) << text;
}

TEST_F(ScheddDaemonTest, SighupRereadsTheConfiguration) {
    configure("SCHEDD_INTERVAL = 300\n");
    mztest::Child *c = start();
    ASSERT_NE(nullptr, c);
    EXPECT_NE(std::string::npos, logText().find("init_wakeup_timers: Set SCHEDD_INTERVAL to 300."));
    // Rewriting the file changes nothing in the running program; it is read again only on the
    // signal below.
    configure("SCHEDD_INTERVAL = 45\nCKPT_CLEANUP_INTERVAL = 600\n");
    kill(c->pid(), SIGHUP);
    EXPECT_TRUE(
        cluster.wait_for_log(log(), "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to 600.", 5000))
        << logText();
    std::string text = logText();
    EXPECT_NE(std::string::npos, text.find("SIGHUP occurred. Rereading configuration files."))
        << text;
    EXPECT_NE(std::string::npos, text.find("init_wakeup_timers: Set SCHEDD_INTERVAL to 45."))
        << text;
    // The default action of SIGHUP would have ended the process.
    EXPECT_TRUE(c->running());
}

// The fake negotiator's collector: counts the shutdown notices it gets.
std::atomic<int> shutdown_notices{0};
int count_shutdown(MzStream &, Machine *, void *) {
    // Runs on the listener's side while the test polls the count, hence the atomic.
    shutdown_notices++;
    return 1;
}

TEST_F(ScheddDaemonTest, SigtermTellsTheCentralManagerAndExitsWithZero) {
    CommandTable table;
    table.registerCommand(24, "ScheddShutdown", &count_shutdown);
    Listener collector(&table);
    // The port where the schedd expects the central manager's collector; it has to be listening
    // before the schedd is told to stop.
    InetListenInfo info(cluster.port("NEGOTIATOR_UPDATE_PORT"));
    ASSERT_EQ(0, collector.startStream(&info, 1));
    // The counter is shared by the whole file and must start from zero here.
    shutdown_notices = 0;

    configure();
    mztest::Child *c = start();
    ASSERT_NE(nullptr, c);
    kill(c->pid(), SIGTERM);
    // do_shutdown waits until the notice is written or given up, so the exit can take a moment.
    ASSERT_TRUE(c->wait_exit(10000)) << logText();
    EXPECT_TRUE(WIFEXITED(c->wait_status()));
    EXPECT_EQ(0, WEXITSTATUS(c->wait_status())) << logText();
    // The notice may still be on its way through this test's listener.
    EXPECT_TRUE(mztest::wait_for([] { return shutdown_notices.load() >= 1; }, 5000));
    // The wait above accepts one or more; this makes sure the notice was not sent twice.
    EXPECT_EQ(1, shutdown_notices.load());
    std::string text = logText();
    EXPECT_NE(std::string::npos, text.find("SIGTERM occurred, exiting.")) << text;
    EXPECT_NE(std::string::npos, text.find("Shutdown completed. Exiting now.")) << text;
    collector.stop();
}

TEST_F(ScheddDaemonTest, UnusableSpoolEndsTheStartWithItsStatus) {
    struct Case {
        const char *what;
        int status;
        const char *line;
    } cases[] = {
        {"spool is a file", 1, "Cannot create reservation queue"},
        {"fair-share queue damaged", 28, "failed to read fairshare data from spool"},
    };
    // Each case spoils its spool in its own way, so each gets a fresh cluster.
    for (const Case &k : cases) {
        mztest::TestCluster local;
        ASSERT_TRUE(local.start_munge());
        if (k.status == 1) {
            // A plain file stands where the spool directory should be. The reservation queue is
            // the first one config() creates, so its message appears and the exit status is 1.
            local.write_config("SPOOL = " + local.dir() + "/spoolfile\n");
            mztest::TestCluster::write_file(local.dir() + "/spoolfile", "x");
        } else {
            local.write_config();
            for (const char *suffix : {".dir", ".pag"})
                mztest::TestCluster::write_file(local.dir() + "/spool/fair_share_queue" + suffix,
                                                std::string(4096, 'z'));
        }
        mztest::Child *c = local.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, c) << k.what;
        ASSERT_TRUE(c->wait_exit(10000)) << k.what;
        std::string text = mztest::read_file(local.dir() + "/log/ScheddLog");
        EXPECT_TRUE(WIFEXITED(c->wait_status())) << k.what;
        EXPECT_EQ(k.status, WEXITSTATUS(c->wait_status())) << k.what << "\n" << text;
        EXPECT_NE(std::string::npos, text.find(k.line)) << k.what << "\n" << text;
        // Both exits come before the listeners start, so no port may have been announced.
        EXPECT_EQ(std::string::npos, text.find("listening on port")) << k.what;
    }
}

// Without a central manager nothing is sent at the shut-down; the schedd
// still stops clean, with status 0.
TEST_F(ScheddDaemonTest, SigtermWithoutACentralManagerStopsCleanWithZero) {
    // With no manager to queue the notice for, do_shutdown skips its wait on the semaphore;
    // waiting there would hold up the exit.
    configure("CENTRAL_MANAGERS =\n");
    mztest::Child *c = start();
    ASSERT_NE(nullptr, c);
    kill(c->pid(), SIGTERM);
    ASSERT_TRUE(c->wait_exit(10000)) << logText();
    ASSERT_TRUE(WIFEXITED(c->wait_status())) << logText();
    EXPECT_EQ(0, WEXITSTATUS(c->wait_status())) << logText();
    EXPECT_NE(std::string::npos, logText().find("Shutdown completed. Exiting now.")) << logText();
    // A sanitizer report goes to its output.
    EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
}

// A configured port the schedd cannot open ends its start-up: a port
// another program holds, a number that is no port, a negative one.
TEST_F(ScheddDaemonTest, APortThatCannotBeOpenedEndsTheStartWithAMessageAndStatusOne) {
    const int stream = cluster.port("SCHEDD_PORT");
    struct Case {
        const char *settings;
        int taken;  // held by the test, or 0
        std::string line;
    } cases[] = {
        {"", stream,
         "Cannot listen on port " + std::to_string(stream) + ": Address already in use"},
        {"SCHEDD_UPDATE_PORT = 70000\n", 0, "Cannot listen on port 70000: not a port number."},
        {"SCHEDD_PORT = -1\n", 0, "Cannot listen on port -1: not a port number."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        // The cases share one cluster and one log path; an old log could satisfy or spoil the
        // checks below.
        std::remove(log().c_str());
        std::unique_ptr<mztest::TakenPort> hold;
        if (k.taken) {
            // Held only for this round: hold is released at the end of the loop body, so the next
            // case finds the stream port free and fails on its own setting.
            hold = std::make_unique<mztest::TakenPort>(k.taken);
            ASSERT_TRUE(hold->held());
        }
        configure(k.settings);
        // Not through start(), which would report the missing timer line as a failure.
        mztest::Child *c = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(c->wait_exit(10000)) << logText();
        ASSERT_TRUE(WIFEXITED(c->wait_status())) << logText();
        EXPECT_EQ(1, WEXITSTATUS(c->wait_status())) << logText();
        std::string text = mztest::read_file(log());
        EXPECT_NE(std::string::npos, text.find(k.line)) << text;
        EXPECT_NE(std::string::npos, text.find(". This process will exit now.")) << text;
        // The timers are set only after the listeners have started, so this line's absence shows
        // that the start-up ended at the port.
        EXPECT_EQ(std::string::npos, text.find("init_wakeup_timers:")) << text;
        EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
    }
}

}  // namespace
