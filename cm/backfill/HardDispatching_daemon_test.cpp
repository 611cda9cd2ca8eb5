// The negotiator program under the backfill scheduler on loopback: its
// cycles, and an immediate step that cannot start in the cycle after its
// arrival being refused to its schedd (the test) with JobNotRun.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/JobQueryClient.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

// The test plays the schedd and the startd towards a separate negotiator process, so a result can
// be seen only in the daemon's log, in the orders that reach the fake schedd port, or in a job
// query.
class BackfillCycleDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    // Polls with a time limit instead of reading the log once, since the daemon writes it while
    // the test runs on.
    bool logged(const std::string &text) const {
        return cluster.wait_for_log(log_file(), text, 10000);
    }

    // The one step has number 0, so job n yields the step id host.n.0 that the tests build by
    // hand. The caller gets the job with a reference taken under the tag "test".
    Job *job(int number, bool immediate) {
        Job *j = new Job;
        j->schedd_host = cluster.host().c_str();
        j->number = number;
        j->queue_date = time(nullptr);
        Credential *cred = new Credential;
        cred->user_name = "bob";
        j->setCredential(cred);
        JobStep *st = new JobStep;
        st->number = 0;
        st->editStepVars().wall_clock_limit._hard = 3600;
        // The only difference between the two kinds of job, so a different outcome comes from this
        // flag alone.
        if (immediate) st->flags |= Step::FLAG_IMMEDIATE;
        Node *node = new Node;
        node->max_instances = 1;
        st->addNode(node);
        j->addStep(st);
        j->get_ref("test");
        return j;
    }
};

TEST_F(BackfillCycleDaemonTest, AnImmediateStepThatCannotStartIsRefusedToItsSchedd) {
    // Opened and checked before the daemon starts, so that its first message to the schedd finds a
    // listener.
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    mztest::Child *d = start_negotiator(
        "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n"
        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\nNEGOTIATOR_CYCLE_TIME_LIMIT = 60\n");
    ASSERT_NE(nullptr, d) << out();
    // A dispatching cycle logs this line, so the cycles are known to run before a job is sent.
    EXPECT_TRUE(logged("MZ: Resource inventory completed\n")) << log();
    EXPECT_TRUE(logged("NEGOTIATOR_CYCLE_TIME_LIMIT is set to 60 seconds\n")) << log();

    // No machine runs anything: neither step can start. The ordinary one
    // waits; the immediate one is refused.
    EXPECT_EQ(1, send_jobs({job(1, false), job(2, true)})) << log();
    const std::string waiting = cluster.host() + ".1.0", immediate = cluster.host() + ".2.0";
    EXPECT_TRUE(logged("Sent JobNotRunCommand to schedd on " + cluster.host() +
                       " for immediate step " + immediate +
                       " that was not scheduled in this cycle\n"))
        << log();
    EXPECT_TRUE(
        logged("MZ: Step " + immediate + ": state change Idle(old)->Idle(cur)->Not Run(new)\n"))
        << log();
    // The order comes over a socket, apart from the log lines above, and needs a wait of its own.
    ASSERT_TRUE(mztest::wait_for([&] { return !schedd.not_run().empty(); }, 10000)) << log();
    auto orders = schedd.not_run();
    // A refusal of the ordinary step as well would make this 2.
    ASSERT_EQ(1u, orders.size());
    EXPECT_EQ(immediate, orders[0].first);
    // The step's reasons as the cycle left them for the query.
    EXPECT_EQ(0u, orders[0].second.find("Minimum initiators needed: ")) << orders[0].second;
    // Shows that the ordinary step was really looked at; without it the loop below could pass on a
    // step no cycle had reached.
    EXPECT_TRUE(logged("BF PR: do_dispatching considering " + waiting + "\n")) << log();
    const std::string text = log();
    // Cuts out each state change line of the waiting step up to its newline. For a last line
    // without one, npos - at exceeds what is left and substr stops at the end of the text.
    for (size_t at = text.find("MZ: Step " + waiting + ": state change"); at != std::string::npos;
         at = text.find("MZ: Step " + waiting + ": state change", at + 1))
        EXPECT_EQ(std::string::npos, text.substr(at, text.find('\n', at) - at).find("Not Run"));
}

TEST_F(BackfillCycleDaemonTest, OfTwoJobsTheOneThatFitsStartsAndTheOtherBecomesTheTopDog) {
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    ASSERT_NE(nullptr, start_negotiator("SCHEDULER_TYPE = BACKFILL\n"
                                        "NEGOTIATOR_DEBUG = D_NEGOTIATE D_FULLDEBUG\n"
                                        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n",
                                        "  class = small(1)\n"
                                        "default: type = class\nsmall: type = class\n"))
        << out();
    const std::string host = cluster.host();
    ASSERT_EQ(1, idle_startd_update());
    // The machine has to be known before the jobs arrive, or the first cycle would have nowhere to
    // start a step.
    ASSERT_TRUE(logged("Machine " + host + " with index number ")) << log();
    // One initiator of class small: the first step takes it, the second
    // waits for its end as the top dog.
    ASSERT_EQ(1, send_jobs({small_serial_job(1, 3600), small_serial_job(2, 3600)}));
    const std::string first = host + ".1.0", second = host + ".2.0";
    ASSERT_TRUE(mztest::wait_for([&] { return !schedd.started().empty(); }, 20000)) << log();
    EXPECT_TRUE(logged("TD: Step " + second + " is a new top dog. Start time is ")) << log();
    // The next cycle keeps it.
    EXPECT_TRUE(logged("TD: Step " + second + " remains a top dog")) << log();
    // Compared only after both top-dog lines, so a second start in either of those cycles would
    // show up as an extra entry.
    EXPECT_EQ(schedd.started(), std::vector<std::string>{first});

    // The job query shows why the second one waits.
    QueryParms all;
    all.flags = QueryParms::ALL;
    std::map<std::string, std::string> messages =
        query_jobs(cluster.port("NEGOTIATOR_PORT"), all).messages;
    // Must hold before the lookup below, because operator[] would quietly insert an empty text for
    // a missing step.
    ASSERT_EQ(1u, messages.count(second)) << log();
    const std::string &why = messages[second];
    EXPECT_NE(std::string::npos, why.find("Not enough resources to start now.\n")) << why;
    const std::string top_dog = "This step is a top-dog.\n";
    // Tests that the text ends with the top-dog line: with only the two expected lines it has 35 +
    // 24 characters, and rfind has to give 35.
    EXPECT_EQ(why.size() - top_dog.size(), why.rfind(top_dog)) << why;
}

}  // namespace
