// The negotiator program on its defaults (the default scheduler) on
// loopback: a startd's update brings its machine onto the server path, the
// test's schedd sends a job, and the classic negotiation places the step on
// that machine and sends the start order to the schedd.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

using mztest::FakeScheddPort;
using mztest::JobNewOut;

// Supplies the two peers the negotiator needs here: a startd's machine report and a schedd's job
// submission.
class DefaultSchedulerDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    // The negotiator's log is printed only for a failed test, and before the base class's clean-up
    // runs.
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        NegotiatorDaemonFixture::TearDown();
    }
    // Reports this host as an idle machine with two processors on the update port and returns the
    // negotiator's answer, which the test expects to be 1.
    int startd_update() {
        MzMachine *m = new MzMachine(string(cluster.host().c_str()));
        m->get_ref("test");
        m->set_cpus(2);
        m->set_startd_state(string("Idle"));
        m->set_startd_configtime(1000);
        int answer = mztest::report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m);
        m->rel_ref("test");
        return answer;
    }
    // A serial step of one task in class small.
    Job *serial_job(int number) {
        // The job number and step number 0 form the step id the test looks for: number 1 gives
        // host.1.0.
        Job *j = new Job;
        j->schedd_host = cluster.host().c_str();
        j->number = number;
        j->queue_date = time(nullptr);
        Credential *cred = new Credential;
        cred->user_name = "bob";
        j->setCredential(cred);
        JobStep *st = new JobStep;
        st->number = 0;
        st->vars.step_class = "small";
        st->vars.wall_clock_limit._hard = 3600;
        Node *node = new Node;
        // One node instance with one task, so a single machine is enough to run the step.
        node->max_instances = 1;
        Task *t = new Task;
        t->num_tasks = 1;
        node->addTask(t);
        st->addNode(node);
        j->addStep(st);
        j->get_ref("test");
        return j;
    }
    // Queues the job to the negotiator's port and waits for the transaction to finish. If no
    // answer is stored, the initial INT_MIN comes back, which cannot be mistaken for the expected
    // 1.
    int send(Job *job) {
        std::atomic<int> answer{INT_MIN}, done{0};
        MachineQueue *q =
            new MachineQueue("localhost", cluster.port("NEGOTIATOR_PORT"), MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->enQueue(new JobNewOut(job, &answer, &done), nullptr);
        mztest::wait_for([&] { return done.load() != 0; }, 5000);
        q->rel_ref("test");
        return answer.load();
    }
};

// The order matters: the schedd's port is opened before the negotiator starts, and the machine is
// reported before the job is sent. The start order must then arrive at that port.
TEST_F(DefaultSchedulerDaemonTest, ASerialStepGetsTheOneMachineAndItsStartOrderGoesToTheSchedd) {
    FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    // Short cycle delays let a negotiation follow soon after the job arrives. The machine offers
    // two places in class small, the class the job's step asks for.
    ASSERT_NE(nullptr, start_negotiator("NEGOTIATOR_DEBUG = D_NEGOTIATE D_FULLDEBUG\n"
                                        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n",
                                        "  class = small(2)\n"
                                        "default: type = class\nsmall: type = class\n"))
        << out();
    const std::string host = cluster.host();
    ASSERT_EQ(1, startd_update());
    // This log line shows that a cycle already considers the machine, so the job is sent only once
    // there is a place for it.
    ASSERT_TRUE(cluster.wait_for_log(
        log_file(), "Looking for step to run on machine " + host + ", pass=1\n", 10000));
    ASSERT_EQ(1, send(serial_job(1)));
    const std::string step = host + ".1.0";
    ASSERT_TRUE(mztest::wait_for([&] { return !schedd.started().empty(); }, 20000));
    // The whole list is compared, so a wrong step id or a second start order received by now fails
    // the test too.
    EXPECT_EQ(schedd.started(), std::vector<std::string>{step});
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "Machine " + host + " assigned to step " + step + " as processor 1.\n", 5000));
    // The time line shows that the negotiation also ran to its end after the placement.
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Do_negotiations time = ", 5000));
}

}  // namespace
