// The negotiator program taking jobs in from a schedd on loopback: the
// schedd here is the test, which sends new jobs as the schedd does and
// serves the negotiator's orders on the schedd port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/Reservation.h"
#include "coremz/net/AllCommands.h"
#include "testing/HostileJobs.h"
#include "coremz/wire/Element.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/model/Job.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Node.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/model/Step.h"
#include "testing/NegotiatorPeers.h"
#include "testing/ReservationSync.h"
#include "testing/MzTestCluster.h"

namespace {

using mztest::count_of;

class StepIntakeDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    bool logged(const std::string &text) const {
        return cluster.wait_for_log(log_file(), text, 5000);
    }

    // The negotiator with a second schedd machine in its cluster.
    mztest::Child *start(const std::string &extra = "") {
        return start_negotiator(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nMin_CM_cycle_delay = 1\nMax_CM_cycle_delay = "
            "30\n" +
                extra,
            "othersched: type = machine\n");
    }

    // A job of the schedd on host with one step; wall_clock -1 leaves its
    // limit unset.
    static Job *job(const std::string &host, int number, int64_t wall_clock = 3600) {
        Job *j = new Job;
        j->schedd_host = host.c_str();
        j->number = number;
        j->queue_date = time(nullptr);
        Credential *cred = new Credential;
        cred->user_name = "bob";
        j->setCredential(cred);
        JobStep *st = new JobStep;
        st->number = 0;
        st->editStepVars().wall_clock_limit._hard = wall_clock;
        Node *node = new Node;
        node->max_instances = 1;
        st->addNode(node);
        j->addStep(st);
        j->get_ref("test");
        return j;
    }

    std::string id(int number) const { return cluster.host() + "." + std::to_string(number); }
};

TEST_F(StepIntakeDaemonTest,
       NewJobsAreAnsweredQueuedOnceAndRefusedWithJobNotRunWhenTheSchedulerCannotRunThem) {
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    mztest::Child *d = start("SCHEDULER_TYPE = BACKFILL\n");
    ASSERT_NE(nullptr, d) << out();

    // Answered 1; taken in by the negotiate thread's next pending work.
    EXPECT_EQ(1, send_jobs({job(cluster.host(), 1)})) << log();
    EXPECT_TRUE(logged("Got JobNewCmd command from " + cluster.host() + "\n"));
    EXPECT_TRUE(logged("Job " + id(1) + " added to jobpath.\n")) << log();
    EXPECT_TRUE(logged("Step " + id(1) + ".0 added to global_steppath.\n"));

    // The same job again: answered 1, recognised and dropped.
    EXPECT_EQ(1, send_jobs({job(cluster.host(), 1)}));
    EXPECT_TRUE(logged("Job " + id(1) + " already in jobpath Btree\n")) << log();
    EXPECT_TRUE(logged(" Deleting duplicate job " + id(1) +
                       " and its job steps in cm::process_received_steps.\n"));
    EXPECT_EQ(1, count_of(log(), "Step " + id(1) + ".0 added to global_steppath.\n"));

    // No wall clock limit under the backfill scheduler: Not Run, and the
    // schedd is told why.
    EXPECT_EQ(1, send_jobs({job(cluster.host(), 2, -1)}));
    EXPECT_TRUE(
        logged("MZ: Step " + id(2) + ".0: state change Idle(old)->Idle(cur)->Not Run(new)\n"))
        << log();
    ASSERT_TRUE(mztest::wait_for([&] { return !schedd.not_run().empty(); }, 5000)) << log();
    auto orders = schedd.not_run();
    ASSERT_EQ(1u, orders.size());
    EXPECT_EQ(id(2) + ".0", orders[0].first);
    EXPECT_NE(std::string::npos,
              orders[0].second.find(": 2544-851 Wall_clock_limit not specified, but is required "
                                    "when using this scheduler.\n"))
        << orders[0].second;
}

TEST_F(StepIntakeDaemonTest, AJobClaimingAnotherScheddIsRefusedAndTheRestOfItsBatchTakenIn) {
    mztest::Child *d = start();
    ASSERT_NE(nullptr, d) << out();
    EXPECT_EQ(1, send_jobs({job("othersched", 1), job("nosuchhost", 2), job(cluster.host(), 3)}))
        << log();
    EXPECT_TRUE(
        logged("Job othersched.1 refused: it names the schedd on othersched but came from " +
               cluster.host() + ".\n"))
        << log();
    EXPECT_TRUE(logged(
        "Job nosuchhost.2 discarded because get_machine returned NULL for the job's schedd host, "
        "nosuchhost.\n"));
    EXPECT_TRUE(logged("Job " + id(3) + " added to jobpath.\n")) << log();
    EXPECT_EQ(std::string::npos, log().find("Job othersched.1 added to jobpath"));
}

// A schedd's resend may bring a step that asks for a reservation before the
// schedd's copy of that reservation comes back to a restarted negotiator:
// the step waits parked and is bound once the copy is restored.
TEST_F(StepIntakeDaemonTest, AStepThatCameBeforeItsReservationIsBoundWhenTheReservationComes) {
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    mztest::Child *d = start_negotiator(
        "SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 10\n"
        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_RESERVATION\n"
        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\n",
        "bob: type = user\n\tmax_reservations = 10\n");
    ASSERT_NE(nullptr, d) << out();
    ASSERT_EQ(1, idle_startd_update());
    const std::string rid = cluster.host() + ".9.r";
    Job *j = job(cluster.host(), 4);
    UiLink<Step> *cur = nullptr;
    j->getFirstStep(cur)->requested_reservation_id = rid.c_str();
    EXPECT_EQ(1, send_jobs({j})) << log();
    ASSERT_TRUE(cluster.wait_for_log(log_file(),
                                     "Reservation " + rid + " doesn't exist. Step " + id(4) +
                                         ".0 has been added to the orphanpath.",
                                     30000))
        << log();

    // The schedd's copy, as its answer to the synchronisation brings it.
    const std::string host = cluster.host();
    std::string said = mztest::answer_of(
        cluster.port("NEGOTIATOR_PORT"), MZ_CMD_RESERVATION_SYNC,
        [&](MzStream &s) {
            Reservation *r = new Reservation();
            r->get_ref("test");
            r->id = rid.c_str();
            r->owner = "bob";
            r->schedd_host = host.c_str();
            r->start_time = time(nullptr) + 3600;
            r->duration = 600;
            r->reserved_nodes.insert(string(host.c_str()));
            return mztest::route_as_list(s, r);
        },
        &mztest::sync_answer_end);
    EXPECT_EQ("end", said) << log();
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "Bind step " + id(4) + ".0 to reservation " + rid + ".", 30000))
        << log();
}

}  // namespace
