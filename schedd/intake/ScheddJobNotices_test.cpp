#include "schedd/intake/ScheddJobNotices.h"

#include <gtest/gtest.h>

#include <vector>

#include "coremz/net/AllCommands.h"
#include "coremz/wire/Context.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"

namespace {

ScheddJob *job_record(int number) {
    QdJob *j = new QdJob();
    j->schedd_host = "hostA";
    j->number = number;
    QdStep *s = new QdStep();
    s->number = 0;
    j->addStep(s);
    j->get_ref("test");
    ScheddJob *r = new ScheddJob(j);
    r->get_ref("test");
    j->rel_ref("test");
    return r;
}

// A notice takes jobs while it is open and holds each until it goes; it
// closes when full, when told, and when it leaves its queue.
TEST(JobNoticeBatch, JobsJoinAnOpenNoticeUpToTheLimitAndNotAfterItCloses) {
    int live = Context::live_objects();
    std::vector<ScheddJob *> records;
    for (int i = 0; i < JobArrivedOutboundTransaction::BATCH_LIMIT + 2; i++)
        records.push_back(job_record(i + 1));
    struct Case {
        const char *what;
        int added;        // jobs offered after the first
        bool close;       // closed before the last offer
        int want_count;   // jobs the notice carries
        bool last_taken;  // the last offer was taken
    };
    const Case cases[] = {
        {"a few jobs", 3, false, 4, true},
        {"up to the limit", JobArrivedOutboundTransaction::BATCH_LIMIT - 1, false,
         JobArrivedOutboundTransaction::BATCH_LIMIT, true},
        {"one past the limit", JobArrivedOutboundTransaction::BATCH_LIMIT, false,
         JobArrivedOutboundTransaction::BATCH_LIMIT, false},
        {"after it closed", 2, true, 2, false},
    };
    for (const Case &c : cases) {
        JobArrivedOutboundTransaction *tx =
            new JobArrivedOutboundTransaction(MZ_CMD_JOB_NEW, records[0]);
        tx->get_ref("test");
        bool taken = true;
        for (int i = 1; i <= c.added; i++) {
            if (c.close && i == c.added) tx->close();
            taken = tx->add(records[i]);
        }
        EXPECT_EQ(c.want_count, tx->jobCount()) << c.what;
        EXPECT_EQ(c.last_taken, taken) << c.what;
        EXPECT_EQ(records[0]->job(), tx->job()) << c.what;
        // Each job carried holds its record.
        EXPECT_EQ(2, records[1]->display_ref()) << c.what;
        tx->rel_ref("test");
        EXPECT_EQ(1, records[1]->display_ref()) << c.what;
    }
    // Leaving the queue closes it too.
    JobArrivedOutboundTransaction *tx = new JobArrivedOutboundTransaction(MZ_CMD_JOB_NEW, nullptr);
    tx->get_ref("test");
    EXPECT_EQ(0, tx->jobCount());
    EXPECT_EQ(nullptr, tx->job());
    tx->dequeued();
    EXPECT_FALSE(tx->add(records[0]));
    tx->rel_ref("test");
    for (ScheddJob *r : records) r->rel_ref("test");
    EXPECT_EQ(live, Context::live_objects());
}

}  // namespace
