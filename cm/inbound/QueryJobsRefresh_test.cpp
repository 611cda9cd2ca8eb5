// What the job query refreshes on the steps it looks at: the class-limit
// reason when the request asks for it (bit 0 of its query-data word).
#include <gtest/gtest.h>

#include "cm/state/ClassRec.h"
#include "cm/inbound/UserCommand.h"
#include "cm/testing/JobQueryInProcess.h"
#include "coremz/runtime/FileDesc.h"
#include "testing/JobQueryClient.h"
#include "testing/StepFixture.h"

namespace {

class QueryJobsRefreshTest : public StepFixture {
  protected:
    JobQueryReply query(QueryParms &request) { return mztest::query_in_process(request, schedd); }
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
