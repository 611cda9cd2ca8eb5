// A group of step reports on one connection: the reports go out back to
// back before any answer is read, each as a single report writes it; an
// answered report leaves the group, an unanswered one is sent again, and a
// sent or closed group takes no more.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/steps/JobReportGroup.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"

namespace {

// One report as the central manager reads it.
struct Read {
    int code = -1;
    std::string id;
    int dispatch = -1;
    int extra = -1;  // the completion code of a JobCompleted report
};

// A central manager on the far end of a socket pair: reads `expect`
// reports, all of them before it answers any (a sender that waited for
// each answer would never send the second: its read then ends on the
// connection's time-out and the test fails), then answers the first
// `answers` with 1 and closes the connection.
struct FakeCm {
    std::vector<Read> got;
    bool read_all = false;
    void serve(FileDesc *fd, size_t expect, size_t answers) {
        MzStream s(fd);
        s.decode();
        for (size_t i = 0; i < expect; i++) {
            Read r;
            string id;
            if (!s.skiprecord() || !s.route(r.code) || !s.route(id) || !s.route(r.dispatch)) return;
            if (r.code == 10 && !s.route(r.extra)) return;
            r.id = id.data();
            got.push_back(r);
        }
        read_all = true;
        s.encode();
        for (size_t i = 0; i < answers; i++) {
            int ack = 1;
            if (!s.route(ack) || !s.endofrecord(1)) return;
        }
    }
};

class JobReportGroupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        job = new QdJob();
        job->get_ref("test");
        job->schedd_host = "hostA";
        job->number = 5;
        for (int n = 0; n < 3; n++) {
            QdStep *step = new QdStep();
            step->number = n;
            step->dispatch_time = 1700000000 + n;
            job->addStep(step);
            ScheddStep *record = new ScheddStep(step);
            record->get_stepRef("test");
            records.push_back(record);
        }
    }
    void TearDown() override {
        for (ScheddStep *r : records) r->rel_stepRef("test");
        job->rel_ref("test");
    }
    // Sends group to a fake central manager; the group's result.
    int send(JobReportGroup *group, FakeCm &cm, size_t expect, size_t answers) {
        FileDesc *a = nullptr, *b = nullptr;
        EXPECT_EQ(0, FileDesc::socketpair(a, b));
        a->setTimeout(30000);
        b->setTimeout(30000);
        std::thread far([&] { cm.serve(b, expect, answers); });
        int result = 0;
        {
            MzStream s(a);
            s.setRemoteVersion(194);
            result = group->executeCommand(&s);
        }
        far.join();
        return result;
    }
    QdJob *job;
    std::vector<ScheddStep *> records;
};

TEST_F(JobReportGroupTest, ReportsGoOutBackToBackAndAreAllAnswered) {
    JobStatusOutboundTransaction *removed = new JobStatusOutboundTransaction(8, records[0]);
    JobStatusOutboundTransaction *done = new CMCompletionOutboundTransaction(10, records[1], 137);
    JobStatusOutboundTransaction *unknown =
        new JobStatusOutboundTransaction(8, string("hostB.9.0"));
    JobReportGroup *group = new JobReportGroup(removed);
    group->get_ref("test");
    EXPECT_TRUE(group->add(done));
    EXPECT_TRUE(group->add(unknown));

    FakeCm cm;
    EXPECT_EQ(1, send(group, cm, 3, 3));
    ASSERT_TRUE(cm.read_all);
    ASSERT_EQ(3u, cm.got.size());
    EXPECT_EQ(8, cm.got[0].code);
    EXPECT_EQ("hostA.5.0", cm.got[0].id);
    EXPECT_EQ(1700000000, cm.got[0].dispatch);
    EXPECT_EQ(10, cm.got[1].code);
    EXPECT_EQ("hostA.5.1", cm.got[1].id);
    EXPECT_EQ(137, cm.got[1].extra);
    EXPECT_EQ("hostB.9.0", cm.got[2].id);
    EXPECT_EQ(0, cm.got[2].dispatch);
    EXPECT_EQ(0u, group->size());

    // Sent once: a report that comes later starts a group of its own.
    JobStatusOutboundTransaction *late = new JobStatusOutboundTransaction(8, records[2]);
    late->get_ref("test");
    EXPECT_FALSE(group->add(late));
    late->rel_ref("test");
    group->rel_ref("test");
}

TEST_F(JobReportGroupTest, OnlyTheUnansweredReportsAreSentAgain) {
    JobReportGroup *group = new JobReportGroup(new JobStatusOutboundTransaction(8, records[0]));
    group->get_ref("test");
    EXPECT_TRUE(group->add(new JobStatusOutboundTransaction(8, records[1])));
    EXPECT_TRUE(group->add(new JobStatusOutboundTransaction(8, records[2])));

    FakeCm first;
    EXPECT_EQ(0, send(group, first, 3, 1));  // one answer, then the connection breaks
    EXPECT_EQ(3u, first.got.size());
    EXPECT_EQ(2u, group->size());

    FakeCm again;
    EXPECT_EQ(1, send(group, again, 2, 2));
    ASSERT_EQ(2u, again.got.size());
    EXPECT_EQ("hostA.5.1", again.got[0].id);
    EXPECT_EQ("hostA.5.2", again.got[1].id);
    EXPECT_EQ(0u, group->size());
    group->rel_ref("test");
}

TEST_F(JobReportGroupTest, AClosedOrFullGroupTakesNoMore) {
    JobReportGroup *group = new JobReportGroup(new JobStatusOutboundTransaction(8, records[0]));
    group->get_ref("test");
    for (int i = 1; i < JobReportGroup::MAX_REPORTS; i++)
        ASSERT_TRUE(group->add(new JobStatusOutboundTransaction(8, records[1])));
    JobStatusOutboundTransaction *more = new JobStatusOutboundTransaction(8, records[2]);
    more->get_ref("test");
    EXPECT_FALSE(group->add(more));
    EXPECT_EQ(size_t(JobReportGroup::MAX_REPORTS), group->size());
    group->rel_ref("test");

    JobReportGroup *closed = new JobReportGroup(nullptr);
    closed->get_ref("test");
    closed->close();
    EXPECT_FALSE(closed->add(more));
    closed->rel_ref("test");
    more->rel_ref("test");
}

// The open group: reports join the group queued last until another update
// closes it or it cannot be queued.
TEST_F(JobReportGroupTest, ReportsJoinTheOpenGroupUntilAnotherUpdateClosesIt) {
    std::vector<OutboundTransAction *> queued;
    bool refuse = false;
    auto enqueue = [&](OutboundTransAction *group) {
        if (refuse) return 0;
        group->get_ref("test queue");
        queued.push_back(group);
        return 1;
    };
    auto report = [&](int i) {
        JobStatusOutboundTransaction *r = new JobStatusOutboundTransaction(8, records[i % 3]);
        r->get_ref("test");
        int rc = JobReportGroup::queue(r, enqueue);
        r->rel_ref("test");
        return rc;
    };
    EXPECT_EQ(1, report(0));
    EXPECT_EQ(1, report(1));
    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ(2u, static_cast<JobReportGroup *>(queued[0])->size());

    JobReportGroup::closeOpen();  // a job notice queued after the group
    EXPECT_EQ(1, report(2));
    ASSERT_EQ(2u, queued.size());
    EXPECT_EQ(2u, static_cast<JobReportGroup *>(queued[0])->size());
    EXPECT_EQ(1u, static_cast<JobReportGroup *>(queued[1])->size());

    // A group that cannot be queued is not joined: the next report tries a
    // group of its own.
    JobReportGroup::closeOpen();
    refuse = true;
    EXPECT_EQ(0, report(0));
    refuse = false;
    EXPECT_EQ(1, report(1));
    ASSERT_EQ(3u, queued.size());
    EXPECT_EQ(1u, static_cast<JobReportGroup *>(queued[2])->size());

    JobReportGroup::closeOpen();
    for (OutboundTransAction *g : queued) g->rel_ref("test queue");
}

}  // namespace
