// Removing a job's files from the spool when it leaves the schedd, the
// removal of its cluster file copies, and what start-up recovery does with
// each step it reads back, by the step's state.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/BTree.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Status.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/SpoolSchedd.h"
#include "testing/MzTestCluster.h"

namespace {

// Its daemon makes no job queue.
class ClearSpoolTest : public mztest::SpoolConfigTest {
  protected:
    // A job of key 12 with two steps, in the registry.
    QdJob *make_job(const char *reservation) {
        // Key 12 and step numbers 0 and 1 have to match the names in files, or clearSpoolDirectory
        // would look for other files than the ones write_all made.
        QdJob *j = new QdJob();
        j->schedd_host = "hostA";
        j->number = 12;
        j->queue_key = 12;
        for (int n : {0, 1}) {
            QdStep *s = new QdStep();
            s->number = n;
            s->reservation_id = reservation;
            j->addStep(s);
        }
        // This reference is the caller's: it keeps the job usable after deleteJob has taken it out
        // of the daemon, and each caller gives it back with rel_ref("test").
        j->get_ref("test");
        EXPECT_EQ(0, daemon.insertJob(j, 0));
        return j;
    }
    // F_OK asks only whether the name exists, so the file's own permissions do not matter.
    bool present(const std::string &n) const {
        return access((spool() + "/" + n).c_str(), F_OK) == 0;
    }
    void write_all() {
        for (const char *n : files) mztest::TestCluster::write_file(spool() + "/" + n, "x");
    }
    // The names hold the job key padded to six digits, so key 12 gives job000012, and the
    // checkpoint names end in the step number. The order is that of Case::gone, which is compared
    // index by index.
    const char *files[5] = {"job000012.ckpt.0", "job000012.ckpt.1", "job000012.ickpt.0",
                            "job000012.ickpt.1", "job000012.jcf"};

    // gtest builds a new fixture for each test, so no job registered in one test is seen by the
    // next.
    QdDaemon daemon;
};

// Only a reservation together with final 0 keeps files, and then just the two ickpt files and the
// jcf; the plain checkpoints go in every row. Without a reservation, final 0 clears as much as
// final 1.
TEST_F(ClearSpoolTest, AJobEndingForGoodLosesEveryFileAndAReservedOneKeepsWhatItNeeds) {
    struct Case {
        const char *what;
        const char *reservation;
        int final;
        bool gone[5];  // ckpt.0, ckpt.1, ickpt.0, ickpt.1, jcf
    } cases[] = {
        {"ends for good", "", 1, {true, true, true, true, true}},
        {"bound to a reservation, ends for good", "hostA.r.1", 1, {true, true, true, true, true}},
        {"runs again at the next occurrence", "hostA.r.1", 0, {true, true, false, false, false}},
        {"final 0 without a reservation", "", 0, {true, true, true, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each row, since the row before has removed some or all of them.
        write_all();
        // A file of key 13 beside those of key 12 shows that the removal goes by job key and does
        // not empty the directory.
        mztest::TestCluster::write_file(spool() + "/job000013.jcf", "another job");
        QdJob *j = make_job(c.reservation);
        daemon.clearSpoolDirectory(j, c.final);
        for (int i = 0; i < 5; i++) EXPECT_EQ(c.gone[i], !present(files[i])) << files[i];
        EXPECT_TRUE(present("job000013.jcf"));
        // The job leaves the daemon here so that the next row can insert key 12 again; the test's
        // reference goes last.
        daemon.deleteJob(j);
        j->rel_ref("test");
    }
}

// The name is copied into the returned string, because getpwuid's result lies in storage that a
// later call may overwrite. A user without a passwd entry gives an empty name.
std::string my_name() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

TEST_F(ClearSpoolTest, ClusterFileCopiesGoAsTheOwnerAndTheOwnersOwnFilesStay) {
    std::string in_copy = dir.path() + "/in.copy", in_own = dir.path() + "/in.own",
                out_copy = dir.path() + "/out.copy";
    struct Case {
        const char *what;
        // As the rows show, 0x2 marks input copies and 0x4 output copies. A removal that succeeds
        // clears its bit and leaves 0x1 alone, so 0x7 ends as 0x1.
        int64_t flags;
        bool remote_job;    // submitted in another cluster
        bool with_outputs;  // the job names an output file
        const char *owner;  // null: this process's user
        int result;
        bool in_copy_gone, in_own_gone, out_copy_gone;
        int64_t flags_after;
    } cases[] = {
        {"input and output copies of a local job", 0x7, false, true, nullptr, 0, true, false, true,
         0x1},
        {"only the input copies are marked", 0x2, false, true, nullptr, 0, true, false, false, 0},
        {"a remote job's equal paths are copies too", 0x2, true, true, nullptr, 0, true, true,
         false, 0},
        {"output mark without output files", 0x4, false, false, nullptr, 0, false, false, false,
         0x4},
        {"nothing marked", 0x0, false, true, nullptr, 0, false, false, false, 0},
        // A failed removal keeps its flag, so that the next one tries again.
        {"an owner who is not known", 0x2, false, true, "no-such-user-here", -2, false, false,
         false, 0x2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All three files exist before every row, so a missing one afterwards was removed by this
        // row's call.
        for (const std::string &f : {in_copy, in_own, out_copy})
            mztest::TestCluster::write_file(f, "x");
        QdJob *j = new QdJob();
        j->get_ref("test");
        j->schedd_host = "hostA";
        j->number = 3;
        j->credential()->user_name = c.owner ? c.owner : my_name().c_str();
        j->cluster_file_flags = c.flags;
        // in.orig is never created: the local path only has to differ from the remote one for the
        // remote file to count as a copy.
        j->cluster_input_local.insert(string((dir.path() + "/in.orig").c_str()));
        j->cluster_input_remote.insert(string(in_copy.c_str()));
        j->cluster_input_local.insert(string(in_own.c_str()));
        j->cluster_input_remote.insert(string(in_own.c_str()));
        // Without this pair the output lists stay empty, and the row with flag 0x4 then expects
        // the flag to remain, as nothing was removed for it.
        if (c.with_outputs) {
            j->cluster_output_local.insert(string((dir.path() + "/out.orig").c_str()));
            j->cluster_output_remote.insert(string(out_copy.c_str()));
        }
        // A submitting cluster in the ClusterInfo is what makes the job a remote one here; the
        // other rows leave the job without any.
        if (c.remote_job) {
            ClusterInfo *info = new ClusterInfo();
            info->submitting_cluster = "elsewhere";
            j->setClusterInfo(info);
        }
        string message;
        EXPECT_EQ(c.result, j->deleteClusterFiles(message)) << message.data();
        EXPECT_EQ(c.in_copy_gone, access(in_copy.c_str(), F_OK) != 0);
        EXPECT_EQ(c.in_own_gone, access(in_own.c_str(), F_OK) != 0);
        EXPECT_EQ(c.out_copy_gone, access(out_copy.c_str(), F_OK) != 0);
        EXPECT_EQ(c.flags_after, j->cluster_file_flags);
        j->rel_ref("test");
    }
}

// The same job object goes through both calls, so the second depends on what the first left:
// result -2 with flags 0x3 and the file in place, then result 0 with flags 0x1 and the file gone.
TEST_F(ClearSpoolTest, AFailedRemovalOfClusterFileCopiesIsTriedAgainByTheNext) {
    std::string copy = dir.path() + "/in.copy";
    mztest::TestCluster::write_file(copy, "x");
    QdJob *j = new QdJob();
    j->get_ref("test");
    j->schedd_host = "hostA";
    j->number = 4;
    j->cluster_file_flags = 0x3;
    j->cluster_input_local.insert(string((dir.path() + "/in.orig").c_str()));
    j->cluster_input_remote.insert(string(copy.c_str()));
    j->credential()->user_name = "no-such-user-here";
    string message;
    EXPECT_EQ(-2, j->deleteClusterFiles(message));
    EXPECT_EQ(0x3, j->cluster_file_flags);
    EXPECT_EQ(0, access(copy.c_str(), F_OK));
    j->credential()->user_name = my_name().c_str();
    // Emptied so that text left by the failed call is not printed as the reason if the second one
    // fails.
    message = "";
    EXPECT_EQ(0, j->deleteClusterFiles(message)) << message.data();
    EXPECT_NE(0, access(copy.c_str(), F_OK));
    EXPECT_EQ(0x1, j->cluster_file_flags);
    j->rel_ref("test");
}

// The job has a reservation in both rounds, so final alone decides: 0 means it runs again and
// keeps its input copy, 1 means it ends and loses it.
TEST_F(ClearSpoolTest, AJobEndingForGoodLosesItsClusterFileCopiesAndOneThatRunsAgainKeepsThem) {
    std::string copy = dir.path() + "/input.copy";
    for (int final : {0, 1}) {
        SCOPED_TRACE(final);
        mztest::TestCluster::write_file(copy, "x");
        QdJob *j = make_job("hostA.r.1");
        j->credential()->user_name = my_name().c_str();
        j->cluster_file_flags = 0x2;
        j->cluster_input_local.insert("/nowhere/input");
        j->cluster_input_remote.insert(string(copy.c_str()));
        daemon.clearSpoolDirectory(j, final);
        // Both sides are truth values: the copy must be gone exactly when final is 1.
        EXPECT_EQ(final == 1, access(copy.c_str(), F_OK) != 0);
        daemon.deleteJob(j);
        j->rel_ref("test");
    }
}

// The schedd with the central manager and the startds replaced by records
// of what it tells them.
class RecordingDaemon : public QdDaemon {
  public:
    struct Sent {
        int command;
        std::string step;
        std::vector<std::string> nodes;
    };
    // The state of each local report.
    void doTellCM(OutboundTransAction *t, ScheddStep *r, int state) override {
        {
            // The lock covers the push alone, so m is not held while the base class's doTellCM
            // runs.
            std::lock_guard<std::mutex> l(m);
            reports.push_back(state);
        }
        // The base class still does its part, so a report has its usual effects on the step and
        // the job besides being recorded.
        QdDaemon::doTellCM(t, r, state);
    }
    // Unlike doTellCM this does not call the base class: the command ends in the record and no
    // startd is contacted. The last two arguments are not recorded.
    void sendHierJobCmd(string &stepId, int command, Vector<string> &nodes, Vector<string> *,
                        long) override {
        Sent s{command, stepId.data(), {}};
        for (int i = 0; i < nodes.size(); i++) s.nodes.push_back(nodes[i].data());
        std::lock_guard<std::mutex> l(m);
        sent.push_back(s);
    }
    // Guards reports and sent while the daemon's workers may add to them. The tests read both
    // without it, and therefore only after workers.synchronize() has returned.
    std::mutex m;
    std::vector<int> reports;
    std::vector<Sent> sent;
};

// A test stores its jobs in the spool, lets readJobQueue recover them, waits with
// workers.synchronize(), and only then looks at records, counters and commands. Looking before the
// wait could catch a step half way.
class RecoveredStepTest : public mztest::SpoolScheddOf<RecordingDaemon> {
  protected:
    // Stores job key with one step in state; with a machine "m1" whose
    // status is statusState (pending: stored but not yet applied).
    void store(int key, int state, bool machine, int statusState = Status::RUNNING,
               bool pending = false, int64_t dispatched = 1000) {
        QdJob *j = new QdJob();
        j->get_ref("test");
        j->schedd_host = "hostA";
        j->number = key;
        j->queue_key = key;
        QdStep *s = new QdStep();
        s->number = 0;
        s->state_code = state;
        s->dispatch_time = dispatched;
        s->editStepVars().flags |= StepVars::FLAG_RESTART;
        if (machine) {
            ScheddMachine *m = new ScheddMachine("m1");
            m->get_ref("test");
            // addMachine returns the status that belongs to this step and machine, and the pending
            // mark is set on it before the job is stored, so that it reaches the spool.
            s->addMachine(*m, statusState)->pending_update = pending ? 1 : 0;
            m->rel_ref("test");
        }
        j->addStep(s);
        // The job goes to the spool only and not into the daemon's registry, so the daemon learns
        // of it by reading it back. A failed ASSERT leaves store() but not the test that called
        // it.
        ASSERT_EQ(0, daemon.jobQueue->store(*j, 1));
        j->rel_ref("test");
    }
    // The record of a step read back (the caller releases it).
    ScheddStep *record(int key) {
        // A step id is host, job number and step number, so key 3 gives "hostA.3.0". The result is
        // null once the job has ended, which the tests use to check that it is gone.
        return daemon.findStep(string::format("hostA.%d.0", key), "test");
    }
    // The jobs of the job queue, each with a reference for the caller.
    std::vector<Job *> stored_jobs() {
        std::vector<Job *> out;
        // The list itself is freed on return; the jobs handed out are kept by the references taken
        // below, until release() gives them back.
        std::unique_ptr<SimpleVector<Job *>> all(daemon.jobQueue->scan_all());
        EXPECT_NE(all, nullptr);
        // The check of all is repeated here because a failed EXPECT does not stop the function.
        for (int i = 0; all && i < all->size(); i++) {
            (*all)[i]->get_ref("test");
            out.push_back((*all)[i]);
        }
        return out;
    }
    static void release(std::vector<Job *> &jobs) {
        for (Job *j : jobs) j->rel_ref("test");
        jobs.clear();
    }
};

// All rows are stored first and recovered in a single pass, so commands are told apart by step id,
// while counters and the number of jobs are checked as totals over the whole table.
TEST_F(RecoveredStepTest, EachStateTakesItsPath) {
    struct Case {
        const char *what;
        int state;
        bool machine;
        int command;  // sent to m1; 0: nothing sent
        int counter;  // the counter the step is in afterwards; -1: none
        bool job_stays;
    } cases[] = {
        {"idle stays queued", Step::IDLE, false, 0, QdDaemon::IDLE_COUNT, true},
        {"pending is verified", Step::PENDING, true, 55, QdDaemon::PENDING_COUNT, true},
        {"starting is verified", Step::STARTING, true, 55, QdDaemon::STARTING_COUNT, true},
        {"running is verified", Step::RUNNING, true, 55, QdDaemon::RUNNING_COUNT, true},
        {"complete pending is verified", Step::COMPLETE_PENDING, true, 55, -1, true},
        {"remove pending is verified", Step::REMOVE_PENDING, true, 55,
         QdDaemon::REMOVE_PENDING_COUNT, true},
        {"vacate pending is verified", Step::VACATE_PENDING, true, 55, -1, true},
        {"preempted is verified", Step::PREEMPTED, true, 55, QdDaemon::PREEMPTED_COUNT, true},
        {"preempt pending is verified", Step::PREEMPT_PENDING, true, 55,
         QdDaemon::PREEMPT_PENDING_COUNT, true},
        {"resume pending is verified", Step::RESUME_PENDING, true, 55,
         QdDaemon::RESUME_PENDING_COUNT, true},
        {"completed cleans its machine and ends", Step::COMPLETED, true, 17,
         QdDaemon::COMPLETED_COUNT, false},
        {"completed without machines only ends", Step::COMPLETED, false, 0,
         QdDaemon::COMPLETED_COUNT, false},
        {"removed cleans its machine and ends", Step::REMOVED, true, 17, QdDaemon::REMOVED_COUNT,
         false},
        {"not run ends without a command", Step::NOTRUN, true, 0, QdDaemon::NOTRUN_COUNT, false},
        {"vacated waits for the requeue", Step::VACATED, true, 0, -1, true},
        {"held stays", Step::HOLD, false, 0, -1, true},
        {"second idle state stays queued", Step::UNEXPANDED, false, 0, QdDaemon::UNEXPANDED_COUNT,
         true},
    };
    int key = 1;
    // Keys follow the order of the rows from 1; the checking loop counts the same way to find each
    // row's step.
    for (const Case &c : cases) store(key++, c.state, c.machine);
    daemon.readJobQueue();
    daemon.workers.synchronize();

    // Totals expected over all rows: the two completed rows, for instance, make COMPLETED_COUNT 2.
    int expected_counts[13] = {};
    key = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = "hostA." + std::to_string(key) + ".0";
        int sends = 0;
        for (const auto &s : daemon.sent) {
            if (s.step != id) continue;
            sends++;
            EXPECT_EQ(c.command, s.command);
            EXPECT_EQ(std::vector<std::string>{"m1"}, s.nodes);
        }
        // Exactly one command for a row that names one, and none for a row with 0; a repeated
        // verification would fail here.
        EXPECT_EQ(c.command ? 1 : 0, sends);
        ScheddStep *r = record(key);
        EXPECT_EQ(c.job_stays, r != nullptr);
        if (r) {
            EXPECT_EQ(c.state, r->step()->state_code);
            // Recovery must have cleared the mark of a step read from the spool by the time the
            // workers are done.
            EXPECT_EQ(0, r->flags & ScheddStep::FROM_SPOOL);
            r->rel_stepRef("test");
        }
        // Rows with -1 add nothing, and since all 13 counters are compared below, such a step
        // turning up in one of them would fail.
        if (c.counter >= 0) expected_counts[c.counter]++;
        key++;
    }
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(expected_counts[i], daemon.stepCounts[i]) << "counter " << i;
    int staying = 0;
    // Each true adds one: 13 of the 17 jobs stay. Registry and spool must both give this number,
    // so an ended job has to leave both.
    for (const Case &c : cases) staying += c.job_stays;
    EXPECT_EQ(staying, daemon.registry.jobCount());
    std::vector<Job *> jobs = stored_jobs();
    EXPECT_EQ(staying, static_cast<int>(jobs.size()));
    release(jobs);
    // Verification of a step in flight reports nothing by itself.
    EXPECT_TRUE(daemon.reports.empty());
}

TEST_F(RecoveredStepTest, AStoredStatusNotYetAppliedIsAppliedAfterTheVerification) {
    // A running step whose machine was reported failed (status 14) before
    // the stop, and one whose status was applied.
    store(1, Step::RUNNING, true, Status::MACHINE_FAILED, true);
    // Differs from job 1 in having nothing left to apply, so it must come through verification
    // still Running.
    store(2, Step::RUNNING, true, Status::RUNNING, false);
    daemon.readJobQueue();
    daemon.workers.synchronize();
    int verified = 0;
    // Both steps are verified, including the one whose stored failure then takes it back to Idle.
    for (const auto &s : daemon.sent) verified += s.command == 55;
    ASSERT_EQ(2, verified);
    ScheddStep *failed = record(1), *applied = record(2);
    ASSERT_TRUE(failed && applied);
    EXPECT_EQ(Step::IDLE, failed->step()->state_code);
    Status *st = nullptr;
    failed->step()->machineAt(0, &st);
    ASSERT_TRUE(st);
    // A cleared mark means the status has been applied, so it would not be applied a second time.
    EXPECT_EQ(0, st->pending_update);
    EXPECT_EQ(Step::RUNNING, applied->step()->state_code);
    EXPECT_EQ(1, daemon.stepCounts[QdDaemon::IDLE_COUNT]);
    EXPECT_EQ(1, daemon.stepCounts[QdDaemon::RUNNING_COUNT]);
    // Only the failed step is reported, once and with state 11; the step that keeps running causes
    // no report.
    EXPECT_EQ(std::vector<int>{11}, daemon.reports);
    failed->rel_stepRef("test");
    applied->rel_stepRef("test");
    // The step back to idle is in the spool so.
    bool found = false;
    // Read from the spool again and not from the daemon's records, to show that the change to Idle
    // was stored.
    std::vector<Job *> jobs = stored_jobs();
    for (Job *j : jobs) {
        UiLink<Step> *cur = nullptr;
        if (j->number == 1) {
            found = true;
            EXPECT_EQ(Step::IDLE, j->getFirstStep(cur)->state_code);
        }
    }
    release(jobs);
    // Without this the test would pass even if job 1 were missing from the spool and the loop
    // compared nothing.
    EXPECT_TRUE(found);
}

TEST_F(RecoveredStepTest, AMachineThatCannotBeReachedMovesTheStepByItsState) {
    struct Case {
        const char *what;
        int state;
        // Set against the step's dispatch time, which store() makes 1000 by default: 1000 matches,
        // 999 is from an earlier dispatch and is ignored, and 0 carries no time and is taken as
        // valid.
        int64_t sent_for;  // dispatch time the failed command carried
        int after;         // -1: the job has ended and is gone
        int report;        // to the central manager; 0: none
    } cases[] = {
        {"running is vacated", Step::RUNNING, 1000, Step::IDLE, 11},
        {"pending is rejected", Step::PENDING, 1000, Step::IDLE, 9},
        {"remove pending is removed and its job ends", Step::REMOVE_PENDING, 1000, -1, 10},
        {"a command of an earlier dispatch changes nothing", Step::RUNNING, 999, Step::RUNNING, 0},
        {"a command without a dispatch time counts", Step::RUNNING, 0, Step::IDLE, 11},
        {"an idle step stays idle", Step::IDLE, 1000, Step::IDLE, 0},
    };
    int key = 1;
    for (const Case &c : cases) store(key++, c.state, true);
    daemon.readJobQueue();
    daemon.workers.synchronize();
    key = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row compares the whole list, so the reports of the row before have to go first.
        daemon.reports.clear();
        string id = string::format("hostA.%d.0", key);
        daemon.jobCommandFailed(id, 55, c.sent_for, "m1", 0x8);
        // The failure may be handled by the workers, so the record and the reports are read only
        // after they have finished.
        daemon.workers.synchronize();
        ScheddStep *r = record(key);
        EXPECT_EQ(c.after >= 0, r != nullptr);
        if (r) {
            EXPECT_EQ(c.after, r->step()->state_code);
            r->rel_stepRef("test");
        }
        // Comparing whole vectors checks number and value together: one report with the given
        // state, or none at all for 0.
        EXPECT_EQ(c.report ? std::vector<int>{c.report} : std::vector<int>{}, daemon.reports);
        key++;
    }
    // A failure for a step the schedd does not have is only logged.
    daemon.jobCommandFailed("hostA.99.0", 55, 0, "m1", 0x8);
}

TEST_F(RecoveredStepTest, StepMachinesAndStatusesComeBackFromTheSpoolWithoutTouchingKnownMachines) {
    store(4, Step::RUNNING, true, Status::SUSPENDED, true, 1234);
    // The schedd knows m1 by now with values of its own.
    ScheddMachine *known = new ScheddMachine("m1");
    // The 7 serves as a marker: store() left the cpus of its own m1 unset, so a read that
    // overwrote the known machine would show.
    known->cpus = 7;
    // Added after the job is stored and before it is read back, so that reading finds a machine
    // named m1 already there.
    ASSERT_EQ(1, Machine::add_machine(known));
    int seen = 0;
    std::vector<Job *> jobs = stored_jobs();
    for (Job *j : jobs) {
        UiLink<Step> *cur = nullptr;
        QdStep *s = dynamic_cast<QdStep *>(j->getFirstStep(cur));
        ASSERT_TRUE(s);
        ASSERT_EQ(1, s->machineCount());
        Status *st = nullptr;
        MzMachine *m = s->machineAt(0, &st);
        ASSERT_TRUE(m && st);
        // The same object, not one of equal name: the step read back is tied to the machine the
        // schedd already had.
        EXPECT_EQ(known, m);
        EXPECT_EQ(7, m->cpus);
        EXPECT_EQ(Status::SUSPENDED, st->state_code);
        EXPECT_EQ(1, st->pending_update);
        SimpleVector<Vector<string>> lists(0, 5);
        // One machine gives one list holding one name.
        s->getStartdNodes(lists);
        ASSERT_EQ(1, lists.size());
        ASSERT_EQ(1, lists[0].size());
        EXPECT_STREQ("m1", lists[0][0].data());
        seen++;
    }
    release(jobs);
    EXPECT_EQ(1, seen);
    // The machine table is reached through static functions and outlives the fixture, so m1 is
    // taken out, after the jobs that refer to it are released, to keep it from later tests.
    Machine::remove_machine(known);
}

}  // namespace
