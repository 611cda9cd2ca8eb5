// The job query answers with the fields its request names (the request's
// specification list is the reply's data filter): the steps' class and
// machines come only when asked for, in every path; an empty list sends
// every field.
#include <gtest/gtest.h>

#include "cm/inbound/UserCommand.h"
#include "cm/testing/JobQueryInProcess.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/Specification.h"
#include "testing/JobQueryClient.h"
#include "testing/StepFixture.h"

namespace {

class QueryJobsFieldsTest : public StepFixture {
  protected:
    JobQueryReply query(QueryParms &request) {
        // Nothing of the filter stays on the stream after the reply.
        return mztest::query_in_process(
            request, schedd, [](MzStream &server) { EXPECT_EQ(server.fieldFilter(), nullptr); });
    }
};

TEST_F(QueryJobsFieldsTest, EachPathSendsOnlyTheFieldsAskedFor) {
    cmStep *running = started_step(machines[0]);
    cmStep *idle = idle_step(1, 1);
    const std::string run_id = running->id().data(), idle_id = idle->id().data();
    const std::vector<int> ids = {MZ_JobNumber, MZ_JobScheddHost, MZ_JobSteps, MZ_StepNumber};
    struct Case {
        const char *what;
        bool with_class, with_machines;
    } cases[] = {
        {"ids only", false, false},
        {"with the class", true, false},
        {"with the machines", false, true},
        {"every field", true, true},
    };
    // The all-jobs path, the list path and the filtered walk.
    enum { ALL, LISTED, FILTERED };
    for (int path : {ALL, LISTED, FILTERED}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in path " + std::to_string(path));
            QueryParms r;
            if (path == ALL) r.flags = QueryParms::ALL;
            if (path == LISTED) {
                r.flags = QueryParms::BY_STEP;
                r.steps.insert(running->id());
                r.steps.insert(idle->id());
            }
            if (path == FILTERED) {
                r.flags = QueryParms::BY_USER;
                r.users.insert("bob");
            }
            if (!(c.with_class && c.with_machines)) {
                for (int n : ids) r.fields.insert(n);
                if (c.with_class) {
                    r.fields.insert(MZ_StepVarsRecord);
                    r.fields.insert(MZ_StepVarsClass);
                }
                if (c.with_machines) r.fields.insert(MZ_StepMachineAssignments);
            }
            JobQueryReply reply = query(r);
            ASSERT_EQ(2u, reply.jobs.size());
            ASSERT_EQ(1u, reply.classes.count(run_id));
            ASSERT_EQ(1u, reply.classes.count(idle_id));
            EXPECT_EQ(c.with_class ? "small" : "", reply.classes[run_id]);
            EXPECT_EQ(c.with_class ? "small" : "", reply.classes[idle_id]);
            EXPECT_EQ(c.with_machines ? std::vector<std::string>{"m0"} : std::vector<std::string>{},
                      reply.machines[run_id]);
            EXPECT_TRUE(reply.machines[idle_id].empty());
        }
    }
}

}  // namespace
