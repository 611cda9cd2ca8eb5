// The starter program against a fake startd on loopback: the command line
// and its exit codes, the announcement (129) on the startd's Unix-domain
// socket or its port, the step delivered with JobStepCmd (128), the orders
// and requests of the startd, the signals, the status reports (63) and the
// orphan check. The fake startd lives in the test process: a listener on
// COMM/startd_unix_stream (and, when asked, on a TCP port) that records
// what the starter sends; the test itself plays the startd's sending side.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/CkptParms.h"
#include "coremz/runtime/Version.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzLimit.h"
#include "coremz/model/Status.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "starter/testing/FakeStartd.h"

namespace {

using startertest::FakeStartd;
using startertest::RawOut;

const std::string starter_bin = MIROZ_BINARY_DIR "/starter/Miroz_starter";

int read_int_answer(MzStream &s, int &v) {
    s.decode();
    return s.skiprecord() && s.route(v);
}

// A job of one step with one node and `instances` task instances.
Job *make_job(int number, int job_type = 0, int flags = 0, bool with_node = true) {
    Job *j = new Job;
    j->schedd_host = "sched.example.com";
    j->number = number;
    Credential *c = new Credential;
    c->user_name = "nobody";
    c->uid = 65534;
    c->gid = 65534;
    j->setCredential(c);
    JobStep *st = new JobStep;
    st->number = 0;
    st->job_type = job_type;
    st->editStepVars().flags = flags;
    st->editStepVars().wall_clock_limit._hard = 3600;
    st->editStepVars().wall_clock_limit._soft = 3000;
    if (with_node) {
        Node *node = new Node;
        Task *t = new Task;
        TaskInstance *ti = new TaskInstance;
        ti->task_id = 0;
        t->addInstance(ti);
        node->addTask(t);
        st->addNode(node);
    }
    j->addStep(st);
    j->get_ref("test");
    return j;
}

class StarterDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge()) << mztest::read_file(cluster.dir() + "/munge/output");
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        // World-accessible and sticky, as the master makes it.
        chmod(comm().c_str(), 01777);
    }
    void TearDown() override {
        for (pid_t p : stray) kill(p, SIGKILL);
        MzIdentity::setSocket(nullptr);
    }

    std::string comm() const { return cluster.dir() + "/comm"; }
    std::string log_of(int pid) const {
        return cluster.dir() + "/log/StarterLog." + std::to_string(pid);
    }
    std::string log(int pid) const { return mztest::read_file(log_of(pid)); }
    bool logged(int pid, const std::string &text, int ms = 5000) const {
        return mztest::wait_for_log_line(log_of(pid), text, ms);
    }
    static int count(const std::string &hay, const std::string &needle) {
        int n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            ++n;
        return n;
    }
    void config(const std::string &extra = "") {
        cluster.write_config("STARTER_DEBUG = D_STARTER D_FULLDEBUG\nPOLLING_FEQUENCY = 1\n" +
                             extra);
    }

    // The exit status of a starter this test started; -1 when it did not
    // end within 5 s.
    static int exit_code(pid_t pid) {
        int status = 0;
        if (!mztest::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000))
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    mztest::Child *start_starter(std::vector<std::string> args) {
        mztest::Child *c = cluster.start(starter_bin, args);
        if (c) stray.push_back(c->pid());
        return c;
    }
    // Starts a starter and waits for its announcement; its pid, or -1.
    int announced(FakeStartd &startd, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-p", "195", "-c", comm()};
        args.insert(args.end(), extra.begin(), extra.end());
        size_t before = startd.received.get_pids().size();
        mztest::Child *c = start_starter(args);
        if (!c) return -1;
        if (!mztest::wait_for([&] { return startd.received.get_pids().size() > before; }, 10000))
            return -1;
        return startd.received.get_pids().back();
    }

    // Runs one request on a new connection to the starter's startd socket;
    // false when it did not finish within timeout_ms.
    bool request(int pid, RawOut *tx, int timeout_ms = 5000) {
        std::string path = comm() + "/." + std::to_string(pid) + "_startd_sun";
        MachineQueue *q = new MachineQueue(path.c_str(), MZ_SOCKET_STREAM);
        q->setConnectTimeout(timeout_ms);
        q->setTimeout(timeout_ms);
        tx->get_ref("test");
        q->enQueue(tx, nullptr);
        bool ok = mztest::wait_for([&] { return tx->done.load() != 0; }, timeout_ms + 2000);
        q->rel_ref("test");
        return ok;
    }

    // JobStepCmd with job; the answer, or INT_MIN when none came.
    int send_job(int pid, Job *job, int timeout_ms = 5000) {
        int answer = INT_MIN;
        RawOut *tx = new RawOut(MZ_CMD_JOB_STEP, [&](MzStream &s) {
            if (!Element::route_encode(s, job) || !s.endofrecord(TRUE)) return 0;
            return read_int_answer(s, answer);
        });
        request(pid, tx, timeout_ms);
        tx->rel_ref("test");
        return answer;
    }

    int ping(int pid) {
        int answer = INT_MIN;
        RawOut *tx = new RawOut(MZ_CMD_PING, [&](MzStream &s) {
            return s.endofrecord(TRUE) && read_int_answer(s, answer);
        });
        request(pid, tx);
        tx->rel_ref("test");
        return answer;
    }

    // QueryJob: the job of the answer (null without one) and the ending.
    Job *query(int pid, int &ending) {
        Job *got = nullptr;
        ending = -1;
        RawOut *tx = new RawOut(MZ_CMD_QUERY_JOBS, [&](MzStream &s) {
            int anything = 0;
            if (!s.route(anything) || !s.endofrecord(TRUE)) return 0;
            s.decode();
            if (!s.skiprecord()) return 0;
            for (int i = 0; i < 2; i++) {
                Element *e = nullptr;
                if (!Element::route_decode(
                        s, e, [](Element *x) -> Element * { return dynamic_cast<Job *>(x); }))
                    return 0;
                if (Job *j = dynamic_cast<Job *>(e)) {
                    got = j;
                    got->get_ref("test");
                    continue;
                }
                int v = -1;
                if (e && e->type() == MZ_IntegerElement) e->to_int(v);
                Element::discard(e);
                ending = v;
                break;
            }
            return 1;
        });
        request(pid, tx);
        tx->rel_ref("test");
        return got;
    }

    // An order with its payload; reply, when given, reads the answer.
    void order(int pid, int code, std::function<int(MzStream &)> body = nullptr,
               std::function<int(MzStream &)> reply = nullptr) {
        RawOut *tx = new RawOut(code, [&](MzStream &s) {
            if (body && !body(s)) return 0;
            if (!s.endofrecord(TRUE)) return 0;
            if (!reply) return 1;
            s.decode();
            return s.skiprecord() ? reply(s) : 0;
        });
        request(pid, tx);
        tx->rel_ref("test");
    }

    mztest::TestCluster cluster;
    std::vector<pid_t> stray;
};

TEST_F(StarterDaemonTest, CommandLinesEndWithTheirExitCodesAndLines) {
    config();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string line;  // in the log, or in the output for 1 and 5
        bool in_output;
    } cases[] = {
        {{"-c", comm()}, 2, "Startd protocol version was not passed. Exiting\n", false},
        {{"-c", comm(), "-p"}, 2, "Startd protocol version was not passed. Exiting\n", false},
        {{"-p", "x195"},
         3,
         "Non-numeric startd protocol version\"x195\" was passed. Exiting\n",
         false},
        {{"-p", "194"},
         4,
         "Startd protocol version \"194\" does not match starter protocol version \"195\". "
         "Exiting\n",
         false},
        {{"-p", "195", "-x"}, 5, "Usage: Miroz_starter [-p int] [-v] [-c <directory>]\n", true},
        {{"-pp", "195"}, 5, "Usage: Miroz_starter [-p int] [-v] [-c <directory>]\n", true},
        {{"-x", "-v"}, 5, "Usage: Miroz_starter [-p int] [-v] [-c <directory>]\n", true},
        {{"-v", "-x"}, 1, "Miroz_starter    " MIROZ_RELEASE "  " MIROZ_BUILD_NAME, true},
        {{"-p", "195", "junk", "-c", cluster.dir() + "/elsewhere"}, 9, "Starter exiting\n", false},
    };
    for (const Case &c : cases) {
        std::string out = cluster.dir() + "/Miroz_starter.out";
        unlink(out.c_str());
        mztest::Child *s = start_starter(c.args);
        ASSERT_NE(nullptr, s);
        ASSERT_TRUE(s->wait_exit(10000)) << c.line;
        ASSERT_TRUE(WIFEXITED(s->wait_status())) << c.line;
        EXPECT_EQ(c.code, WEXITSTATUS(s->wait_status())) << c.line;
        std::string text = c.in_output ? mztest::read_file(out) : log(s->pid());
        EXPECT_NE(std::string::npos, text.find(c.line)) << c.line << "\n" << text;
        if (!c.in_output) {
            EXPECT_NE(std::string::npos,
                      text.find("<Uninitialized Job> ********** STARTER exiting"))
                << text;
        }
    }
    // The mismatched communication directory was mailed to the administrators.
    std::string mail;
    mztest::wait_for(
        [&] {
            mail = mztest::read_file(cluster.dir() + "/mail/" + [&] {
                std::string name;
                if (DIR *d = opendir((cluster.dir() + "/mail").c_str())) {
                    while (struct dirent *e = readdir(d))
                        if (std::string(e->d_name).rfind("mail.", 0) == 0) name = e->d_name;
                    closedir(d);
                }
                return name;
            }());
            return !mail.empty();
        },
        2000);
    EXPECT_NE(std::string::npos, mail.find("Subject: Mirozen Problem")) << mail;
    EXPECT_NE(std::string::npos, mail.find("in use by startd on")) << mail;
}

TEST_F(StarterDaemonTest, WithoutAnyStartdTheAnnouncementGivesUpAndTheStarterExits8) {
    // No startd on its path nor on its port: 4 attempts on each.
    config("MIROZ_STARTD_PORT = " + std::to_string(mztest::free_loopback_port()) + "\n");
    mztest::Child *s = start_starter({"-p", "195", "-c", comm()});
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(s->wait_exit(20000));
    ASSERT_TRUE(WIFEXITED(s->wait_status()));
    EXPECT_EQ(8, WEXITSTATUS(s->wait_status()));
    std::string text = log(s->pid());
    EXPECT_EQ(8, count(text, "AvailableStarterOutboundTransaction outbound transaction failed"))
        << text;
    EXPECT_NE(std::string::npos, text.find("Cannot send starter available to Startd. Exiting\n"));
    // The socket it listened on is gone with it.
    EXPECT_NE(0, access((comm() + "/." + std::to_string(s->pid()) + "_startd_sun").c_str(), F_OK));

    // With -s the step is asked for (88) and not delivered: exit 7.
    mztest::Child *r = start_starter({"-p", "195", "-c", comm(), "-s", "sched.1.0"});
    ASSERT_NE(nullptr, r);
    ASSERT_TRUE(r->wait_exit(20000));
    EXPECT_EQ(7, WEXITSTATUS(r->wait_status()));
    EXPECT_TRUE(logged(r->pid(), "outbound transaction failed, retry_count=4.\n", 0));
    EXPECT_TRUE(logged(r->pid(), "Cannot receive job data from Startd. Exiting\n", 0));
}

TEST_F(StarterDaemonTest, TheStepIsTakenOnceAndTheStartdsOrdersAreServed) {
    config();
    FakeStartd startd(comm(), 0);
    ASSERT_TRUE(startd.ok);
    int pid = announced(startd);
    ASSERT_GT(pid, 0) << mztest::read_file(cluster.dir() + "/Miroz_starter.out");
    EXPECT_TRUE(logged(pid, "Sending starter pid " + std::to_string(pid) + ".\n", 0));
    EXPECT_TRUE(logged(pid, "<Uninitialized Job> ********** STARTER starting up", 0));

    // Before a step: the query answers only the ending, a limit is ignored.
    int ending = 0;
    EXPECT_EQ(nullptr, query(pid, ending));
    EXPECT_EQ(9, ending);
    order(pid, MZ_CMD_JOB_LIMIT, [](MzStream &s) {
        int type = 3;
        MzLimit limit(MzLimit::RES_WALL_CLOCK);
        return s.route(type) && Element::route_encode(s, &limit);
    });
    EXPECT_TRUE(logged(pid, "JobLimit order ignored: no job step is assigned.\n"));

    // A parallel step, twice: two answers, one job manager.
    Job *a = make_job(1, 1);
    EXPECT_EQ(1, send_job(pid, a));
    EXPECT_TRUE(logged(pid, "Launching PARALLEL job manager\n"));
    EXPECT_EQ(1, send_job(pid, a));
    EXPECT_TRUE(logged(pid, "sched.1.0 Received JOB STEP command.\n"));
    // The step is set up and waits, ready, for the order to start its
    // master.
    ASSERT_TRUE(mztest::wait_for([&] { return startd.received.states().size() >= 1; }, 10000))
        << log(pid);
    EXPECT_EQ(Status::READY, startd.received.states()[0]);
    // Another step: refused without an answer, the running one untouched.
    Job *b = make_job(2, 0);
    EXPECT_EQ(INT_MIN, send_job(pid, b, 1500));
    EXPECT_TRUE(logged(pid,
                       "sched.1.0 Received job step sched.example.com.2 from Startd while "
                       "processing another job step sched.example.com.1.\n"));
    EXPECT_EQ(1, count(log(pid), "Launching PARALLEL job manager\n"));

    EXPECT_EQ(1, ping(pid));
    EXPECT_EQ(1, ping(pid));

    // A limit order replaces the limits; a kind that is no limit notice
    // (the step has no process: a notice would end it) changes nothing else.
    order(pid, MZ_CMD_JOB_LIMIT, [](MzStream &s) {
        int type = 9;
        MzLimit limit(MzLimit::RES_WALL_CLOCK);
        limit._hard = 100;
        limit._soft = 50;
        return s.route(type) && Element::route_encode(s, &limit);
    });
    Job *got = query(pid, ending);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(9, ending);
    EXPECT_EQ(a->id(), got->id());
    UiLink<Step> *cur = nullptr;
    Step *st = got->getFirstStep(cur);
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(100, st->stepVars().wall_clock_limit._hard);
    EXPECT_EQ(50, st->stepVars().wall_clock_limit._soft);
    got->rel_ref("test");

    // Preempt and resume: each reported to the startd as JobStatus.
    order(pid, MZ_CMD_PREEMPT_JOB);
    ASSERT_TRUE(mztest::wait_for([&] { return startd.received.states().size() >= 2; }, 5000))
        << log(pid);
    order(pid, MZ_CMD_JOB_RESUME);
    ASSERT_TRUE(mztest::wait_for([&] { return startd.received.states().size() >= 3; }, 5000));
    EXPECT_EQ((std::vector<int>{Status::READY, Status::PREEMPTED, Status::READY}),
              startd.received.states());
    EXPECT_EQ("sched.example.com.1.0", startd.received.get_reports()[0].step);

    // A spool move names the job's new schedd; the status file keeps it.
    int moved = -1;
    order(
        pid, MZ_CMD_MOVE_SPOOL_JOBS,
        [](MzStream &s) {
            string host("newsched.example.com");
            return s.route(host);
        },
        [&](MzStream &s) { return s.route(moved); });
    EXPECT_EQ(1, moved);
    EXPECT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/execute/sched.example.com.1.0.status",
                                          "107 s 20:newsched.example.com\n", 5000))
        << log(pid);

    // The other codes reach their handlers.
    int int_answer = -1;
    auto read_int = [&](MzStream &s) { return s.route(int_answer); };
    std::string sent_job;
    int sent_pid = 0;
    auto read_job = [&](MzStream &s) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e,
                                   [](Element *x) -> Element * { return dynamic_cast<Job *>(x); }))
            return 0;
        if (Job *j = dynamic_cast<Job *>(e)) sent_job = j->id().data();
        Element::discard(e);
        return s.route(sent_pid);
    };
    std::string zb_step;
    auto read_zorbane = [&](MzStream &s) {
        string partition, id;
        if (!s.route(partition) || !s.route(id)) return 0;
        zb_step = id.data();
        s.encode();
        int one = 1;
        return int(s.route(one) && s.endofrecord(TRUE));
    };
    struct Code {
        int code;
        std::function<int(MzStream &)> payload;
        const char *line;
        std::function<int(MzStream &)> reply = nullptr;
    } codes[] = {
        {MZ_CMD_INITIATE_EXECUTABLE, nullptr, "Received INITIATE EXECUTABLE command.\n"},
        {MZ_CMD_SEND_JOB_STEP, nullptr, "Received SEND JOB command.\n", read_job},
        {MZ_CMD_SEND_MASTER_PORT,
         [](MzStream &s) {
             int port = 4711;
             string host("master.example.com");
             return s.route(port) && s.route(host);
         },
         "Received MPICH SEND PORT command.\n"},
        {MZ_CMD_SEND_TASK_STATUS,
         [](MzStream &s) {
             int id = 1, status = 256, limit = 0;
             return s.route(id) && s.route(status) && s.route(limit);
         },
         "Received MPICH SEND TASK STATUS command.\n"},
        {MZ_CMD_STARTER_FAILURE,
         [](MzStream &s) {
             int child = 4242;
             string message("cannot exec");
             return s.route(child) && s.route(message);
         },
         "Received startup failure message from child starter, pid=4242.\n", read_int},
        {MZ_CMD_ZB_JOB_INFO, nullptr, "Receiving request for Zorbane job info.\n", read_zorbane},
        {MZ_CMD_CKPT_UPDATE,
         [](MzStream &s) {
             CkptUpdateData d;
             d.event = CkptUpdateData::CKPT_START;
             d.start_time = 1234;
             d.reply_flag = 0;  // answered, not forwarded
             return Element::route_encode(s, &d);
         },
         nullptr, read_int},
        // Not answered; the step is not running yet: the refusal goes to
        // the startd (below).
        {MZ_CMD_CKPT_ORDER,
         [](MzStream &s) {
             CkptParms p;
             return p.route(s);
         },
         nullptr},
    };
    for (const Code &c : codes) {
        int_answer = -2;
        order(pid, c.code, c.payload, c.reply);
        if (c.line) {
            EXPECT_TRUE(logged(pid, c.line)) << c.code << "\n" << log(pid);
        }
    }
    // The job now names the schedd the spool moved to.
    EXPECT_EQ("newsched.example.com.1", sent_job);
    EXPECT_EQ(pid, sent_pid);
    EXPECT_EQ("newsched.example.com.1.0", zb_step);
    EXPECT_FALSE(logged(pid, "could not send", 0)) << log(pid);
    EXPECT_FALSE(logged(pid, "Could not", 0)) << log(pid);
    // The checkpoint order of a step that is not running is refused to the
    // startd: a failed start (event 4).
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> events = startd.received.ckpt_events();
            return std::find(events.begin(), events.end(),
                             int(CkptUpdateData::CKPT_START_FAILED)) != events.end();
        },
        5000));
    // The checkpoint start went into the status file.
    EXPECT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/execute/sched.example.com.1.0.status",
                                          "20 i 1234\n", 5000));

    // Signals with a job become orders: suspend and resume keep the step,
    // remove ends it (it has no process: at once).
    kill(pid, SIGUSR1);
    EXPECT_TRUE(logged(pid, "Suspending step with no active processes, state is READY.\n"));
    kill(pid, SIGCONT);
    EXPECT_TRUE(logged(pid, "Resuming step with no active processes, state is SUSPENDED.\n"));
    EXPECT_EQ(0, kill(pid, 0));  // still running
    kill(pid, SIGINT);
    EXPECT_TRUE(logged(pid, "Received remove order, step will be terminated.\n"));
    EXPECT_EQ(0, exit_code(pid));
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(StarterDaemonTest, WithAStepIdTheStarterAsksForItsStepAndRunsIt) {
    config();
    FakeStartd startd(comm(), 0);
    ASSERT_TRUE(startd.ok);
    Job *a = make_job(4, 1, StepVars::FLAG_MPICH);
    startd.received.set_job_to_send(a);
    mztest::Child *c = start_starter({"-p", "195", "-c", comm(), "-s", "sched.example.com.4.0"});
    ASSERT_NE(nullptr, c);
    EXPECT_TRUE(logged(c->pid(), "Launching MPICH job manager\n")) << log(c->pid());
    EXPECT_EQ(std::vector<std::string>{"sched.example.com.4.0"}, startd.received.get_asked());
    EXPECT_TRUE(startd.received.get_reports().empty());
    EXPECT_TRUE(startd.received.get_pids().empty());  // no announcement with -s
    EXPECT_EQ(1, ping(c->pid()));

    // Refused by the startd: exit 7. With -r every step goes to recovery.
    startd.received.set_job_to_send(nullptr);
    mztest::Child *r = start_starter({"-p", "195", "-c", comm(), "-s", "sched.example.com.4.0"});
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(7, exit_code(r->pid()));
    EXPECT_TRUE(logged(r->pid(), "Request for job step from Startd failed.\n", 0));
    startd.received.set_job_to_send(a);
    mztest::Child *rec =
        start_starter({"-p", "195", "-c", comm(), "-r", "-s", "sched.example.com.4.0"});
    ASSERT_NE(nullptr, rec);
    EXPECT_TRUE(logged(rec->pid(), "Launching MPICH job manager during recovery.\n"));
    EXPECT_TRUE(logged(rec->pid(), "Starter is running in recovery mode.\n"));
    startd.received.set_job_to_send(nullptr);
    a->rel_ref("test");
}

TEST_F(StarterDaemonTest, StepsThatCannotRunEndTheStarter) {
    config();
    FakeStartd startd(comm(), 0);
    ASSERT_TRUE(startd.ok);
    // No node: exit 7.
    int pid = announced(startd);
    ASSERT_GT(pid, 0);
    Job *bare = make_job(5, 0, 0, false);
    send_job(pid, bare, 2000);
    EXPECT_TRUE(logged(pid, "Incomplete job data received from Startd. Exiting\n"));
    EXPECT_EQ(7, exit_code(pid));
    bare->rel_ref("test");
    // A PVM3 step: rejected to the startd, then exit 7.
    pid = announced(startd);
    ASSERT_GT(pid, 0);
    Job *pvm = make_job(6, 2);
    send_job(pid, pvm, 2000);
    EXPECT_TRUE(logged(pid, "Job type 2 of the step is not supported on this machine. Exiting\n"));
    ASSERT_TRUE(mztest::wait_for([&] { return !startd.received.states().empty(); }, 5000));
    EXPECT_EQ(Status::REJECTED, startd.received.states().back());
    EXPECT_NE(std::string::npos, startd.received.get_reports().back().messages.find(
                                     "Job type 2 of the step is not supported"));
    EXPECT_EQ(7, exit_code(pid));
    pvm->rel_ref("test");
}

TEST_F(StarterDaemonTest, ASendGivenUpOnTheUnixPathGoesOutOnTheStartdPort) {
    int port = mztest::free_loopback_port();
    config("MIROZ_STARTD_PORT = " + std::to_string(port) + "\n");
    FakeStartd startd(comm(), port);
    ASSERT_TRUE(startd.ok);
    int pid = announced(startd);
    ASSERT_GT(pid, 0);
    // A parallel step: once set up it waits for the order to start its
    // master.
    Job *a = make_job(1, 1);
    EXPECT_EQ(1, send_job(pid, a));
    ASSERT_TRUE(mztest::wait_for([&] { return startd.received.states().size() >= 1; }, 10000))
        << log(pid);

    // The Unix-domain socket goes away: the status report fails four times
    // there, then reaches the startd on its port.
    startd.stopUnix();
    order(pid, MZ_CMD_PREEMPT_JOB);
    ASSERT_TRUE(mztest::wait_for([&] { return startd.received.states().size() >= 2; }, 15000))
        << log(pid);
    std::string text = log(pid);
    EXPECT_EQ(4, count(text, "Status outbound transaction failed, retry_count=")) << text;
    EXPECT_EQ(1, count(text, "Failed to transmit status outbound transaction to path")) << text;
    EXPECT_EQ(Status::PREEMPTED, startd.received.states()[1]);
    // Later reports go to the port at once.
    order(pid, MZ_CMD_JOB_RESUME);
    ASSERT_TRUE(mztest::wait_for([&] { return startd.received.states().size() >= 3; }, 5000));
    EXPECT_EQ(4, count(log(pid), "Status outbound transaction failed"));
    a->rel_ref("test");
}

TEST_F(StarterDaemonTest, WithoutAJobSigintSigquitAndSigtermEndTheStarterWithZero) {
    config();
    FakeStartd startd(comm(), 0);
    ASSERT_TRUE(startd.ok);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
        int pid = announced(startd);
        ASSERT_GT(pid, 0);
        if (sig == SIGINT) {
            // A reconfiguration while no step is assigned.
            kill(pid, SIGHUP);
            EXPECT_TRUE(logged(pid, "<Uninitialized Job> ********** STARTER reconfig"));
        }
        kill(pid, sig);
        EXPECT_EQ(0, exit_code(pid)) << sig;
        if (sig == SIGTERM) {
            EXPECT_NE(0, access(log_of(pid).c_str(), F_OK));  // the log is removed
        } else {
            EXPECT_TRUE(logged(pid, "before Job Manager is created.Exiting\n", 0)) << sig;
        }
    }
}

TEST_F(StarterDaemonTest, AnOrphanedStarterWithoutAJobExitsAndOneWithAJobKeepsRunning) {
    config();
    FakeStartd startd(comm(), 0);
    ASSERT_TRUE(startd.ok);
    for (bool with_job : {false, true}) {
        size_t before = startd.received.get_pids().size();
        // The starter's parent ends a second after it started it.
        mztest::Child *sh =
            cluster.start("/bin/sh", {"-c", starter_bin + " -p 195 -c " + comm() + " & sleep 1"});
        ASSERT_NE(nullptr, sh);
        ASSERT_TRUE(
            mztest::wait_for([&] { return startd.received.get_pids().size() > before; }, 5000));
        int pid = startd.received.get_pids().back();
        stray.push_back(pid);
        // A parallel step: its set-up does not run yet, so the starter waits.
        Job *a = make_job(10 + int(with_job), 1);
        if (with_job) {
            EXPECT_EQ(1, send_job(pid, a));
        }
        a->rel_ref("test");
        ASSERT_TRUE(sh->wait_exit(5000));
        if (!with_job) {
            EXPECT_TRUE(mztest::wait_for([&] { return kill(pid, 0) != 0; }, 5000));
            EXPECT_NE(0, access(log_of(pid).c_str(), F_OK));  // the log went with it
        } else {
            sleep(2);  // two orphan checks
            EXPECT_EQ(0, kill(pid, 0));
            EXPECT_EQ(1, ping(pid));
        }
    }
}

// Connects to path as uid; the connect's errno (0 when it was accepted).
int connect_as(const std::string &path, uid_t uid) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        int err = 0;
        if (setgid(uid) != 0 || setuid(uid) != 0) err = EPERM;
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (!err && connect(fd, (struct sockaddr *)&a, sizeof a) != 0) err = errno;
        if (!err) {
            char c;
            struct timeval tv = {3, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (read(fd, &c, 1) == 0) err = ECONNRESET;  // closed by the starter
        }
        ssize_t n = write(p[1], &err, sizeof err);
        (void)n;
        _exit(0);
    }
    close(p[1]);
    int err = -1;
    ssize_t n = read(p[0], &err, sizeof err);
    (void)n;
    close(p[0]);
    waitpid(child, nullptr, 0);
    return err;
}

TEST_F(StarterDaemonTest, OnlyRootAndTheDaemonsUserReachTheStartdSocket) {
    config();
    FakeStartd startd(comm(), 0);
    ASSERT_TRUE(startd.ok);
    int pid = announced(startd);
    ASSERT_GT(pid, 0);
    std::string path = comm() + "/." + std::to_string(pid) + "_startd_sun";
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The socket's mode keeps another user out ...
    EXPECT_EQ(EACCES, connect_as(path, 65534));
    // ... and so does the starter when the mode would let it in.
    chmod(path.c_str(), 0666);
    EXPECT_EQ(ECONNRESET, connect_as(path, 65534));
    EXPECT_TRUE(logged(pid, "Connection from uid 65534 pid "));
    EXPECT_TRUE(logged(pid, "refused: the user may not use it.\n"));
    EXPECT_EQ(1, ping(pid));
}

}  // namespace
