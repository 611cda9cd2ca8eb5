#include "schedd/daemon/QdDaemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/LogCapture.h"
#include "schedd/history/HistoryFile.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"

namespace {

// A job of the schedd with steps numbered as given; the caller holds one
// reference on it.
QdJob *make_job(const char *host, int number, std::vector<int> stepNumbers) {
    QdJob *j = new QdJob();
    j->schedd_host = host;
    j->number = number;
    for (int n : stepNumbers) {
        QdStep *s = new QdStep();
        s->number = n;
        j->addStep(s);
    }
    j->get_ref("test");
    return j;
}

QdStep *step_of(QdJob *j, int position) {
    UiLink<Step> *cur = nullptr;
    Step *s = j->getFirstStep(cur);
    for (int i = 0; i < position; i++) s = j->getNextStep(cur);
    return dynamic_cast<QdStep *>(s);
}

// A job record's count without the reference the look-up takes.
int job_refs_of(QdDaemon &d, const char *id) {
    string key = id;
    ScheddJob *r = d.findJob(key);
    if (r == nullptr) return -1;
    int n = r->display_ref() - 1;
    r->rel_ref("test");
    return n;
}

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override {
        EXPECT_EQ(daemon.registry.jobCount(), 0);
        EXPECT_EQ(daemon.stepCount(), 0);
        // The daemon's table of shared credentials keeps one of each
        // content until the daemon ends.
        EXPECT_EQ(Context::live_objects(),
                  live_at_start + static_cast<int>(daemon.registry.sharedCredentials.size()));
    }
    int job_refs(const char *id) { return job_refs_of(daemon, id); }
    int live_at_start = 0;
    QdDaemon daemon;
};

TEST_F(RegistryTest, InsertIndexesJobAndStepsAndFindTakesOneReference) {
    QdJob *j = make_job("hostA", 7, {0, 1});
    EXPECT_EQ(daemon.insertJob(j, 0), 0);
    EXPECT_EQ(daemon.registry.jobCount(), 1);
    EXPECT_EQ(daemon.stepCount(), 2);
    // The job tree's reference and one per step record.
    EXPECT_EQ(job_refs("hostA.7"), 3);
    // The record holds the job.
    EXPECT_EQ(j->display_ref(), 2);

    ScheddStep *byId = daemon.findStep(string("hostA.7.1"), "test");
    ASSERT_NE(byId, nullptr);
    EXPECT_EQ(byId->step(), step_of(j, 1));
    EXPECT_EQ(byId->display_ref(), 2);
    ScheddStep *byObject = daemon.findStep(step_of(j, 1), "test");
    EXPECT_EQ(byObject, byId);
    EXPECT_EQ(byId->display_ref(), 3);
    // get gives the same record and no reference.
    EXPECT_EQ(daemon.registry.getStep(step_of(j, 1), "test"), byId);
    EXPECT_EQ(byId->display_ref(), 3);
    EXPECT_EQ(byId->jobRecord(), daemon.registry.getJob(j));
    EXPECT_EQ(job_refs("hostA.7"), 3);
    byObject->rel_stepRef("test");
    byId->rel_stepRef("test");

    string missing = "hostA.8";
    EXPECT_EQ(daemon.findJob(missing), nullptr);
    EXPECT_EQ(daemon.findStep(string("hostA.7.2"), "test"), nullptr);

    daemon.deleteJob(j);
    EXPECT_EQ(daemon.registry.jobCount(), 0);
    EXPECT_EQ(daemon.stepCount(), 0);
    EXPECT_EQ(j->display_ref(), 1);
    j->rel_ref("test");
}

// The jobs of one owner carry one credential once they are indexed; a job
// of another owner keeps its own.
TEST_F(RegistryTest, InsertedJobsOfOneOwnerShareTheirCredential) {
    std::vector<QdJob *> jobs;
    for (int i = 0; i < 3; i++) {
        QdJob *j = make_job("hostA", 20 + i, {0});
        j->credential()->user_name = i < 2 ? "ann" : "bob";
        j->credential()->uid = i < 2 ? 1001 : 1002;
        jobs.push_back(j);
    }
    Credential *bobs = jobs[2]->credential();
    for (QdJob *j : jobs) ASSERT_EQ(daemon.insertJob(j, 0), 0);
    EXPECT_EQ(jobs[0]->credential(), jobs[1]->credential());
    EXPECT_EQ(jobs[2]->credential(), bobs);
    EXPECT_NE(jobs[0]->credential(), bobs);
    EXPECT_EQ(jobs[1]->credential()->user_name, "ann");
    EXPECT_EQ(daemon.registry.sharedCredentials.size(), 2u);
    for (QdJob *j : jobs) {
        daemon.deleteJob(j);
        j->rel_ref("test");
    }
}

TEST_F(RegistryTest, JobWithoutStepsInsertsOnlyTheJobRecord) {
    QdJob *j = make_job("hostA", 1, {});
    EXPECT_EQ(daemon.insertJob(j, 0), 0);
    EXPECT_EQ(daemon.registry.jobCount(), 1);
    EXPECT_EQ(daemon.stepCount(), 0);
    EXPECT_EQ(job_refs("hostA.1"), 1);
    daemon.deleteJob(j);
    j->rel_ref("test");
}

TEST_F(RegistryTest, RefusedInsertionsLeaveTreesAndCountsAsTheyWere) {
    LogCapture log(D_ALWAYS);
    QdJob *first = make_job("hostA", 5, {0});
    ASSERT_EQ(daemon.insertJob(first, 0), 0);

    // Each of these is refused, and the schedd goes on.
    QdJob *sameId = make_job("hostA", 5, {0, 1});
    QdJob *twiceTheSameStep = make_job("hostA", 6, {0, 0});
    QdJob *notASchedd = make_job("hostA", 9, {0});
    JobStep *core = new JobStep();
    core->number = 1;
    notASchedd->addStep(core);
    struct Case {
        QdJob *job;
        const char *line;
    } cases[] = {
        {nullptr, nullptr},
        {sameId, "insertJob: ATTENTION Job hostA.5 is a duplicate.\n"},
        {twiceTheSameStep, "insertJob: Cannot insert Step hostA.6.0 into ScheddStep tree.\n"},
        {notASchedd, "insertJob: Cannot insert Step hostA.9.1 into ScheddStep tree.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line ? c.line : "null job");
        EXPECT_EQ(daemon.insertJob(c.job, 0), 1);
        EXPECT_EQ(daemon.registry.jobCount(), 1);
        EXPECT_EQ(daemon.stepCount(), 1);
        EXPECT_EQ(job_refs("hostA.5"), 2);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        if (c.job) {
            EXPECT_EQ(c.job->display_ref(), 1);
        }
    }
    EXPECT_TRUE(log.contains("insertJob: ATTENTION Job hostA.9 is refused; it is not inserted.\n"));

    // A single step that is present.
    ScheddStep *r = daemon.findStep(string("hostA.5.0"), "test");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(daemon.registry.insertStep(step_of(first, 0), 0), nullptr);
    EXPECT_EQ(r->display_ref(), 2);
    EXPECT_TRUE(log.contains("insertStep: ATTENTION Step hostA.5.0 is a duplicate.\n"));
    r->rel_stepRef("test");

    daemon.deleteJob(first);
    for (QdJob *j : {first, sameId, twiceTheSameStep, notASchedd}) j->rel_ref("test");
}

// A job whose first step was inserted and counted, and whose second step
// cannot be (not a schedd step): the first step's record leaves the
// counters and its machine's queue as well as the tree.
TEST_F(RegistryTest, AJobRefusedAtALaterStepGivesBackTheCountsAndQueuesOfTheEarlierOnes) {
    struct Case {
        const char *name;
        int state;
        int hold;
        int status;  // of the first step on its machine
    } cases[] = {
        {"running on its machine", Step::RUNNING, 0, 1},
        {"pending on its machine", Step::PENDING, 0, 4},
        {"idle and held", Step::IDLE, 1, 0},
    };
    int number = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScheddMachine *m = new ScheddMachine("m0");
        m->get_ref("test");
        QdJob *j = make_job("hostA", number++, {0});
        QdStep *first = step_of(j, 0);
        first->state_code = c.state;
        first->editStepVars().hold = c.hold;
        first->addMachine(*m, c.status);
        JobStep *core = new JobStep();
        core->number = 1;
        j->addStep(core);

        EXPECT_EQ(daemon.insertJob(j, 0), 1);
        EXPECT_EQ(daemon.registry.jobCount(), 0);
        EXPECT_EQ(daemon.stepCount(), 0);
        for (int i = 0; i < 13; i++) EXPECT_EQ(daemon.stepCounts[i], 0) << "counter " << i;
        EXPECT_EQ(m->stepList.count(), 0);
        EXPECT_EQ(j->display_ref(), 1);

        j->rel_ref("test");
        m->rel_ref("test");
    }
}

TEST_F(RegistryTest, RecordHeldPastDeleteStaysValidAndTakesItsJobRecordWithIt) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    QdJob *j = make_job("hostB", 3, {0, 1});
    ASSERT_EQ(daemon.insertJob(j, 0), 0);
    ScheddStep *held = daemon.findStep(string("hostB.3.1"), "holder");
    ASSERT_NE(held, nullptr);
    daemon.deleteJob(j);
    EXPECT_EQ(daemon.registry.jobCount(), 0);
    EXPECT_EQ(daemon.stepCount(), 0);
    // The caller's record still works, and its job record and job with it.
    EXPECT_EQ(held->stepId(), "hostB.3.1");
    ASSERT_NE(held->jobRecord(), nullptr);
    EXPECT_EQ(held->jobRecord()->display_ref(), 1);
    EXPECT_EQ(held->jobRecord()->job(), j);
    held->Lock("test");
    held->UnLock("test");
    j->rel_ref("test");  // the record's reference keeps the job
    EXPECT_FALSE(
        log.contains("virtual ScheddStep::~ScheddStep(): Job hostB.3, jobRef count decremented to "
                     "0. Job deleted.\n"));
    held->rel_stepRef("holder");
    EXPECT_TRUE(log.contains(
        "holder: Step hostB.3.1 stepRef count decremented to 0. ScheddStep deleted.\n"));
    EXPECT_TRUE(
        log.contains("virtual ScheddStep::~ScheddStep(): Job hostB.3, jobRef count decremented to "
                     "0. Job deleted.\n"));
}

TEST_F(RegistryTest, FetchJobLeavesNoReferenceAndLogsTheTreeWhenAbsent) {
    LogCapture log(D_JOB);
    QdJob *a = make_job("hostC", 10, {0});
    QdJob *b = make_job("hostC", 9, {0});
    ASSERT_EQ(daemon.insertJob(a, 0), 0);
    ASSERT_EQ(daemon.insertJob(b, 0), 0);
    string id = "hostC.9";
    EXPECT_EQ(daemon.registry.fetchJob(id), b);
    EXPECT_EQ(job_refs("hostC.9"), 2);
    string absent = "hostC.11";
    EXPECT_EQ(daemon.registry.fetchJob(absent), nullptr);
    // Byte order of the ids: "hostC.10" before "hostC.9".
    std::vector<std::string> want = {"fetchJob: Display ScheddJobTree: \n", "Job id: hostC.10 \n",
                                     "Job id: hostC.9 \n"};
    EXPECT_EQ(log.lines(), want);
    daemon.deleteJob(a);
    daemon.deleteJob(b);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(RegistryTest, StepsFromTheSpoolCarryTheRecoveryMark) {
    QdJob *spooled = make_job("hostD", 1, {0});
    QdJob *fresh = make_job("hostD", 2, {0});
    ASSERT_EQ(daemon.insertJob(spooled, 1), 0);
    ASSERT_EQ(daemon.insertJob(fresh, 0), 0);
    ScheddStep *a = daemon.registry.getStep(step_of(spooled, 0), "test");
    ScheddStep *b = daemon.registry.getStep(step_of(fresh, 0), "test");
    EXPECT_EQ(a->flags & ScheddStep::FROM_SPOOL, ScheddStep::FROM_SPOOL);
    EXPECT_EQ(b->flags & ScheddStep::FROM_SPOOL, 0);
    daemon.deleteJob(spooled);
    daemon.deleteJob(fresh);
    spooled->rel_ref("test");
    fresh->rel_ref("test");
}

// Insertion holds the step's write lock around the state hook, never the
// tree lock (the hook may end the job, which takes the tree lock on a
// thread of its own).
class LookingDaemon : public QdDaemon {
  public:
    void enqueueStep(ScheddStep *r) override {
        seen += registry.globalScheddTreeLock.value() == 1 && r->step()->stepLock().value() < 1;
    }
    int seen = 0;
};

TEST(RegistryLocking, EnqueueHookRunsUnderTheStepLockWithoutTheTreeLock) {
    LookingDaemon d;
    QdJob *j = make_job("hostE", 1, {0, 1, 2});
    ASSERT_EQ(d.insertJob(j, 0), 0);
    EXPECT_EQ(d.seen, 3);
    // The step locks were released again.
    EXPECT_EQ(step_of(j, 2)->stepLock().value(), 1);
    d.deleteJob(j);
    j->rel_ref("test");
}

TEST(RegistryLocking, TracesNameTheCallerAndTheLockMode) {
    QdDaemon d;
    QdJob *j = make_job("hostF", 1, {0});
    LogCapture log(D_LOCKING);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    string id = "hostF.1";
    ScheddJob *r = d.findJob(id);
    r->rel_ref("test");
    EXPECT_TRUE(
        log.contains("QdDaemon::insertJob: Attempting to get globalScheddTreeLock, value = 1\n"));
    EXPECT_TRUE(log.contains("QdDaemon::insertJob: Got globalScheddTreeLock lock, value = 0\n"));
    EXPECT_TRUE(
        log.contains("ScheddStep* QdDaemon::insertStep(QdStep*, int): Attempting to get share of "
                     "globalScheddTreeLock, value = 1\n"));
    EXPECT_TRUE(log.contains("QdDaemon::findJob: Releasing globalScheddTreeLock, value = 0\n"));
    EXPECT_TRUE(
        log.contains("virtual ScheddJob* QdDaemon::doGetJob(QdJob*): Job hostF.1, jobRef count "
                     "incremented to 1.\n"));
    EXPECT_TRUE(log.contains("insertStep: Step hostF.1.0 reference count incremented to 1.\n"));
    d.deleteJob(j);
    j->rel_ref("test");
}

// Look-ups share the tree lock while jobs come and go; every reference a
// look-up took is given back and nothing is left over.
TEST(RegistryLocking, ConcurrentLookupsInsertionsAndDeletions) {
    int live = Context::live_objects();
    {
        QdDaemon d;
        QdJob *stable = make_job("hostG", 0, {0});
        ASSERT_EQ(d.insertJob(stable, 0), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> misses{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; t++)
            readers.emplace_back([&] {
                while (!stop) {
                    ScheddStep *r = d.findStep(string("hostG.0.0"), "reader");
                    if (r == nullptr) {
                        misses++;
                        continue;
                    }
                    r->ShareLock("reader");
                    r->UnLock("reader");
                    r->rel_stepRef("reader");
                    if (ScheddStep *other = d.findStep(string("hostG.1.0"), "reader"))
                        other->rel_stepRef("reader");
                }
            });
        for (int i = 0; i < 200; i++) {
            QdJob *j = make_job("hostG", 1, {0, 1});
            ASSERT_EQ(d.insertJob(j, 0), 0);
            d.deleteJob(j);
            j->rel_ref("test");
        }
        stop = true;
        for (std::thread &t : readers) t.join();
        EXPECT_EQ(misses.load(), 0);
        EXPECT_EQ(job_refs_of(d, "hostG.0"), 2);
        d.deleteJob(stable);
        stable->rel_ref("test");
    }
    EXPECT_EQ(Context::live_objects(), live);
}

// The folders below reach the daemon only through these interfaces: each
// one's current instance is the daemon for exactly its lifetime, so that
// nothing reaches a daemon that is gone.
TEST(DaemonInterfaces, TheDaemonIsEachInterfacesCurrentForItsLifetime) {
    {
        QdDaemon d;
        EXPECT_EQ(ScheddRegistry::current(), static_cast<ScheddRegistry *>(&d));
        EXPECT_EQ(ScheddStepOrders::current(), static_cast<ScheddStepOrders *>(&d));
        EXPECT_EQ(ScheddCmReports::current(), static_cast<ScheddCmReports *>(&d));
        EXPECT_EQ(ScheddRemoteJobs::current(), static_cast<ScheddRemoteJobs *>(&d));
        EXPECT_EQ(ScheddSpoolAccess::current(), static_cast<ScheddSpoolAccess *>(&d));
        EXPECT_EQ(ScheddHistoryAccess::current(), static_cast<ScheddHistoryAccess *>(&d));
        EXPECT_EQ(ScheddStepHost::current(), static_cast<ScheddStepHost *>(&d));
        EXPECT_EQ(&static_cast<ScheddStepHost &>(d).steps(), &d.stepMachine);
        EXPECT_EQ(ScheddIntakeHost::current(), static_cast<ScheddIntakeHost *>(&d));
        EXPECT_EQ(ScheddCmLink::current(), &d.cmLink);
        EXPECT_EQ(ScheddDaemonControl::current(), &d.control);
        EXPECT_EQ(d.ownMachine(), d.cmLink.ownMachine());
        // A drain by a command is one before any spool failure; a resume
        // clears it, and the spool's own drain does not set it.
        d.control.drain(false);
        EXPECT_EQ(d.spoolFailure.drainedBefore, 1);
        d.control.resume(false);
        EXPECT_EQ(d.spoolFailure.drainedBefore, 0);
        d.control.drain(true);
        EXPECT_EQ(d.spoolFailure.drainedBefore, 0);
        EXPECT_EQ(d.scheddState, int(QdDaemon::DRAINED));
        d.control.resume(false);
        // The services the daemon owns keep their state under its names.
        d.scheddState = QdDaemon::DRAINING;
        EXPECT_EQ(d.stepMachine.scheddState, int(ScheddStepHost::DRAINING));
        // The counts under their lock: the drain above started the central
        // manager's update timer, whose thread reads them.
        {
            MZ_WRITE_HOLD(counts, d.count_lock, "count_lock");
            d.stepCounts[QdDaemon::RUNNING_COUNT] = 2;
            EXPECT_EQ(d.stepMachine.stepCounts[ScheddStepMachine::RUNNING_COUNT], 2);
        }
        EXPECT_FALSE(d.control.idle());
        {
            MZ_WRITE_HOLD(counts, d.count_lock, "count_lock");
            d.stepCounts[QdDaemon::RUNNING_COUNT] = 0;
        }
        EXPECT_TRUE(d.control.idle());
        EXPECT_EQ(&d.count_lock, &d.stepMachine.count_lock);
        EXPECT_EQ(&d.performanceCounts[0], &d.stepMachine.performanceCounts[0]);
        d.accountingFlags = ACCT_RESERVATION_BIT;
        EXPECT_EQ(d.history.accountingFlags.load(), ACCT_RESERVATION_BIT);
        EXPECT_EQ(&d.historyLock(), &d.history.historyObjectsLock);
    }
    EXPECT_EQ(ScheddRegistry::current(), nullptr);
    EXPECT_EQ(ScheddStepOrders::current(), nullptr);
    EXPECT_EQ(ScheddCmReports::current(), nullptr);
    EXPECT_EQ(ScheddRemoteJobs::current(), nullptr);
    EXPECT_EQ(ScheddSpoolAccess::current(), nullptr);
    EXPECT_EQ(ScheddHistoryAccess::current(), nullptr);
    EXPECT_EQ(ScheddStepHost::current(), nullptr);
    EXPECT_EQ(ScheddIntakeHost::current(), nullptr);
    EXPECT_EQ(ScheddCmLink::current(), nullptr);
    EXPECT_EQ(ScheddDaemonControl::current(), nullptr);
}

}  // namespace
