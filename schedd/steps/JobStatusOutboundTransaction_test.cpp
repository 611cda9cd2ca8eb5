// The records of the step reports to the central manager: the items by
// kind and code, and the vacate-and-hold flag by the peer's version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "coremz/wire/MzStream.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

namespace {

// What a report wrote: the ints and strings in order (strings as they
// come, ints as text).
struct Written {
    std::string id;
    // Starts at -1 so that a dispatch time of 0 read back, as the report built from an id alone
    // expects, differs from one that was never read.
    int dispatch = -1;
    std::vector<int> ints;
    std::string text;
};

// Writes t's record into a buffer (its acknowledgement cannot be read
// there) and reads the items back; extraString reads one string after the
// dispatch time, extraInts that many ints.
Written run(JobStatusOutboundTransaction *t, int version, bool extraString, int extraInts) {
    // The inner block ends the writing stream before the same buffer is opened for reading.
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        out.setRemoteVersion(version);
        t->executeCommand(&out);
    }
    Written w;
    // Items come back in the order they were written: code, id, dispatch time, then the kind's own
    // item. The caller must ask for exactly what that kind writes, or a read here or the end check
    // below fails.
    MzStream in(&block, 1);
    int code = 0;
    string id;
    EXPECT_TRUE(in.route(code));
    EXPECT_EQ(t->command(), code);
    EXPECT_TRUE(in.route(id));
    w.id = id.data();
    EXPECT_TRUE(in.route(w.dispatch));
    if (extraString) {
        string s;
        EXPECT_TRUE(in.route(s));
        w.text = s.data();
    }
    for (int i = 0; i < extraInts; i++) {
        int v = 0;
        EXPECT_TRUE(in.route(v));
        w.ints.push_back(v);
    }
    // Nothing more in the record.
    int more = 0;
    // This read has to fail. An item written beyond those asked for would make it succeed, so the
    // check also proves that a flag meant to be left out was not sent.
    EXPECT_FALSE(in.route(more));
    free(block.dptr);
    return w;
}

class ReportRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        job = new QdJob();
        job->get_ref("test");
        // Host, job number and step number make up the id the tests expect: hostA, 5 and 1 give
        // "hostA.5.1".
        job->schedd_host = "hostA";
        job->number = 5;
        step = new QdStep();
        step->number = 1;
        step->dispatch_time = 1700000000;
        job->addStep(step);
        record = new ScheddStep(step);
        record->get_stepRef("test");
    }
    void TearDown() override {
        record->rel_stepRef("test");
        job->rel_ref("test");
    }
    template <class T>
    Written send(T *t, int version, bool s, int n) {
        // The reference spans the whole run, because run still asks t for its command code after
        // executing it. Callers pass a fresh object and do not touch it again.
        t->get_ref("test");
        Written w = run(t, version, s, n);
        t->rel_ref("test");
        return w;
    }
    QdJob *job;
    QdStep *step;
    ScheddStep *record;
};

TEST_F(ReportRecordTest, ItemsByKindCodeAndPeerVersion) {
    // Both the vacate flag and the user hold are set for every case, so a missing flag item can
    // only come from the code or the peer's version. Code 12 is expected to carry it at version
    // 192 but not at 191, and code 177 not even at 194.
    step->vacateFlag = 1;
    step->flags |= Step::FLAG_USER_HOLD;
    struct Case {
        const char *what;
        int code;
        int version;
        int ints;  // after the dispatch time
    } cases[] = {
        {"StartingJob", 114, 194, 0},       {"JobStarted", 9, 194, 0},
        {"JobRemoved", 8, 194, 0},          {"PreemptedJob", 98, 194, 0},
        {"JobVacated to 191", 12, 191, 0},  {"JobVacated to 192", 12, 192, 1},
        {"remote JobVacated", 177, 194, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Written w =
            send(new JobStatusOutboundTransaction(c.code, record), c.version, false, c.ints);
        EXPECT_EQ("hostA.5.1", w.id);
        EXPECT_EQ(1700000000, w.dispatch);
        // The count also picks the expected content: 0 means no ints at all, 1 means the single
        // value 1.
        EXPECT_EQ(c.ints ? std::vector<int>{1} : std::vector<int>{}, w.ints);
    }
    Written done = send(new CMCompletionOutboundTransaction(10, record, 137), 194, false, 1);
    EXPECT_EQ(std::vector<int>{137}, done.ints);
    Written rej = send(new CMRejectOutboundTransaction(11, record, string("m7")), 194, true, 0);
    EXPECT_EQ("m7", rej.text);
    // An empty machine name must still arrive as an item of its own, so the string read succeeds
    // and the record ends after it.
    Written empty = send(new CMRejectOutboundTransaction(174, record, string()), 194, true, 0);
    EXPECT_EQ("", empty.text);
}

TEST_F(ReportRecordTest, AReportFromAStepIdAloneCarriesDispatchTimeZero) {
    Written w = send(new JobStatusOutboundTransaction(8, string("hostB.9.0")), 194, false, 0);
    EXPECT_EQ("hostB.9.0", w.id);
    EXPECT_EQ(0, w.dispatch);
}

TEST(ReportCodes, LocalAndRemoteCodesOfEachState) {
    // A code of 0 means no report. PREEMPTED has a local code, 98, but no remote one, while NOTRUN
    // and IDLE have neither.
    struct Case {
        int state, local, remote;
    } cases[] = {
        {Step::PENDING, 114, 179}, {Step::RUNNING, 9, 175}, {Step::COMPLETED, 10, 178},
        {Step::REJECTED, 11, 174}, {Step::REMOVED, 8, 176}, {Step::VACATED, 12, 177},
        {Step::PREEMPTED, 98, 0},  {Step::NOTRUN, 0, 0},    {Step::IDLE, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.local, JobStatusOutboundTransaction::localCode(c.state)) << c.state;
        EXPECT_EQ(c.remote, JobStatusOutboundTransaction::remoteCode(c.state)) << c.state;
    }
}

}  // namespace
