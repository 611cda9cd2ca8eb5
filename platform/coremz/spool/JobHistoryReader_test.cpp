// The job history reader on files written as the schedd writes them: jobs
// come back whole, a record that holds no job is passed over, and a file
// that is damaged or not a history file at all ends the reading with an
// error instead of a crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "coremz/model/DispatchUsage.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/spool/JobHistoryReader.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/FileRecordStream.h"
#include "testing/MzTestCluster.h"

namespace {

// Holds the writer and the reader side for one history file in a temporary directory: job builds a
// job, append adds any element to the file as one record, and read_all turns what the reader
// returns into comparable text.
class JobHistoryReaderTest : public ::testing::Test {
  protected:
    std::string path() const { return dir.path() + "/history"; }
    // Takes an Element rather than a Job so that a test can also write a record that holds
    // something else. The caller keeps its reference and releases it itself.
    void append(Element *e) {
        FileDesc *fd = FileDesc::open(path().c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
        ASSERT_NE(nullptr, fd);
        {
            // The stream must be gone before the descriptor under it is deleted, hence the inner
            // scope.
            FileRecordStream out(fd);
            out.setRouteFlag(Step::HISTORY_ROUTE_FLAG);
            ASSERT_TRUE(out.beginRecord() && Element::route_encode(out, e) && out.endRecord());
        }
        delete fd;
    }
    // Returns the job with the reference "test" held, which the caller gives back with rel_ref.
    // The usage values are the same for each job, so a job read back whole ends in
    // ":1:7:node1/3/vacate".
    Job *job(int number, const char *name) {
        Job *j = new Job();
        j->get_ref("test");
        j->schedd_host = "sched1";
        j->number = number;
        j->name = name;
        j->credential()->user_name = "ann";
        Step *s = new JobStep();
        s->number = 0;
        s->state_code = Step::COMPLETED;
        s->completion_code = 256;
        s->usage_total().step_rusage.ru_utime.tv_sec = 7;
        DispatchUsage *du = new DispatchUsage();
        du->starter_rusage.ru_stime.tv_sec = 3;
        du->addEvent(string("vacate"), 1700000000);
        s->machineUsage(string("node1"))->addDispatchUsage(du);
        j->addStep(s);
        return j;
    }
    // Reads the file: "<job id>:<name>:<steps>" per job, the last status.
    std::vector<std::string> read_all(int &status, JobHistoryReader &r) {
        std::vector<std::string> out;
        EXPECT_EQ(0, r.open());
        // A null job ends the loop both at the end of the file and on damage; status is 0 for the
        // first and -1 for the second.
        while (Job *j = r.next(status)) {
            UiLink<Step> *cur = nullptr;
            Step *s = j->getFirstStep(cur);
            // The usage tree: machine, dispatch, event.
            std::string tree;
            UiLink<MachineUsage> *mcur = nullptr;
            MachineUsage *mu = s ? s->machine_usage.next(mcur) : nullptr;
            // The tree text stays empty unless the machine has exactly one dispatch, so a lost or
            // doubled dispatch shows up as a mismatch.
            if (mu && mu->dispatches.count() == 1) {
                UiLink<DispatchUsage> *dcur = nullptr;
                DispatchUsage *du = mu->dispatches._list.next(dcur);
                UiLink<EventUsage> *ecur = nullptr;
                EventUsage *ev = du->events._list.next(ecur);
                tree = std::string(mu->machine_name.data()) + "/" +
                       std::to_string(du->starter_rusage.ru_stime.tv_sec) + "/" +
                       (ev ? ev->event_name.data() : "");
            }
            // Two more fields follow the step count: the step's CPU seconds, or -1 without a step,
            // and the usage tree. Job 1 reads "sched1.1:first:1:7:node1/3/vacate".
            out.push_back(std::string(j->id().data()) + ":" + j->name.data() + ":" +
                          std::to_string(j->stepCount()) + ":" +
                          std::to_string(s ? s->usage_total().step_rusage.ru_utime.tv_sec : -1) +
                          ":" + tree);
            // The reader hands each job over with a reference under its own name. It is released
            // once the text has been copied out.
            j->rel_ref("JobHistoryReader");
        }
        return out;
    }

    mztest::TempDir dir{"mzjhr"};
};

TEST_F(JobHistoryReaderTest, JobsComeBackAndARecordWithoutAJobIsPassedOver) {
    Job *a = job(1, "first");
    Job *b = job(2, "second");
    Status *other = new Status();
    other->get_ref("test");
    append(a);
    append(other);
    append(b);
    JobHistoryReader r(path().c_str());
    // 9 is neither of the results expected from the reader, so the check of status shows that next
    // set it.
    int status = 9;
    auto jobs = read_all(status, r);
    EXPECT_EQ(0, status);
    EXPECT_EQ((std::vector<std::string>{"sched1.1:first:1:7:node1/3/vacate",
                                        "sched1.2:second:1:7:node1/3/vacate"}),
              jobs);
    // records counts the two jobs and leaves out the Status, which appears under skipped instead.
    EXPECT_EQ(2, r.records());
    EXPECT_EQ(1, r.skipped());
    a->rel_ref("test");
    b->rel_ref("test");
    other->rel_ref("test");
}

TEST_F(JobHistoryReaderTest, DamagedOrForeignFilesEndWithAnError) {
    Job *a = job(1, "first");
    append(a);
    a->rel_ref("test");
    // The bytes of one valid record, kept in memory so that the cases below can cut them short or
    // place them after junk.
    const std::string good = mztest::read_file(path());
    // jobs is the number of jobs delivered before the error. In the first case a whole record
    // precedes a copy that lacks its last 9 bytes, so one job still comes back.
    struct Case {
        const char *what;
        std::string content;
        size_t jobs;
    } cases[] = {
        {"the last record cut short", good + good.substr(0, good.size() - 9), 1},
        {"a text file", "this is not a history file at all\n", 0},
        {"a mark claiming the whole address space", std::string("\xff\xff\xff\xf0", 4), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mztest::TestCluster::write_file(path(), c.content);
        JobHistoryReader r(path().c_str());
        int status = 9;
        auto jobs = read_all(status, r);
        EXPECT_EQ(-1, status);
        EXPECT_EQ(c.jobs, jobs.size());
        EXPECT_FALSE(r.error().empty());
    }
    // A record whose framing is whole but whose bytes are not a job.
    std::string junk =
        std::string("\x80\x00\x00\x08", 4) + std::string("\x00\x00\x00\x33\xff\xff\xff\xff", 8);
    // The junk comes first, followed by a good record. The reader has to find the next record
    // after passing over the bad one, so the result is one job, one skipped record and status 0.
    mztest::TestCluster::write_file(path(), junk + good);
    JobHistoryReader r(path().c_str());
    int status = 9;
    auto jobs = read_all(status, r);
    EXPECT_EQ(0, status);
    EXPECT_EQ(1u, jobs.size());
    EXPECT_EQ(1, r.skipped());
}

// After a failed open, next returns null with status -1, so a read loop ends at once and still
// reports the error.
TEST_F(JobHistoryReaderTest, AMissingFileCannotBeOpened) {
    JobHistoryReader r((dir.path() + "/none").c_str());
    EXPECT_EQ(-1, r.open());
    int status = 9;
    EXPECT_EQ(nullptr, r.next(status));
    EXPECT_EQ(-1, status);
}

}  // namespace
