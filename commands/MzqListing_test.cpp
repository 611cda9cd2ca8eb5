/*
 * Checks the standard and -b listings against whole expected tables, and the id cutting and
 * reference counting against exact values. Jobs are built in memory, loaded into MzqRecords and
 * rendered, with the time zone set to UTC so that the dates in the expected text hold on any
 * machine. The fixture keeps one reference to each job it makes until the test ends; the -b test
 * stands outside the fixture and does its own setup and release.
 */
#include "commands/MzqListing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>

#include "commands/MzqStateNames.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/model/ZbTypes.h"

namespace {

// One step to build; flags comes last with a default, so a step without a hold can leave it out.
struct StepFixture {
    int state;
    int prio;
    int sysprio;
    const char *machine;  // first task instance; null for none
    int flags = 0;
};

class MzqListingTest : public ::testing::Test {
  protected:
    // tzset() makes the C library take up the changed TZ before any date is formatted.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Drops the reference job() took. The records of a test are local to its body, so they have
    // released theirs by then.
    void TearDown() override {
        for (Job *j : made) j->rel_ref("test");
    }
    // 1700000000 is 11/14 22:13 UTC.
    Job *job(const char *host, int number, const char *owner, int64_t queue_date,
             std::initializer_list<StepFixture> steps, const char *cls = "short") {
        Job *j = new Job();
        j->get_ref("test");
        j->schedd_host = host;
        j->number = number;
        j->queue_date = queue_date;
        j->credential()->user_name = owner;
        int n = 0;
        for (const StepFixture &fixture : steps) {
            // Steps are numbered from 0 in the order of the list, so the third entry of job 7 is
            // listed as 7.2.
            Step *s = static_cast<Step *>(Step::allocate());
            s->number = n++;
            s->state_code = fixture.state;
            s->user_priority = fixture.prio;
            s->sysprio = fixture.sysprio;
            s->flags = fixture.flags;
            s->editStepVars().step_class = cls;
            // A machine name needs a node, a task and a task instance to hang on; without one the
            // step gets no node, and its Running On text stays empty.
            if (fixture.machine) {
                Node *node = new Node();
                Task *t = new Task();
                TaskInstance *ti = new TaskInstance();
                ti->machine_name = fixture.machine;
                t->addInstance(ti);
                node->addTask(t);
                s->addNode(node);
            }
            j->addStep(s);
        }
        made.push_back(j);
        return j;
    }
    std::vector<Job *> made;
};

// Covers all three sort keys. The idle steps 6.0, 7.1 and 8.0 tie on rank and priority 5, so their
// dates decide; 8.1 has priority 2 and follows them. It shows H for its hold flag but still ranks
// as idle, ahead of 8.2 in the Hold state. The user priority 1000 is cut to "100" by the
// three-character PRI column.
TEST_F(MzqListingTest, OrderAllocAndSummary) {
    MzqRecords recs;
    recs.add(job("sched1.example.com", 7, "ann", 1700000000,
                 {{Step::COMPLETED, 50, 0, nullptr},
                  {Step::IDLE, 50, 5, "node3.example.com"},
                  {Step::RUNNING, 50, 0, "node7.example.com"}}));
    recs.add(job("sched1.example.com", 8, "bob", 1700000060,
                 {{Step::IDLE, 1000, 5, nullptr},
                  {Step::IDLE, 60, 2, nullptr, Step::FLAG_USER_HOLD},
                  {Step::HOLD, 50, 0, nullptr},
                  {23, 50, 0, nullptr}}));
    // Queued earlier than job 8 with the same priority: listed before it.
    recs.add(job("sched1.example.com", 6, "cy", 1699999940, {{Step::IDLE, 50, 5, nullptr}}));
    MzqCounts c;
    MzqListing l(false);
    std::string out = l.standard(recs.steps(), c);
    const char *want =
        "Id                       Owner      Submitted   ST PRI Class        Running On \n"
        "------------------------ ---------- ----------- -- --- ------------ -----------\n"
        "sched1.7.2               ann        11/14 22:13 R  50  short        node7      \n"
        "sched1.6.0               cy         11/14 22:12 I  50  short                   \n"
        "sched1.7.1               ann        11/14 22:13 I  50  short        (alloc)    \n"
        "sched1.8.0               bob        11/14 22:14 I  100 short                   \n"
        "sched1.8.1               bob        11/14 22:14 H  60  short                   \n"
        "sched1.8.2               bob        11/14 22:14 H  50  short                   \n"
        "sched1.7.0               ann        11/14 22:13 C  50  short                   \n";
    EXPECT_EQ(out, want);
    // The step in state 23 is neither listed nor counted; the held idle step
    // and the Hold step count as held; Completed is listed, not counted.
    EXPECT_EQ(c.total, 6);
    EXPECT_EQ(c.waiting, 3);
    EXPECT_EQ(c.running, 1);
    EXPECT_EQ(c.held, 2);
    EXPECT_EQ(c.pending, 0);
    EXPECT_EQ(MzqListing::summary(c, true),
              "6 job step(s) in queue, 3 waiting, 0 pending, 1 running, 2 held, 0 preempted\n");
    EXPECT_EQ(MzqListing::summary(c, false),
              "6 job step(s) in query, 3 waiting, 0 pending, 1 running, 2 held, 0 preempted\n");
}

// A job moved to another schedd's spool is listed under its id, which names
// the schedd it was made on; its schedd is the new one.
TEST_F(MzqListingTest, AMovedJobKeepsItsIdAndShowsItsNewSchedd) {
    // The two names are made to differ so that a mix-up between the step record's host and the job
    // record's host would show.
    MzqRecords recs;
    Job *j = job("newsched", 4, "ann", 1700000000, {{Step::IDLE, 50, 0, nullptr}});
    j->id_host = "oldsched";
    recs.add(j);
    ASSERT_EQ(1u, recs.steps().size());
    EXPECT_EQ("oldsched", recs.steps()[0]->host);
    EXPECT_EQ("newsched", recs.jobs()[0]->host);
}

// The cases take each branch in turn: both parts cut, the host alone, nothing, and the number
// alone. In the third the domain goes first, and 20 + 3 = 23 characters just fit beside the dot.
TEST_F(MzqListingTest, IdCutsWithAndWithoutWide) {
    struct Case {
        const char *host;
        int job, step, total, hw, nw;
        const char *cut, *wide;
    } cases[] = {
        {"abcdefghijklmnopqrst", 12345, 0, 24, 18, 5, "abcdefghijklmnopq-.1234-",
         "abcdefghijklmnopqrst.12345.0"},
        {"abcdefghijklmnopqrst", 55, 0, 24, 18, 5, "abcdefghijklmnopqr-.55.0",
         "abcdefghijklmnopqrst.55.0"},
        {"abcdefghijklmnopqrst.dom", 5, 0, 24, 18, 5, "abcdefghijklmnopqrst.5.0",
         "abcdefghijklmnopqrst.5.0"},
        {"hosttenchr", 123456789, 12, 17, 12, 4, "hosttenchr.12345-", "hosttenchr.123456789.12"},
    };
    MzqListing cut(false), wide(true);
    for (const Case &c : cases) {
        MzqStepRec s;
        s.host = c.host;
        s.job_number = c.job;
        s.step_number = c.step;
        EXPECT_EQ(cut.idString(s, c.total, c.hw, c.nw), c.cut);
        EXPECT_EQ(wide.idString(s, c.total, c.hw, c.nw), c.wide);
    }
}

// The same record is listed narrow and wide. Wide, the Id column grows to 20 + 1 + 7 = 28 and
// Owner to 18, and the separator must grow with them. Both calls add to the same counts, which are
// not checked here.
TEST_F(MzqListingTest, WideWidensIdOwnerClass) {
    MzqRecords recs;
    recs.add(job("abcdefghijklmnopqrst", 12345, "averylongownername", 1700000000,
                 {{Step::IDLE, 50, 0, nullptr}}, "a_very_long_class"));
    MzqCounts c;
    std::string narrow = MzqListing(false).standard(recs.steps(), c);
    EXPECT_NE(narrow.find("abcdefghijklmnopq-.1234- averylongo 11/14 22:13 I  50  a_very_long_ "),
              std::string::npos)
        << narrow;
    std::string wide = MzqListing(true).standard(recs.steps(), c);
    EXPECT_NE(wide.find("abcdefghijklmnopqrst.12345.0 averylongownername 11/14 22:13 I  50  "
                        "a_very_long_class"),
              std::string::npos)
        << wide;
    EXPECT_NE(wide.find("---------------------------- ------------------ "), std::string::npos);
}

TEST_F(MzqListingTest, EmptyAndRecordsReleaseReferences) {
    // Neither 23 nor -1 is a listed state, so the job has steps but the listing must come out
    // empty.
    Job *j = job("h", 1, "ann", 0, {{23, 50, 0, nullptr}, {-1, 50, 0, nullptr}});
    UiLink<Step> *cur = nullptr;
    Step *s = j->getFirstStep(cur);
    // get_ref() returns the count with the new reference included, so both starting values already
    // contain the probe's own.
    int job_refs = j->get_ref("probe");
    int step_refs = s->get_ref("probe");
    {
        MzqRecords recs;
        recs.add(j);
        recs.add(nullptr);
        // One more reference is held by the records and one is taken by this call, hence + 2; the
        // release that follows gives back the second alone.
        EXPECT_EQ(j->get_ref("probe"), job_refs + 2);
        j->rel_ref("probe");
        EXPECT_EQ(s->get_ref("probe"), step_refs + 2);
        s->rel_ref("probe");
        MzqCounts c;
        EXPECT_EQ(MzqListing(false).standard(recs.steps(), c), "");
        EXPECT_EQ(c.total, 0);
    }
    // The records are gone at this point, so the count is back at job_refs, and releasing the
    // first probe leaves one less.
    EXPECT_EQ(j->rel_ref("probe"), job_refs - 1);
    EXPECT_EQ(s->rel_ref("probe"), step_refs - 1);
}

}  // namespace

// -b: Zorbane steps only, under "_" separators; the job state, partition
// state, partition and size of a step that is not idle and has a partition.
TEST(MzqZorbaneListingTest, ListsZorbaneStepsWithTheirPartitions) {
    // This test does not use the fixture, so the zone is set here and the job is released at the
    // end.
    setenv("TZ", "UTC", 1);
    tzset();
    Job *j = new Job();
    j->get_ref("test");
    j->schedd_host = "sched1";
    j->number = 4;
    j->queue_date = 1700000000;
    j->credential()->user_name = "ann";
    struct Case {
        int state, job_type;
        const char *partition;
    } cases[] = {{Step::RUNNING, 4, "MZ26122901020301"},
                 {Step::IDLE, 4, "MZ26122901020302"},  // idle: no partition shown
                 {Step::RUNNING, 0, ""},               // serial: not listed
                 {Step::STARTING, 4, ""}};
    int n = 0;
    for (const Case &c : cases) {
        Step *s = static_cast<Step *>(Step::allocate());
        s->number = n++;
        s->state_code = c.state;
        s->job_type = c.job_type;
        s->zb_partition_allocated = c.partition;
        // Every step gets a size and both states, so the blank columns expected below come from
        // the idle or missing-partition rule and not from missing data.
        s->zb_size_allocated = 1024;
        s->zb_job_state = ZB_JOB_RUNNING;
        s->zb_partition_state = ZB_PARTITION_READY;
        j->addStep(s);
    }
    MzqRecords recs;
    recs.add(j);
    MzqCounts counts;
    std::string out = MzqListing(false, true).standard(recs.steps(), counts);
    // Order by rank: running, starting, idle. The starting step is not idle but has no partition,
    // so its last four columns are blank.
    const char *want =
        "Id                       Owner      Submitted   MZ ZB PT Partition        Size  \n"
        "________________________ __________ ___________ __ __ __ ________________ ______\n"
        "sched1.4.0               ann        11/14 22:13 R  RU RE MZ26122901020301 1024  \n"
        "sched1.4.3               ann        11/14 22:13 ST                              \n"
        "sched1.4.1               ann        11/14 22:13 I                               \n";
    EXPECT_EQ(out, want);
    // The serial step is dropped before counting, which leaves three of the four.
    EXPECT_EQ(counts.total, 3);
    // recs holds its own reference until the end of the scope, so the job outlives this release.
    j->rel_ref("test");
}
