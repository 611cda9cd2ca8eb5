// A schedd in this process with its listeners on loopback and the real
// execute-machine daemon (Miroz_startd with the stand-in starter): start
// orders down the fan-out tree, the statuses the startd reports back (63)
// through the state machine, a vacate, a machine that cannot be reached,
// and the status reports the schedd refuses. The reports to the central
// manager are recorded where the schedd makes them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/JobStartOrder.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/AttributedList.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/commands/ScheddCommands.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/InProcessSchedd.h"
#include "testing/LogCapture.h"
#include "testing/MzTestCluster.h"

namespace {

// Reports quote this time as an int, so the tests narrow it with int(dispatched); a report that
// quotes one less counts as an earlier dispatch.
const int64_t dispatched = mztest::step_dispatch;
using mztest::stand_in_starter;
using mztest::startd_program;

// Keeps its own list of reports in the order doTellCM is called, guarded by m so that a test can
// read it while the daemon is still adding to it.
class RecordingDaemon : public QdDaemon {
  public:
    // The state of each report to the central manager, with the completion
    // code of a completion.
    void doTellCM(OutboundTransAction *t, ScheddStep *r, int state) override {
        {
            // The inner block ends the lock before the base call, so the daemon's own work never
            // runs with m held.
            std::lock_guard<std::mutex> l(m);
            // Only a completion transaction carries a code; a report of another type is recorded
            // with 0, so a step that exits with 3 gives (RUNNING, 0) and then (COMPLETED, 3).
            auto *c = dynamic_cast<CMCompletionOutboundTransaction *>(t);
            reports.emplace_back(state, c ? c->completionCode : 0);
        }
        // The real report still goes out after the recording, so the daemon behaves as it would
        // without this class.
        QdDaemon::doTellCM(t, r, state);
    }
    // Returns a copy taken under the lock; reports added later do not show up in it.
    std::vector<std::pair<int, int>> got() {
        std::lock_guard<std::mutex> l(m);
        return reports;
    }
    std::mutex m;
    std::vector<std::pair<int, int>> reports;
};

// A report of a startd: code, the step id and the dispatch time, then the
// rest of the record written by body (left out with truncate); the answer,
// INT_MIN when none came.
class ReportOut : public OutboundTransAction {
  public:
    // The id is copied, but answer and done stay the caller's variables, written through these
    // pointers, so they must outlive the transaction's time in the queue.
    ReportOut(int code, const std::string &id, int when, bool truncate,
              std::function<int(MzStream &)> body, std::atomic<int> *answer, std::atomic<int> *done)
        : OutboundTransAction(code, MZ_SOCKET_STREAM),
          _id(id.c_str()),
          _when(when),
          _truncate(truncate),
          _body(std::move(body)),
          _answer(answer),
          _done(done) {}
    // Returns 1 to try again and 0 to give up, so counts 0 to 19 are retried and 20 ends the
    // attempt.
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    // Tells the waiting send_report that the queue is done with this transaction, whether or not
    // an answer came. An answer has been stored by then, because do_command runs earlier.
    void dequeued() override {
        *_done = 1;
        OutboundTransAction::dequeued();
    }
    void do_command() override {
        MzStream &s = *_stream;
        // With truncate set, the body is skipped but the record is still ended properly, so the
        // schedd receives a complete record that lacks its last field.
        _result = s.route(_id) && s.route(_when) && (_truncate || _body(s)) && s.endofrecord(1);
        if (!_result) return;
        // The stream turns to decode for the answer and back to encode afterwards. The answer is
        // stored only when a whole int was read; otherwise the caller's INT_MIN stands.
        s.decode();
        int v = 0;
        if (s.skiprecord() && s.route(v)) *_answer = v;
        s.encode();
        // A missing answer still counts as a finished send, so a truncated report ends with
        // INT_MIN instead of as a failed transaction.
        _result = 1;
    }

  private:
    string _id;
    int _when;
    bool _truncate;
    std::function<int(MzStream &)> _body;
    std::atomic<int> *_answer;
    std::atomic<int> *_done;
};

// Tests act in three steps: put a step in place with pending_step, drive it through a startd or
// through hand-made reports, then wait with reaches, since the schedd changes states after the
// calls have returned.
class FanoutTest : public mztest::InProcessScheddOf<RecordingDaemon> {
  protected:
    // Polls up to ms milliseconds and returns false on timeout, so a caller has to check the
    // result.
    bool reaches(ScheddStep *r, int s, int ms = 60000) {
        return mztest::wait_for([&] { return state(r) == s; }, ms);
    }
    // Drops the completion codes and keeps the states in report order, which lets a test compare
    // the whole sequence at once.
    std::vector<int> codes() {
        std::vector<int> out;
        for (auto &p : daemon.got()) out.push_back(p.first);
        return out;
    }
    // A status report (63) of one machine's state.
    int report(const std::string &id, int when, int st, bool truncate = false) {
        // The state is captured by value because the body runs when the queue sends the
        // transaction, not here. The Status is held by a reference of its own while it is routed
        // and let go afterwards.
        return send_report(63, id, when, truncate, [st](MzStream &s) {
            Status *status = new Status();
            status->get_ref("test");
            status->state(st);
            Element *e = status;
            int ok = Element::route_encode(s, e);
            status->rel_ref("test");
            return ok;
        });
    }
    // A tree status report (158): machines with their states.
    int tree_report(const std::string &id, int when, std::vector<std::pair<std::string, int>> pairs,
                    bool truncate = false) {
        // The pairs are copied into the body, which builds the list anew each time it runs, so a
        // retried send writes the same machines and states.
        return send_report(158, id, when, truncate, [pairs](MzStream &s) {
            AttributedList<MzMachine, Status> list;
            std::vector<MzMachine *> made;
            for (auto &p : pairs) {
                MzMachine *m = new MzMachine(string(p.first.c_str()));
                m->get_ref("test");
                made.push_back(m);
                // Adding a machine returns its association, whose attribute is the Status that
                // travels with that machine.
                list.add(*m)->_attribute->state(p.second);
            }
            Element *e = &list;
            int ok = Element::route_encode(s, e);
            while (auto *a = list._associations.delete_first()) delete a;
            // The machines are released only after the associations that point to them have been
            // deleted above.
            for (MzMachine *m : made) m->rel_ref("test");
            return ok;
        });
    }
    // Sends one report over a queue of its own and blocks until the transaction is finished, then
    // returns the schedd's int.
    int send_report(int code, const std::string &id, int when, bool truncate,
                    std::function<int(MzStream &)> body) {
        // INT_MIN marks that no answer arrived and cannot be mistaken for the 1 and -1 the tests
        // expect from the schedd.
        std::atomic<int> answer{INT_MIN}, done{0};
        MachineQueue *q = new MachineQueue("127.0.0.1", info.port, MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->setTimeout(30000);
        q->enQueue(new ReportOut(code, id, when, truncate, std::move(body), &answer, &done),
                   nullptr);
        // Waits on done and not on answer, because a truncated report is never answered and would
        // otherwise use up the full 90 seconds.
        mztest::wait_for([&] { return done.load() != 0; }, 90000);
        q->rel_ref("test");
        return answer.load();
    }
};

// Follows one exit status the whole way: 3 is written for the starter, comes back through the
// startd, and must appear both in the step and in the report to the central manager.
TEST_F(FanoutTest, ASerialStepRunsToCompletionAsItsMachineReports) {
    LogCapture log(D_ALWAYS | D_SCHEDD);
    // The file is in place before the startd starts, so it is there whenever the step runs.
    mztest::TestCluster::write_file(comm() + "/fake_starter.complete", "3\n");
    start_startd();
    ScheddStep *r = pending_step(1, {cluster.host()});
    ASSERT_NE(nullptr, r);
    start(r);
    ASSERT_TRUE(reaches(r, Step::COMPLETED));
    EXPECT_EQ(3, r->step()->completion_code);
    auto got = daemon.got();
    // The step passes through STARTING as well, but only RUNNING and COMPLETED are reported to the
    // central manager.
    EXPECT_EQ((std::vector<int>{Step::RUNNING, Step::COMPLETED}), codes());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(3, got.back().second) << "the machine's exit status is the completion code";
    std::string id = r->stepId().data(), host = cluster.host();
    // The first name in each line is the step's state before the update and the second is the
    // machine's new one, so the three lines together trace Pending, Starting and Running.
    for (const char *line : {"(Pending).  Server (%s) is being updated to new state (READY)",
                             "(Starting).  Server (%s) is being updated to new state (RUNNING)",
                             "(Running).  Server (%s) is being updated to new state (COMPLETED)"}) {
        std::string want = "JOB_STATUS: Step " + id + " has current state " +
                           std::string(string::format(line, host.c_str()).data()) + ".\n";
        EXPECT_TRUE(log.contains(want)) << want;
    }
    // The startd ran the step from the start order it got down the tree.
    EXPECT_TRUE(mztest::wait_for_log_line(startd_log(), "JobStartOrder: step " + id, 5000));
}

// With a single machine, the step is fully set up as soon as that machine is, and the same machine
// is also the first one, which receives the order to start the executable.
TEST_F(FanoutTest, AParallelStepStartsItsExecutableOnItsFirstMachine) {
    start_startd();
    ScheddStep *r = pending_step(7, {cluster.host()}, parallel);
    ASSERT_NE(nullptr, r);
    start(r);
    ASSERT_TRUE(reaches(r, Step::RUNNING));
    std::string id = r->stepId().data();
    EXPECT_TRUE(mztest::wait_for_log_line(
        startd_log(), "InitiateExecutable: step " + id + " may start its executable.", 5000));
}

TEST_F(FanoutTest, AVacatedStepGoesBackToIdle) {
    start_startd();
    ScheddStep *r = pending_step(2, {cluster.host()});
    ASSERT_NE(nullptr, r);
    start(r);
    ASSERT_TRUE(reaches(r, Step::RUNNING));
    // vacateStep is called with the step locked, as the schedd's own transaction does when a
    // startd refuses to start the executable.
    r->Lock("test");
    daemon.vacateStep(r);
    r->UnLock("test");
    ASSERT_TRUE(reaches(r, Step::IDLE));
    // The central manager hears VACATED although the step itself settles in IDLE, from where it
    // can be dispatched again.
    EXPECT_EQ((std::vector<int>{Step::RUNNING, Step::VACATED}), codes());
    EXPECT_TRUE(mztest::wait_for_log_line(
        startd_log(), "VacateStep: step " + std::string(r->stepId().data()), 5000));
}

TEST_F(FanoutTest, ARemovedStepEndsRemoved) {
    start_startd();
    ScheddStep *r = pending_step(3, {cluster.host()});
    ASSERT_NE(nullptr, r);
    start(r);
    ASSERT_TRUE(reaches(r, Step::RUNNING));
    r->Lock("test");
    // Called under the step's lock like vacateStep, but here the reported state and the step's
    // final state are the same, REMOVED.
    daemon.removeStep(r);
    r->UnLock("test");
    ASSERT_TRUE(reaches(r, Step::REMOVED));
    EXPECT_EQ((std::vector<int>{Step::RUNNING, Step::REMOVED}), codes());
}

TEST_F(FanoutTest, ADestinationThatCannotBeReachedRejectsTheStep) {
    LogCapture log(D_ALWAYS | D_SCHEDD);
    // No startd listens.
    ScheddStep *r = pending_step(4, {cluster.host()});
    ASSERT_NE(nullptr, r);
    start(r);
    ASSERT_TRUE(reaches(r, Step::IDLE, 20000));
    // The rejection is what the central manager hears, while the step itself returns to IDLE and
    // counts the reject. No RUNNING comes before it because the order was never delivered.
    EXPECT_EQ(std::vector<int>{Step::REJECTED}, codes());
    EXPECT_EQ(1, r->rejectCount);
    bool forced = false;
    // The text is only part of a log line, so each line is searched for it instead of being
    // compared whole.
    for (const std::string &l : log.lines())
        forced |= l.find(
                      "The Schedd daemon forced this step into reject state. Hierarchical Job "
                      "Start error (cannot connect)") != std::string::npos;
    EXPECT_TRUE(forced);
}

// No startd runs here; the test sends the reports itself from this host, so what the schedd
// accepts depends only on the id, the dispatch time and the sending machine.
TEST_F(FanoutTest, StatusReportsTheStepCannotTakeAreRefusedAndChangeNothing) {
    // The step runs on this machine, by the schedd's records only.
    ScheddStep *r = pending_step(5, {cluster.host()});
    // This step belongs to another machine, so a report about it from this host must be refused
    // even though its id and dispatch time are right.
    ScheddStep *elsewhere = pending_step(6, {"elsewhere.invalid"});
    ASSERT_TRUE(r && elsewhere);
    std::string id = r->stepId().data();
    // The cases run in order on the same step, so each expected state builds on the ones before:
    // PENDING through the refusals, STARTING after state 2 is taken, RUNNING after state 4.
    struct Case {
        const char *what;
        std::string id;
        int when;
        int state;
        bool truncate;
        int answer;
        int step_state;  // of step 5 afterwards
    } cases[] = {
        {"a truncated report gets no answer", id, int(dispatched), 2, true, INT_MIN, Step::PENDING},
        {"an earlier dispatch", id, int(dispatched) - 1, 2, false, -1, Step::PENDING},
        {"a step the schedd does not hold", "nohost.1.0", 0, 2, false, -1, Step::PENDING},
        {"a machine that holds no status in the step", elsewhere->stepId().data(), int(dispatched),
         2, false, -1, Step::PENDING},
        {"a report of this machine is taken", id, int(dispatched), 2, false, 1, Step::STARTING},
        {"dispatch time 0 is taken", id, 0, 4, false, 1, Step::RUNNING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.answer, report(c.id, c.when, c.state, c.truncate));
        // The schedd answers a report before it applies it.
        EXPECT_TRUE(reaches(r, c.step_state)) << state(r);
        // Checked after each case, so a report meant for one step cannot move the other unnoticed.
        EXPECT_EQ(Step::PENDING, state(elsewhere));
    }
    // A status that has ended takes no more reports.
    r->Lock("test");
    // The machine's status is ended directly in the records, past the state machine, so the step
    // is still RUNNING. A report with the right id and time must then get -1 because of the ended
    // status alone.
    Status *st = nullptr;
    r->step()->machineAt(0, &st);
    st->state(Status::COMPLETED);
    r->UnLock("test");
    EXPECT_EQ(-1, report(id, int(dispatched), 4));
}

// The answer to a tree report concerns the step as a whole: a known step gives 1 even when its
// only machine is an intruder and nothing changes, and an unknown step gives -1.
TEST_F(FanoutTest, TreeReportsApplyOnlyTheStepsOwnMachines) {
    LogCapture log(D_ALWAYS | D_SCHEDD);
    ScheddStep *r = pending_step(8, {cluster.host()});
    ASSERT_NE(nullptr, r);
    std::string id = r->stepId().data(), host = cluster.host();
    // These cases also build on each other: the machine's status stays 1 through the first two,
    // becomes 2 in the third, and must still be 2 after the fourth, which names a different step.
    struct Case {
        const char *what;
        std::string id;
        std::vector<std::pair<std::string, int>> pairs;
        bool truncate;
        int answer;
        int step_state;
        int status;  // of the step's machine afterwards
    } cases[] = {
        {"a truncated report gets no answer", id, {{host, 2}}, true, INT_MIN, Step::PENDING, 1},
        {"a machine outside the step is refused",
         id,
         {{"intruder.invalid", 4}},
         false,
         1,
         Step::PENDING,
         1},
        {"the step's machine is applied, the other refused",
         id,
         {{"intruder.invalid", 4}, {host, 2}},
         false,
         1,
         Step::STARTING,
         2},
        {"a step the schedd does not hold",
         "nohost.1.0",
         {{host, 4}, {"other.invalid", 4}},
         false,
         -1,
         Step::STARTING,
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.answer, tree_report(c.id, int(dispatched), c.pairs, c.truncate));
        // Answered before it is applied: the machine's status is applied
        // before the step's state follows it.
        EXPECT_TRUE(reaches(r, c.step_state)) << state(r);
        // A shared lock is enough to read the status, and it keeps the schedd's own changes out
        // while the machine is looked up.
        r->ShareLock("test");
        Status *st = nullptr;
        r->step()->machineAt(0, &st);
        int status = st->state_code;
        r->UnLock("test");
        EXPECT_EQ(c.status, status);
    }
    // The step it does not hold goes to be removed on this cluster's
    // machine only.
    daemon.workers.synchronize();
    // Both lines come from the last case: of the two machines named for nohost.1.0, other.invalid
    // is turned away, which leaves the count of 1 startd in the removal.
    bool sent = false, refused = false;
    for (const std::string &l : log.lines()) {
        sent |=
            l == "sendHierJobCmd: HierarchicalRemoveStepCmd for step nohost.1.0 to 1 startds.\n";
        refused |= l.find("other.invalid is not a machine of the cluster") != std::string::npos;
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(refused);
}

// The real schedd killed while a step runs on the real startd: started
// again, it verifies the step down the tree, takes its statuses, and the
// step runs on as before.
class FanoutRestartTest : public ::testing::Test {
  protected:
    // The order matters: munge must run before its socket is used, and the port is picked before
    // the configuration that names it is written. MIROZ_CONFIG is exported because the schedd is
    // started with -f alone and gets no path on its command line.
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        startd_port = mztest::free_loopback_port();
        cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nSTARTD_DEBUG = D_FULLDEBUG\n"
            "STARTD_INTERVAL = 60\nMIROZ_STARTD_PORT = " +
            std::to_string(startd_port) + "\nSTARTER = " + stand_in_starter + "\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
    }
    // The current configuration and the identity socket are set for the whole process, so they are
    // reset before the fixture members they came from are destroyed.
    void TearDown() override {
        unsetenv("MIROZ_CONFIG");
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
    }
    std::string schedd_log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string startd_log() const { return cluster.dir() + "/log/StartLog"; }
    // Searches again from one character after each match, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    static size_t count_of(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    // Builds job 7 with step 0 already RUNNING on this host, which gives the id host.7.0. The
    // caller receives the job with a "test" reference and must release it.
    QdJob *job(int64_t when) {
        QdJob *j = new QdJob();
        j->get_ref("test");
        j->schedd_host = cluster.host().c_str();
        j->number = 7;
        j->queue_key = 7;
        QdStep *s = new QdStep();
        s->number = 0;
        s->state_code = Step::RUNNING;
        s->dispatch_time = when;
        s->editStepVars().flags |= StepVars::FLAG_RESTART;
        s->addNode(new Node());
        ScheddMachine *m = new ScheddMachine(cluster.host().c_str());
        m->get_ref("test");
        // The test's reference keeps the machine alive until the step has taken it in, and is
        // dropped right after.
        s->addMachine(*m, Status::RUNNING);
        m->rel_ref("test");
        j->addStep(s);
        return j;
    }
    // The queue toward the startd, kept by the test (rootSend lets go of the
    // reference it is given).
    static MachineQueue *to_startd(const string &, void *arg) {
        MachineQueue *q = static_cast<MachineQueue *>(arg);
        q->get_ref("test");
        return q;
    }

    mztest::TestCluster cluster;
    MzConfig config;
    int startd_port = 0;
};

// No schedd runs at first: the test plays its part by sending the start order and writing the
// running step to the spool. The first start of the real schedd is therefore already a recovery,
// and the second follows a kill.
TEST_F(FanoutRestartTest, AKilledScheddVerifiesItsRunningStepAndLosesNothing) {
    mztest::Child *startd = cluster.start(startd_program, {"-f", "-c", cluster.dir() + "/comm"});
    ASSERT_NE(nullptr, startd);
    ASSERT_TRUE(mztest::wait_for_log_line(startd_log(), "reporting to the central manager", 10000));
    // The step runs on the startd, started by this host's schedd.
    QdJob *j = job(dispatched);
    std::string id = std::string(cluster.host()) + ".7.0";
    {
        // This host is both the only destination and the originator, so the tree consists of a
        // single startd.
        HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 1);
        m->addDestination(string(cluster.host().c_str()));
        m->originator(string(cluster.host().c_str()));
        JobStartOrder *order = new JobStartOrder(1);
        order->setJob(j);
        order->stepId = id.c_str();
        m->data(order);
        MachineQueue *q = new MachineQueue("127.0.0.1", startd_port, MZ_SOCKET_STREAM);
        q->setRetryDelay(200);
        ASSERT_EQ(1, m->rootSend(&to_startd, q));
        m->rel_ref("test");
        // The queue must have drained before the test lets go of it, or the start order might not
        // have gone out.
        mztest::wait_for([&] { return q->pending() == 0; }, 90000);
        q->rel_ref("test");
    }
    ASSERT_TRUE(mztest::wait_for_log_line(startd_log(), "JobStartOrder: step " + id, 60000));
    {
        // The block closes the spool before the schedd opens it. This record is how the schedd
        // learns of the step.
        JobQueue q((cluster.dir() + "/spool/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                   nullptr);
        ASSERT_EQ(0, q.store(*j, 1));
    }
    j->rel_ref("test");

    const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
    // Both runs write to the same log, so a line must be seen once in round 1 and twice in round 2
    // to prove that the second schedd verified the step too.
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        mztest::Child *schedd = cluster.start(schedd_path, {"-f"});
        ASSERT_NE(nullptr, schedd);
        auto seen = [&](const std::string &what, size_t n) {
            return mztest::wait_for(
                [&] { return count_of(mztest::read_file(schedd_log()), what) >= n; }, 15000);
        };
        EXPECT_TRUE(seen("verifyJobStatus: Verifying status of step " + id + " with startd.",
                         size_t(round)));
        EXPECT_TRUE(seen("STATUS_UPDATE: Step " + id + " receiving status RUNNING", size_t(round)));
        if (round == 1) {
            // SIGKILL cannot be caught, so nothing is saved on the way out; round 2 can rely only
            // on the spool and the startd.
            kill(schedd->pid(), SIGKILL);
            ASSERT_TRUE(schedd->wait_exit(10000));
        } else {
            kill(schedd->pid(), SIGTERM);
            ASSERT_TRUE(schedd->wait_exit(10000));
        }
    }
    std::string text = mztest::read_file(schedd_log());
    EXPECT_EQ(std::string::npos, text.find("H_FAILURE")) << text;
    EXPECT_EQ(std::string::npos, text.find("forced this")) << text;
    // The step still runs where it ran, and the spool still has it running.
    std::string notes = mztest::stand_in_starter_notes(cluster.dir() + "/comm");
    // The starter's notes must show the job and no signal, meaning that neither the kill nor the
    // recovery disturbed the running step.
    EXPECT_NE(std::string::npos, notes.find("job " + id)) << notes;
    EXPECT_EQ(std::string::npos, notes.find("signal")) << notes;
    // With these hooks set, the scan builds the schedd's own job and step types. They are global,
    // so they are cleared again as soon as the scan is over.
    Job::_allocFcn = &QdJob::createQdJob;
    Step::_allocFcn = &QdStep::createQdStep;
    JobQueue q((cluster.dir() + "/spool/job_queue").c_str(), O_RDWR, 0660, nullptr, nullptr);
    std::unique_ptr<SimpleVector<Job *>> all(q.scan_all());
    Job::_allocFcn = nullptr;
    Step::_allocFcn = nullptr;
    ASSERT_TRUE(all);
    ASSERT_EQ(1, all->size());
    Job *back = (*all)[0];
    back->get_ref("test");
    UiLink<Step> *cur = nullptr;
    EXPECT_EQ(Step::RUNNING, back->getFirstStep(cur)->state_code);
    back->rel_ref("test");
    startd->stop();
}

}  // namespace
