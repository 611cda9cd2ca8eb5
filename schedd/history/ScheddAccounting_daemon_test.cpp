// The accounting transactions of a running Miroz_schedd on loopback:
// GetHistory for an administrator and for anyone else, accounting switched
// off and on (113, 145), and usage reports of the step's startd (60, 160),
// bad requests among them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/DispatchUsage.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/NetFile.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/spool/JobHistoryReader.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/AttributedList.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

// One request written by fn on the connection; fn reads the answer.
class Request : public OutboundTransAction {
  public:
    // The callback is moved into the transaction, since ask() hands its own copy over and has no
    // more use for it.
    Request(int code, std::function<void(MzStream &)> fn)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _fn(std::move(fn)) {}
    int reInit(int) override { return 0; }
    // The callback gets the raw stream, so it chooses the direction with encode and decode and
    // ends its own records. Nothing is written or read around it here.
    void do_command() override { _fn(*_stream); }

  private:
    // The callbacks capture locals of their callers by reference, so the request has to finish
    // before ask() returns.
    std::function<void(MzStream &)> _fn;
};

// The startd's side of the verification of a recovered step: answered 0.
int take_verify(MzStream &s, Machine *, void *) {
    // Reads the step id and a 64-bit time, then turns the stream round to send one int. If either
    // field does not decode it returns 0 and sends nothing. The same function serves code 17 in
    // listen_as_startd, so that request is read as the same two fields.
    s.decode();
    string id;
    int64_t when = 0;
    if (!s.route(id) || !s.route(when)) return 0;
    s.encode();
    int ack = 0;
    return s.route(ack) && s.endofrecord(1);
}

// A fixture for one daemon per test. The order of calls matters: listen_as_startd() picks the port
// that startd_port_setting() puts in the configuration, and spool() has to fill the spool before
// start() launches the daemon that recovers it.
class AccountingDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        history = cluster.dir() + "/history";
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "ScheddLog:\n" << mztest::read_file(log()) << std::endl;
        // The listener was built on startd_table and startd_info, which are members of the
        // fixture, so it is stopped and deleted here while both still exist.
        if (startd) {
            startd->stop();
            delete startd;
        }
        // The current configuration is the fixture's own member and is set through a static call.
        // It is cleared so that no pointer to it outlives this test.
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
    }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    void start(const std::string &extra) {
        // Accounting is on from the start in every test, and extra is appended last, so each test
        // adds just its administrators and, where needed, the startd's port.
        cluster.write_config("SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nACCT = A_ON\nHISTORY = " +
                             history + "\n" + extra);
        // The test process loads the file the daemon gets, so the library code running on this
        // side works with the same settings.
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        ASSERT_NE(nullptr, cluster.start(schedd_program, {"-f"}));
        // The daemon is another process, so the tests go on only after its log shows that it has
        // come this far in its startup.
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000))
            << mztest::read_file(log());
    }
    // Runs one request as the cluster's daemons connect (the credential
    // first); fn writes it and reads the answer.
    void ask(int code, std::function<void(MzStream &)> fn, int timeout_ms = 5000) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(cluster.port("SCHEDD_PORT"));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // If the connection fails, fn never runs, and the caller's result keeps its starting
        // value, for example 1000 in answer_to().
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ADD_FAILURE() << "cannot connect";
            if (fd >= 0) close(fd);
            return;
        }
        FileDesc *desc = new FileDesc(fd);
        // The timeout bounds the wait for an answer. Tests that expect silence pass 1500 ms, so
        // that they do not sit out the full 5000.
        desc->setTimeout(timeout_ms);
        MzStream stream(desc, 1);
        // The credential goes out as a record of its own ahead of the request. The daemon judges
        // the administrator by this identity.
        EXPECT_TRUE(sendIdentity(stream) && stream.endofrecord(TRUE));
        Request *tx = new Request(code, std::move(fn));
        // The reference is taken before the command runs and given back after it, which keeps the
        // request alive throughout. Nothing here deletes it directly.
        tx->get_ref("test");
        tx->executeCommand(&stream);
        tx->rel_ref("test");
    }
    struct Fetched {
        // None of the replies 1, -1, -2 and -3 equals 1000, so this value left in place means that
        // no status arrived.
        int status = 1000;
        std::string bytes;
    };
    Fetched get_history(int kind, int ack) {
        Fetched f;
        std::string into = cluster.dir() + "/fetched";
        ask(49, [&](MzStream &s) {
            s.encode();
            if (!(s.route(kind) && s.endofrecord(1))) return;
            s.decode();
            int status = 0;
            if (!(s.skiprecord() && s.route(status))) return;
            f.status = status;
            // File data follows on the stream for status 1 alone. With any other status the
            // exchange is over and no acknowledgement is sent.
            if (status != 1) return;
            // O_TRUNC matters because a test may fetch several times into the same path, and bytes
            // of an earlier fetch must not show up in a later one.
            FileDesc *fd = FileDesc::open(into.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            NetFile nf(into.c_str(), fd, &s);
            if (nf.receive() >= 0) f.bytes = mztest::read_file(into);
            delete fd;
            // The acknowledgement goes out after the transfer, whatever receive() returned. Its
            // value is the test's choice: 0 asks the schedd to keep the file, 1 to empty it.
            s.encode();
            s.route(ack);
            s.endofrecord(1);
        });
        return f;
    }
    // A request whose record write routes (the end of the record follows),
    // answered by one int: the answer, 1000 when none came.
    int answer_to(int code, std::function<bool(MzStream &)> write, int timeout_ms = 5000) {
        int answer = 1000;
        ask(
            code,
            [&](MzStream &s) {
                s.encode();
                // A write function that returns false leaves the record unfinished and the answer
                // unread, so the caller sees 1000, just as when the daemon stays silent.
                if (!write(s) || !s.endofrecord(1)) return;
                s.decode();
                int v = 0;
                if (s.skiprecord() && s.route(v)) answer = v;
            },
            timeout_ms);
        return answer;
    }
    // The control codes: one routed element (null: none at all); the answer.
    int control(int code, Element *e) {
        int answer = answer_to(
            code, [&](MzStream &s) { return !e || Element::route_encode(s, e); }, e ? 5000 : 1500);
        // The element belongs to this function once passed in, so callers can allocate it in the
        // argument list. It is discarded only after the request that routes it has ended.
        if (e) Element::discard(e);
        return answer;
    }
    // A listener in the startd's place that answers the verification of a
    // recovered step, and with remove_files the removal of a step's files,
    // with 0.
    void listen_as_startd(bool remove_files) {
        startd_table.registerCommand(55, "VerifyStep", &take_verify);
        if (remove_files) startd_table.registerCommand(17, "RmStartdFiles", &take_verify);
        startd = new Listener(&startd_table);
        // The port is chosen here, so startd_port_setting() gives a usable value only after this
        // call.
        startd_info.port = mztest::free_loopback_port();
        ASSERT_EQ(0, startd->startStream(&startd_info, 0));
    }
    std::string startd_port_setting() const {
        return "MIROZ_STARTD_PORT = " + std::to_string(startd_info.port) + "\n";
    }
    // A job of schedd sched1 owned by root as a schedd stopped with it left
    // it in the spool: its steps, numbered from 0, each with its state,
    // completion code and dispatch time on machines in machine_status.
    struct SpooledStep {
        int state;
        int completion_code;
        int64_t dispatched;
        std::vector<const char *> machines;
        int machine_status;
    };
    struct SpooledJob {
        int number;
        const char *name;
        std::vector<SpooledStep> steps;
    };
    void spool(const std::vector<SpooledJob> &jobs) {
        // The result is ignored because the directory may already exist. A directory that is
        // really missing shows up when the queue is stored.
        mkdir((cluster.dir() + "/spool").c_str(), 0755);
        // The queue object is local, so it is gone when spool() returns and the test no longer has
        // it open when start() launches the daemon.
        JobQueue q((cluster.dir() + "/spool/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                   nullptr);
        for (const SpooledJob &job : jobs) {
            QdJob *j = new QdJob();
            j->get_ref("test");
            j->schedd_host = "sched1";
            j->number = job.number;
            j->queue_key = job.number;
            if (job.name) j->name = job.name;
            j->credential()->user_name = "root";
            int n = 0;
            for (const SpooledStep &step : job.steps) {
                QdStep *st = new QdStep();
                // Steps are numbered in the order of the list, from 0, so the only step of job 4
                // has the id sched1.4.0.
                st->number = n++;
                st->state_code = step.state;
                st->completion_code = step.completion_code;
                st->dispatch_time = step.dispatched;
                for (const char *name : step.machines) {
                    ScheddMachine *m = new ScheddMachine(name);
                    m->get_ref("test");
                    st->addMachine(*m, step.machine_status);
                    m->rel_ref("test");
                }
                j->addStep(st);
            }
            // The job is stored after all its steps and their machines are attached, because the
            // store is what puts them in the spool.
            EXPECT_EQ(0, q.store(*j, 1));
            j->rel_ref("test");
            // Each job also gets its file in the spool, with the number padded to six digits: job
            // 3 becomes job000003.jcf.
            mztest::TestCluster::write_file(
                cluster.dir() + "/spool/" +
                    std::string(string::format("job%06d.jcf", job.number).data()),
                "jcf");
        }
    }
    // Polls the log for the text, because the daemon writes it from its own process and the line
    // may come after the answer.
    bool logged(const std::string &text, int timeout_ms = 5000) {
        return cluster.wait_for_log(log(), text, timeout_ms);
    }

    mztest::TestCluster cluster;
    MzConfig config;
    std::string history;
    CommandTable startd_table;
    InetListenInfo startd_info;
    // Stays null in tests that do not call listen_as_startd(), and TearDown() then skips it.
    Listener *startd = nullptr;
};

TEST_F(AccountingDaemonTest, AnAdministratorFetchesTheFileWhichIsEmptiedOnlyWhenAcknowledged) {
    mztest::TestCluster::write_file(history, "recorded steps\n");
    start("MIROZ_ADMIN = root\n");
    Fetched kept = get_history(0, 0);
    EXPECT_EQ(1, kept.status);
    EXPECT_EQ("recorded steps\n", kept.bytes);
    // This line shows that the schedd has read the acknowledgement. Without waiting for it,
    // finding the file unchanged below would prove nothing.
    EXPECT_TRUE(logged("GET_HISTORY: trunc = 0 ack = 0 RemoteVersion = 194"));
    EXPECT_EQ("recorded steps\n", mztest::read_file(history));

    Fetched emptied = get_history(0, 1);
    EXPECT_EQ(1, emptied.status);
    EXPECT_EQ("recorded steps\n", emptied.bytes);
    // get_history() returns once the acknowledgement is sent, and the file is emptied after that,
    // so the check has to poll.
    EXPECT_TRUE(mztest::wait_for([&] { return mztest::read_file(history).empty(); }, 5000));

    // The fetch before this one emptied the file, so the answer is now -1 and no transfer takes
    // place.
    EXPECT_EQ(-1, get_history(0, 1).status) << "an empty file";
    EXPECT_EQ(-2, get_history(1, 1).status) << "reservation accounting is off";
}

TEST_F(AccountingDaemonTest, AnyoneElseIsRefusedAndTheFileStays) {
    mztest::TestCluster::write_file(history, "recorded steps\n");
    // Only the administrator list differs from the test above. The file exists and has content, so
    // neither -1 nor -2 could hide the refusal.
    start("MIROZ_ADMIN = mzadmin\n");
    Fetched f = get_history(0, 1);
    EXPECT_EQ(-3, f.status);
    EXPECT_EQ("", f.bytes);
    EXPECT_TRUE(logged("GET_HISTORY:  User is not authorized. \n"));
    EXPECT_EQ("recorded steps\n", mztest::read_file(history));
    // A request that breaks off before its kind changes nothing either.
    ask(
        49, [](MzStream &s) { s.endofrecord(1); }, 1500);
    EXPECT_EQ("recorded steps\n", mztest::read_file(history));
}

TEST_F(AccountingDaemonTest, AccountingIsSwitchedOffAndOnAgain) {
    start("MIROZ_ADMIN = root\n");
    EXPECT_EQ(1, control(113, Element::allocate_int(0)));
    EXPECT_TRUE(logged("Request received to disable accounting\n"));
    EXPECT_EQ(1, control(113, Element::allocate_int(1)));
    EXPECT_TRUE(logged("Request received to resume accounting\n"));
    EXPECT_EQ(1, control(145, Element::allocate_int(1)));
    EXPECT_TRUE(logged("Request received to resume reservation accounting\n"));
    // A value of another kind changes nothing and is answered all the same;
    // a request without a value is not answered.
    std::string before = mztest::read_file(log());
    // The log read just before marks where the earlier requests end. Their lines contain the text
    // searched for below, so only what is added after this point may be looked at.
    EXPECT_EQ(1, control(145, Element::allocate_string("off")));
    EXPECT_EQ(1000, control(113, nullptr));
    // This has to come before the log is read again: the line belongs to the last request, so by
    // then the traces of both bad requests are in the log.
    EXPECT_TRUE(logged("Error routing control value for ControlAccountingCommand"));
    std::string added = mztest::read_file(log()).substr(before.size());
    EXPECT_EQ(std::string::npos, added.find("Request received to")) << added;
}

TEST_F(AccountingDaemonTest, TheStepsStartdReportsUsageAndBadReportsChangeNothing) {
    listen_as_startd(false);
    // A step running on this machine, as a schedd stopped while it ran
    // left it in the spool; and a step that runs elsewhere only.
    spool({{1,
            nullptr,
            {{Step::RUNNING, 0, 1700000000, {"127.0.0.1", "node2.invalid"}, Status::RUNNING}}},
           {2, nullptr, {{Step::RUNNING, 0, 1700000000, {"node3.invalid"}, Status::RUNNING}}}});
    start("MIROZ_ADMIN = root\n" + startd_port_setting());
    // Waiting for the verification makes sure the step has been recovered from the spool before
    // usage for it is sent. Otherwise the first report could meet a daemon that does not know it
    // yet.
    ASSERT_TRUE(logged("verifyJobStatus: Verifying status of step sched1.1.0 with startd."));

    auto acct_update = [&](const char *step, bool withStatus) {
        return answer_to(
            60,
            [&](MzStream &s) {
                string id(step);
                if (!s.route(id)) return false;
                // The bad form sends the id and then a bare int where a routed Status is expected.
                // No answer should come, hence the shorter timeout.
                if (!withStatus) {
                    int junk = 12345;
                    s.route(junk);
                    return true;
                }
                Status *st = new Status();
                st->get_ref("test");
                DispatchUsage *du = new DispatchUsage();
                // 42 seconds of user time makes the report a real one. The checks below go by the
                // answers and the log, not by this figure.
                du->step_rusage.ru_utime.tv_sec = 42;
                st->dispatchUsage(du);
                int ok = Element::route_encode(s, st);
                st->rel_ref("test");
                return ok != 0;
            },
            withStatus ? 5000 : 1500);
    };
    EXPECT_EQ(1, acct_update("sched1.1.0", true));
    EXPECT_TRUE(logged("ACCT_UPDATE: Step sched1.1.0 received usage from Startd for 127.0.0.1.\n"));
    // Job 9 was never spooled, so the step is unknown and the answer is 0.
    EXPECT_EQ(0, acct_update("sched1.9.0", true));
    EXPECT_TRUE(logged("ACCT_UPDATE: Cannot find step sched1.9.0 in the tree.\n"));
    EXPECT_EQ(1000, acct_update("sched1.1.0", false)) << "a payload that does not decode";
    // A report for a step this machine does not run stores nothing.
    EXPECT_EQ(1, acct_update("sched1.2.0", true));
    EXPECT_TRUE(logged("ACCT_UPDATE: Step sched1.2.0 cannot find status object for "));
    // The line awaited just above belongs to the same report, so the report has been judged by the
    // time the absence of the other line is checked.
    EXPECT_EQ(std::string::npos,
              mztest::read_file(log()).find("ACCT_UPDATE: Step sched1.2.0 received usage"));

    // Through the fan-out tree: the step's other machine is stored too; a
    // machine that is not the step's is dropped.
    int answer = answer_to(160, [](MzStream &s) {
        string id("sched1.1.0");
        AttributedList<MzMachine, Status> list;
        // One machine of the step and one that is not. Each entry gets its own status with an
        // empty usage, filled through the attribute of the link that add() returns.
        for (const char *name : {"node2.invalid", "node9.invalid"}) {
            MzMachine *m = new MzMachine(string(name));
            m->get_ref("test");
            list.add(*m)->_attribute->dispatchUsage(new DispatchUsage());
            m->rel_ref("test");
        }
        return s.route(id) && Element::route_encode(s, &list);
    });
    // The list is answered with 1 although one of its two entries is dropped.
    EXPECT_EQ(1, answer);
    EXPECT_TRUE(
        logged("H_ACCT_UPDATE: Step sched1.1.0 received usage from Startd for node2.invalid.\n"));
    EXPECT_TRUE(
        logged("H_ACCT_UPDATE: sched1.1.0 Cannot find status object for machine node9.invalid.\n"));
}

TEST_F(AccountingDaemonTest, AnEndedJobsStepsAreInTheHistoryFile) {
    // The completed job also leads to the removal of the step's files, so the listener has to
    // answer code 17 as well as the verification.
    listen_as_startd(true);
    // A job whose three steps completed while the schedd was down.
    std::vector<SpooledStep> steps;
    for (int n = 0; n < 3; n++)
        steps.push_back({Step::COMPLETED, n << 8, 0, {"127.0.0.1"}, Status::COMPLETED});
    spool({{3, "nightly", steps}});
    start("MIROZ_ADMIN = root\n" + startd_port_setting());
    ASSERT_TRUE(logged("stepsHaveTerminated: Every step of job sched1.3 has ended.", 10000));
    std::vector<std::string> ids;
    auto read = [&] {
        // The lambda runs again until it succeeds, so the ids of a failed attempt are dropped
        // first.
        ids.clear();
        JobHistoryReader r(history.c_str());
        // The file may not be there yet while the daemon is still ending the job. That counts as
        // not ready, and the poll goes on.
        if (r.open() != 0) return false;
        int status;
        while (Job *job = r.next(status)) {
            UiLink<Step> *cur = nullptr;
            // Only records holding a single step are counted, so three ids mean that each step has
            // a record of its own, not one record for the whole job.
            if (job->stepCount() == 1) ids.push_back(job->getFirstStep(cur)->id().data());
            job->rel_ref("JobHistoryReader");
        }
        // The status is the one set by the last next(), the call that ended the loop. It has to be
        // 0 as well, so a read that stopped on an error is tried again.
        return status == 0 && ids.size() == 3;
    };
    EXPECT_TRUE(mztest::wait_for(read, 10000)) << ids.size();
    EXPECT_EQ((std::vector<std::string>{"sched1.3.0", "sched1.3.1", "sched1.3.2"}), ids);
    // An administrator fetches the same records.
    Fetched f = get_history(0, 0);
    EXPECT_EQ(1, f.status);
    EXPECT_EQ(mztest::read_file(history), f.bytes);
}

// The startd sends a step's usage just ahead of its final status: the
// usage is in the step's history record, written when the final status
// ends the job.
TEST_F(AccountingDaemonTest, UsageAheadOfTheFinalStatusIsInTheHistoryRecord) {
    listen_as_startd(true);
    const int dispatched = 1700000000;
    spool({{4, nullptr, {{Step::RUNNING, 0, dispatched, {"127.0.0.1"}, Status::RUNNING}}}});
    start("MIROZ_ADMIN = root\n" + startd_port_setting());
    ASSERT_TRUE(logged("verifyJobStatus: Verifying status of step sched1.4.0 with startd."));

    // The final status as the starter made it, with its usage.
    auto final_status = [] {
        // Builds a new object on each call, with one reference that the caller releases. Both
        // requests below therefore carry the same usage in separate objects.
        Status *st = new Status();
        st->get_ref("test");
        st->state(Status::COMPLETED);
        DispatchUsage *du = new DispatchUsage();
        du->step_rusage.ru_utime.tv_sec = 3;
        du->step_rusage.ru_stime.tv_usec = 250000;
        du->starter_rusage.ru_utime.tv_usec = 1000;
        st->dispatchUsage(du);
        return st;
    };
    // The usage report is sent first, and its answer is read before the final status goes out, so
    // the two cannot overtake each other.
    int usage_answer = answer_to(60, [&](MzStream &s) {
        string id("sched1.4.0");
        Status *st = final_status();
        int ok = s.route(id) && Element::route_encode(s, st);
        st->rel_ref("test");
        return ok != 0;
    });
    EXPECT_EQ(1, usage_answer);
    int status_answer = answer_to(63, [&](MzStream &s) {
        s.setRouteFlag(0x4200003f);
        string id("sched1.4.0");
        // The final status names the same dispatch time that was spooled for the step.
        int when = dispatched;
        Status *st = final_status();
        int ok = s.route(id) && s.route(when) && Element::route_encode(s, st);
        st->rel_ref("test");
        return ok != 0;
    });
    EXPECT_EQ(1, status_answer);

    // Neither value can come from the usage that is sent, so a record that was never read cannot
    // pass for a match.
    int64_t user_s = -1, system_us = -1;
    auto read = [&] {
        JobHistoryReader r(history.c_str());
        if (r.open() != 0) return false;
        int status;
        bool found = false;
        while (Job *job = r.next(status)) {
            UiLink<Step> *cur = nullptr;
            Step *st = job->getFirstStep(cur);
            if (st && st->id() == "sched1.4.0" && st->hasUsageTotal()) {
                user_s = st->usage_total().step_rusage.ru_utime.tv_sec;
                system_us = st->usage_total().step_rusage.ru_stime.tv_usec;
                found = true;
            }
            job->rel_ref("JobHistoryReader");
        }
        return found;
    };
    // Has to hold before the values are compared, because the lambda sets them only when it finds
    // the step with a usage total.
    ASSERT_TRUE(mztest::wait_for(read, 10000)) << mztest::read_file(log());
    // The usage of 3 s and 250000 us arrives twice, with code 60 and with the final status. The
    // record must show it once, not 6 s and 500000 us.
    EXPECT_EQ(3, user_s);
    EXPECT_EQ(250000, system_us);
    EXPECT_EQ(std::string::npos, mztest::read_file(log()).find("ACCT_UPDATE: Cannot find step"));
}

}  // namespace
