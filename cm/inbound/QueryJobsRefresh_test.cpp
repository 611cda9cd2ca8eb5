// What the job query refreshes on the steps it looks at: the class-limit
// reason when the request asks for it (bit 0 of its query-data word).
#include <gtest/gtest.h>

#include "cm/state/ClassRec.h"
#include "cm/inbound/UserCommand.h"
#include "coremz/runtime/FileDesc.h"
#include "testing/JobQueryClient.h"
#include "testing/StepFixture.h"

namespace {

class QueryJobsRefreshTest : public StepFixture {
  protected:
    JobQueryReply query(QueryParms &request) {
        FileDesc *a = nullptr, *b = nullptr;
        EXPECT_EQ(0, FileDesc::socketpair(a, b));
        a->setTimeout(5000);
        b->setTimeout(5000);
        MzStream client(a), server(b);
        EXPECT_TRUE(write_job_query(client, request));
        server.decode();
        int code = 0;
        EXPECT_TRUE(server.skiprecord() && server.route(code));
        server.setRouteFlag(code);
        server.setIdentity("bob", 1000, 1000, false);
        QueryJobs *tx = new QueryJobs(server, schedd);
        tx->get_ref(nullptr);
        tx->reExecute();
        tx->rel_ref(nullptr);
        return read_job_query_reply(client);
    }
};

TEST_F(QueryJobsRefreshTest, TheClassLimitReasonIsRefreshedWhenAskedFor) {
    cmStep *s = idle_step(1, 1);
    struct Case {
        int maxjobs, running, query_data, before, expected;
    } cases[] = {
        {2, 2, 1, 0, 1},   // at the limit
        {2, 1, 1, 1, 0},   // below it: cleared
        {-1, 9, 1, 1, 0},  // no limit: cleared
        {0, 0, 1, 0, 1},   // no step may run
        {2, 2, 0, 0, 0},   // not asked for: left as it was
        {2, 1, 0, 1, 1},
    };
    for (const Case &c : cases) {
        small->maxjobs = c.maxjobs;
        small->steps_running.setReal(c.running);
        s->class_limit_reason = c.before;
        QueryParms r;
        r.steps.insert(s->id());
        r.query_data = c.query_data;
        JobQueryReply reply = query(r);
        ASSERT_EQ(1u, reply.jobs.size());
        EXPECT_EQ(c.expected, s->class_limit_reason)
            << c.maxjobs << " " << c.running << " " << c.query_data;
    }
    small->steps_running.setReal(0);
}

}  // namespace
