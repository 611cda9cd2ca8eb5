// Jobs the negotiator refuses as it reads them from a schedd's stream leave
// nothing behind: after many refused lists the count of live objects is
// what it was before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/HostileJobs.h"
#include "testing/NegotiatorFixture.h"

namespace {

class StepIntakeRefusalTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        schedd->state_flags |= cmMachine::CONNECTED;
        negotiator->Max_CM_cycle_delay = 60;
    }

    // Reads the job (and the ending integer) as sched1 would send it; the
    // result of the read. The negotiator keeps no job of the list.
    int receive(Job *sent) {
        datum block{nullptr, 0};
        {
            MzStream out(&block, 0);
            EXPECT_TRUE(Element::route_encode(out, sent));
            IntegerElement end(9);
            EXPECT_TRUE(Element::route_encode(out, &end));
            out.endofrecord(1);
        }
        Vector<cmJob *> got(0, 5);
        int rc;
        {
            MzStream in(&block, 1);
            in.setPeerMachine(schedd);
            rc = negotiator->receive_steps(in, &got, 7);
        }
        std::free(block.dptr);
        EXPECT_EQ(0, got.size());
        for (int i = 0; i < got.size(); i++) got[i]->rel_ref("test");
        return rc;
    }
};

TEST_F(StepIntakeRefusalTest, RefusedJobsLeaveNoObjectBehind) {
    struct Refused {
        std::string what;
        std::function<Job *()> make;
        int result;  // of the read
    };
    std::vector<Refused> cases;
    for (const mztest::HostileCase &c : mztest::hostile_cases())
        cases.push_back({c.what, [c] { return mztest::sample_job("sched1", 1, "bob", &c); }, 0});
    cases.push_back(
        {"a job of another schedd", [] { return mztest::sample_job("sched2", 2, "bob"); }, 1});
    cases.push_back(
        {"a job of an unknown host", [] { return mztest::sample_job("nosuchhost", 3, "bob"); }, 1});
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        // The first read may make what the process keeps for good.
        Job *first = c.make();
        EXPECT_EQ(c.result, receive(first));
        first->rel_ref("test");
        int live = Context::live_objects();
        for (int i = 0; i < 50; i++) {
            Job *j = c.make();
            EXPECT_EQ(c.result, receive(j));
            j->rel_ref("test");
        }
        EXPECT_EQ(live, Context::live_objects());
    }
}

// An object of another type where a job belongs is refused before it is
// made: a machine made only to be refused would keep a slot of the
// negotiator's machine table, which grew with every such list.
TEST_F(StepIntakeRefusalTest, AnObjectOtherThanAJobIsNotMade) {
    for (int type : {int(MZ_Machine), int(MZ_Step), int(MZ_Credential)}) {
        SCOPED_TRACE(type);
        datum block{nullptr, 0};
        {
            MzStream out(&block, 0);
            int end = 0;
            ASSERT_TRUE(out.route(type) && out.route(end));
            out.endofrecord(1);
        }
        int machines = negotiator->MachineNumber;
        int live = Context::live_objects();
        Vector<cmJob *> got(0, 5);
        for (int i = 0; i < 20; i++) {
            MzStream in(&block, 1);
            in.setPeerMachine(schedd);
            EXPECT_EQ(0, negotiator->receive_steps(in, &got, 7));
        }
        std::free(block.dptr);
        EXPECT_EQ(machines, negotiator->MachineNumber);
        EXPECT_EQ(machines, negotiator->machine_table.size());
        EXPECT_EQ(live, Context::live_objects());
        EXPECT_EQ(0, got.size());
    }
}

}  // namespace
