// The adapter information of a checkpointable parallel step: the Tarn
// machine's primary adapter and the step's physical network (the adapter's,
// else the cluster's default), and the steps that take none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmStepAdapters.h"
#include "coremz/model/TaskInstance.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

namespace {

// The fixture builds one idle step that passes the function's opening guard (job type 1,
// checkpoint flag set) and gives it two machines, m1 first, each with one ethernet adapter. Tests
// then change a single condition and call the function again. Each machine made through the helper
// carries a "test" reference, which TearDown gives back.
class QuiescorAdapterInfoTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        cmJob *job = routed_job("ann", {{"small", "physics", Step::IDLE}});
        ASSERT_NE(nullptr, job);
        job_ = job;
        step = steps_of(job)[0];
        ASSERT_NE(nullptr, step);
        step->job_type = 1;
        step->editStepVars().flags |= StepVars::FLAG_QUIESCOR_CKPT;
        m1 = machine("m1", "10.79.0.2", "255.255.255.0");
        m2 = machine("m2", "10.79.0.3", "255.255.255.0");
        step->_machine_list = {m1, m2};
    }
    void TearDown() override {
        // SetUp can stop at a failed assertion with step still null, and TearDown runs even then.
        // The list holds plain pointers, so it is emptied before the machines' references go.
        if (step) step->_machine_list.clear();
        for (cmMachine *m : made) m->rel_ref("test");
        NegotiatorFixture::TearDown();
    }
    // A null address yields a machine with no adapter, the case in which the primary adapter
    // lookup fails.
    cmMachine *machine(const char *name, const char *address, const char *netmask) {
        cmMachine *m = new cmMachine(name);
        m->get_ref("test");
        made.push_back(m);
        if (address) {
            MzAdapter *a = new MzAdapter("eth0", "ethernet");
            a->interface_address = address;
            a->interface_netmask = netmask;
            m->adapter_list.insert_last(a);
        }
        return m;
    }

    cmJob *job_ = nullptr;
    cmStep *step = nullptr;
    cmMachine *m1 = nullptr, *m2 = nullptr;
    std::vector<cmMachine *> made;
};

TEST_F(QuiescorAdapterInfoTest, TheFirstMachinesPrimaryAdapterGivesTheTarnAndTheNetwork) {
    ASSERT_EQ(0, step->quiescorAddTarnZpxAdapterInfo("net0"));
    EXPECT_STREQ("m1", step->tarn_machine.data());
    EXPECT_STREQ("eth0", step->tarn_adapter.data());
    EXPECT_STREQ("10.79.0.2", step->tarn_address.data());
    EXPECT_STREQ("10.79.0.0", step->physnet.data());
}

TEST_F(QuiescorAdapterInfoTest, WithoutANetmaskTheClustersDefaultNetworkIsTaken) {
    UiLink<MzAdapter> *cur = nullptr;
    // A null cursor makes next() return the first adapter. Only m1 loses its mask, since the
    // network is taken from the Tarn machine alone.
    m1->adapter_list._list.next(cur)->interface_netmask = string();
    ASSERT_EQ(0, step->quiescorAddTarnZpxAdapterInfo("net0"));
    EXPECT_STREQ("net0", step->physnet.data());
}

TEST_F(QuiescorAdapterInfoTest, AMachineWithoutAnAdapterFailsTheStep) {
    cmMachine *bare = machine("m3", nullptr, nullptr);
    // With the bare machine second, the Tarn lookup on m1 succeeds and the closing loop over all
    // machines fails; with it first, the Tarn lookup itself fails.
    step->_machine_list = {m1, bare};
    EXPECT_EQ(-1, step->quiescorAddTarnZpxAdapterInfo("net0"));
    step->_machine_list = {bare, m1};
    EXPECT_EQ(-1, step->quiescorAddTarnZpxAdapterInfo("net0"));
}

// An interactive job's Tarn process runs on its submitting machine, which
// must be known.
TEST_F(QuiescorAdapterInfoTest, AnInteractiveJobsTarnIsItsSubmittingMachine) {
    // This is the job's type; the step's own job_type stays 1, so the guard still lets it through.
    job_->job_type = Job::INTERACTIVE;
    job_->submit_host = "login1";
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(-1, step->quiescorAddTarnZpxAdapterInfo("net0"));
        EXPECT_TRUE(log.contains("Cannot find machine login1.\n"));
    }
    cmMachine *login = machine("login1", "10.80.0.9", "255.255.0.0");
    // The interactive path finds the machine by name in the machine table, not in the step's list,
    // where m1 is still first.
    Machine::add_machine(login);
    // A non-fatal check, so that the machine leaves the table even when the call fails.
    EXPECT_EQ(0, step->quiescorAddTarnZpxAdapterInfo("net0"));
    Machine::remove_machine(login);
    EXPECT_STREQ("login1", step->tarn_machine.data());
    EXPECT_STREQ("10.80.0.0", step->physnet.data());
}

TEST_F(QuiescorAdapterInfoTest, StepsThatAreNotCheckpointableParallelOnesTakeNothing) {
    struct Case {
        int job_type, flags;
    } cases[] = {
        {0, StepVars::FLAG_QUIESCOR_CKPT},
        {1, 0},
        {1, StepVars::FLAG_QUIESCOR_CKPT | StepVars::FLAG_MPICH},
    };
    for (const Case &c : cases) {
        step->job_type = c.job_type;
        step->editStepVars().flags = c.flags;
        // With no machines, a step that got past the guard would return -1, so a result of 0 shows
        // that the guard itself turned it away.
        step->_machine_list.clear();
        EXPECT_EQ(0, step->quiescorAddTarnZpxAdapterInfo("net0")) << c.job_type << " " << c.flags;
        EXPECT_TRUE(step->physnet.empty());
        EXPECT_TRUE(step->tarn_machine.empty());
    }
}

}  // namespace

namespace {

// A task instance's copy of its machine's adapter usage keeps the
// interface it was made on: the schedd puts the instance's virtual address
// on that interface's network.
TEST(StepAdapterCopyTest, ATaskInstanceKeepsItsAdaptersInterface) {
    MzAdapter eth("eth1", "ethernet");
    eth.interface_address = "10.80.0.5";
    eth.interface_netmask = "255.255.0.0";
    AdapterReq r;
    r.comm = "MPI";
    MzAdapterUsage *held = new MzAdapterUsage;
    held->get_ref("test");
    held->describeUse(eth, r);
    held->instances = 1;
    NodeMachineUsage u{};
    u.adapter_usages.push_back(held);
    TaskInstance *ti = new TaskInstance;
    ti->get_ref("test");
    copy_adapter_usages(u, ti, 0);
    // Fatal on a wrong count, because the copy is dereferenced below.
    ASSERT_EQ(1, ti->adapter_usages.count());
    UiLink<MzAdapterUsage> *cur = nullptr;
    MzAdapterUsage *c = ti->adapter_usages._list.next(cur);
    EXPECT_STREQ("10.80.0.5", c->interface_address.data());
    EXPECT_STREQ("255.255.0.0", c->interface_netmask.data());
    EXPECT_STREQ("10.80.0.0", c->evaluateAdapterPhysnet().data());
    EXPECT_TRUE(c->hasOwnInterface());
    // The copy is reached through the instance's list, so its checks come before this release.
    ti->rel_ref("test");
    held->rel_ref("test");
}

}  // namespace
