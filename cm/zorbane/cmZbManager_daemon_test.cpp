// The manager's services beside the load: the drain file, the bridge's
// jobs matched to steps and partitions, and the Zorbane job counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cm/testing/ZbSimFixture.h"
#include "testing/LogCapture.h"

namespace {

// Returns the ids in the order of the machine's list, so the expected lists in the cases below
// have to be written in that order (R100 before R010). On the way it checks that drained_mark and
// drained agree on each base partition, drained or not.
std::vector<std::string> drained(cmZbMachine &m) {
    std::vector<std::string> out;
    // The null cursor starts the walk at the head of the list; next() moves it on, so the loop is
    // bounded by count().
    UiLink<ZbBP> *cur = nullptr;
    for (int i = 0; i < m.bps.count(); i++) {
        cmZbBP *bp = static_cast<cmZbBP *>(m.bps._list.next(cur));
        EXPECT_EQ(bp->drained_mark, bp->drained != 0);
        if (bp->drained_mark) out.push_back(bp->id.data());
    }
    return out;
}

// Gives each test a freshly loaded 2x2x1 machine, four base partitions, and a path for the drain
// file inside the simulator's directory. The file itself is not created here.
class ZbDrainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(t.sim.ok());
        ASSERT_EQ(0, t.load(2));
        file = t.sim.base + "/drain";
    }
    // The environment belongs to the whole process, so a value left set would reach the tests that
    // run after this one.
    void TearDown() override { ::unsetenv("MZ_BP_DRAIN_FILE"); }
    cmZbTestMachine t{zbsim::generate(2, 2, 1)};
    std::string file;
};

// The cases run against one model, so each also shows that the marks of the case before are
// dropped: the empty file comes after R110 was drained and must leave nothing marked.
TEST_F(ZbDrainTest, PatternsDrainTheBasePartitionsTheyMatch) {
    const std::string long_line(300, 'x');
    const struct {
        const char *what;
        std::string text;
        std::vector<std::string> drained;
    } cases[] = {
        {"a pattern for two, a comment line", "R.00\n#R010\n", {"R000", "R100"}},
        {"a pattern with a comment is ignored whole", "R010 # not this\n  R110  \n", {"R110"}},
        {"an empty file drains nothing", "", {}},
        {"a line too long is skipped, the lines after it count", long_line + "\nR010\n", {"R010"}},
        {"every base partition", "^R\n", {"R000", "R100", "R010", "R110"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The unnamed stream truncates the file and closes it at the end of the statement, so the
        // text is on disk before readBPDrainFile opens it.
        std::ofstream(file) << c.text;
        ::setenv("MZ_BP_DRAIN_FILE", file.c_str(), 1);
        // Made anew in each pass, so that a skip message from one case cannot be found in the
        // next.
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(0, t.manager.readBPDrainFile(t.model.get()));
        EXPECT_EQ(c.drained, drained(*t.model));
        bool skipped = false;
        for (const std::string &l : log.lines())
            if (l.find("line 1 of the drain file") != std::string::npos) skipped = true;
        // The test is on the length of the whole text, which serves because one case alone is that
        // long: 300 + 1 + 5 = 306 characters, with the long line first. A new case of many short
        // lines adding up to more than 254 would need another condition.
        EXPECT_EQ(c.text.size() > 254, skipped);
    }
}

TEST_F(ZbDrainTest, NoFileUndrainsEverything) {
    std::ofstream(file) << "R000\n";
    ::setenv("MZ_BP_DRAIN_FILE", file.c_str(), 1);
    ASSERT_EQ(0, t.manager.readBPDrainFile(t.model.get()));
    // Makes sure there is a mark to lose; without it the empty list after the -1 below would prove
    // nothing.
    ASSERT_EQ(1u, drained(*t.model).size());
    ::unsetenv("MZ_BP_DRAIN_FILE");
    EXPECT_EQ(-1, t.manager.readBPDrainFile(t.model.get()));
    EXPECT_TRUE(drained(*t.model).empty());
    ::setenv("MZ_BP_DRAIN_FILE", file.c_str(), 1);
    // Drains R000 again, so that the missing file is tried on a model that has a mark to clear.
    ASSERT_EQ(0, t.manager.readBPDrainFile(t.model.get()));
    ::setenv("MZ_BP_DRAIN_FILE", (file + ".missing").c_str(), 1);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(-1, t.manager.readBPDrainFile(t.model.get()));
    EXPECT_TRUE(drained(*t.model).empty());
    // Fatal, because the next line indexes the first log line.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(std::string::npos, log.lines()[0].find("Cannot open drain bp file"));
}

// Of these seven jobs three qualify for partitionJobs: s.1.0, other.3.0 and other.4.0. The last
// two share P6, which leaves two entries. other.2.0 has a state that would qualify, so its empty
// partition is what keeps it out.
const char *jobs =
    "job id=s.1.0 partition=P1 state=1 dbid=11\n"
    "job id=s.2.0 partition=P2 state=0 dbid=12\n"
    "job id=s.3.0 partition=P3 state=3 dbid=13\n"
    "job id=other.1.0 partition=P5 state=5 dbid=15\n"
    "job id=other.2.0 partition= state=2 dbid=16\n"
    "job id=other.3.0 partition=P6 state=2 dbid=17\n"
    "job id=other.4.0 partition=P6 state=4 dbid=18\n";

TEST(ZbJobsTest, BridgeJobsGiveStepsTheirIdsAndPartitionsTheirJobs) {
    cmZbTestMachine t(zbsim::generate(1, 1, 1) + jobs);
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load(2));
    Vector<string> steps;
    Vector<int> db_ids, job_states;
    // The steps are in another order than the bridge's jobs and include one the bridge does not
    // know, so a match by position would fail. The -1 shows which ids loadJobs left alone.
    for (const char *s : {"s.3.0", "s.1.0", "nobody.1.0", "s.2.0"}) {
        steps.insert(string(s));
        db_ids.insert(-1);
    }
    ASSERT_EQ(0, t.manager.loadJobs(steps, db_ids, job_states));
    // A step gets its ids whatever the job's state: s.3.0 is matched here although its state 3
    // keeps P3 out of partitionJobs.
    EXPECT_EQ(13, db_ids[0]);
    EXPECT_EQ(3, job_states[0]);
    EXPECT_EQ(11, db_ids[1]);
    EXPECT_EQ(1, job_states[1]);
    EXPECT_EQ(-1, db_ids[2]);  // no bridge job
    EXPECT_EQ(12, db_ids[3]);
    // Only jobs with a partition and a state other than 0, 3 and 5; a later
    // job on a partition replaces an earlier one.
    const struct {
        const char *partition;
        const char *job;
    } want[] = {{"P1", "s.1.0"}, {"P2", nullptr}, {"P3", nullptr},
                {"P5", nullptr}, {"", nullptr},   {"P6", "other.4.0"}};
    for (const auto &w : want) {
        SCOPED_TRACE(w.partition);
        const string *job = t.manager.partitionToJob(string(w.partition));
        if (w.job == nullptr) {
            EXPECT_EQ(nullptr, job);
        } else {
            ASSERT_NE(nullptr, job);
            EXPECT_EQ(w.job, std::string(job->data()));
        }
    }
    EXPECT_EQ(2u, t.manager.partitionJobs.size());
    // A failed job list changes nothing; a fetch failing in the walk keeps
    // what the jobs before it recorded.
    ASSERT_EQ(0, t.sim.ctl("fail rm_get_jobs 1"));
    EXPECT_EQ(1, t.manager.loadJobs(steps, db_ids, job_states));
    EXPECT_EQ(2u, t.manager.partitionJobs.size());
    ASSERT_EQ(0, t.sim.ctl("fail rm_get_data 1 after 6"));
    rm_ZB_t *zb = nullptr;
    ASSERT_EQ(0, rm_get_ZB_p.load()(&zb));  // hands the library its failure
    rm_free_ZB_p.load()(zb);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(1, t.manager.loadJobs(steps, db_ids, job_states));
    // P6 from the first load is gone, since the map is rebuilt and not merged; P1 was recorded
    // before the fetch failed.
    EXPECT_EQ(1u, t.manager.partitionJobs.size());
    EXPECT_NE(nullptr, t.manager.partitionToJob(string("P1")));
    bool said = false;
    for (const std::string &l : log.lines())
        if (l.find("Unable to read job info from queried data (rm_get_data)") != std::string::npos)
            said = true;
    EXPECT_TRUE(said);
}

TEST(ZbJobCountsTest, CountsFollowWhatTheQueuesCounted) {
    enum { IDLE = 0, RUNNING = 3, VACATE_PENDING = 7, TERMINATED = 14 };
    const struct {
        const char *what;
        int enter, leave;  // states at enqueue and dequeue
        int jobs_in, running_in;
    } cases[] = {
        {"idle in and out", IDLE, IDLE, 1, 0},
        {"running in and out", RUNNING, RUNNING, 1, 1},
        {"vacate pending in, idle out", VACATE_PENDING, IDLE, 1, 1},
        {"terminated in and out", TERMINATED, TERMINATED, 0, 0},
        {"idle in, running out", IDLE, RUNNING, 1, 0},
        {"running in, terminated out", RUNNING, TERMINATED, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new manager for each case, so both counts start at 0.
        cmZbManager m;
        const int counted = m.incrementZbJobCounts(c.enter);
        // Starting from -1 shows that getZbJobCounts writes both values.
        int jobs = -1, running = -1;
        m.getZbJobCounts(jobs, running);
        EXPECT_EQ(c.jobs_in, jobs);
        EXPECT_EQ(c.running_in, running);
        // The queues take back exactly what was counted, whatever the state
        // is now: nothing drifts or goes below 0.
        m.releaseZbJobCounts(counted);
        m.getZbJobCounts(jobs, running);
        EXPECT_EQ(0, jobs);
        EXPECT_EQ(0, running);
        // The state-based form, as the counts' callers outside the queues
        // use it.
        m.incrementZbJobCounts(c.enter);
        m.decrementZbJobCounts(c.leave);
        m.getZbJobCounts(jobs, running);
        // The counts were back at 0 before this pair of calls, and the state-based form does not
        // stop at 0: terminated in and out gives 0 - 1 = -1 jobs, and idle in, running out gives
        // -1 running.
        EXPECT_EQ(c.jobs_in - 1, jobs);
        EXPECT_EQ(c.running_in - ((c.leave == RUNNING || c.leave == VACATE_PENDING) ? 1 : 0),
                  running);
    }
}

}  // namespace
