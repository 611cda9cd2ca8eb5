// The distribution of a scale-across job on the main cluster: the targets
// chosen, the reason lines of the requested clusters left out (in the
// step's query messages), the wait for the targets' arrival reports, and
// the rebuilding of a resent step's arrival states.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cm/backfill/Hard.h"
#include "cm/backfill/TopDog.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"
#include "testing/OwnProcess.h"
#include "testing/RefusedThreadStarts.h"

namespace {

using ScaleAcross::NOT_SENT;
using ScaleAcross::RECEIVED;
using ScaleAcross::SENT;
using ScaleAcross::TIMEOUT;

// A plain substring match against one captured line at a time, so a text that runs over two lines
// is never found.
bool has(LogCapture &log, const std::string &part) {
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// east is the main cluster; west and north take part, cold does not.
class DistributionTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        // Only west and north carry allow_scale_across_jobs, so cold stays a known cluster that
        // can never be a target. The small timeout keeps the case that waits for a silent target
        // short.
        configure("SCALE_ACROSS_TIMEOUT = 1\n",
                  (std::string(test_admin_file()) +
                   "sched1: type = machine\n"
                   "east: type = cluster\n\tlocal = true\n\tmain_scale_across_cluster = true\n"
                   "west: type = cluster\n\tallow_scale_across_jobs = true\n"
                   "north: type = cluster\n\tallow_scale_across_jobs = true\n"
                   "cold: type = cluster\n")
                      .c_str());
        // The order fixes the indexes used later: peers[0] is west, peers[1] north and peers[2]
        // cold. The reference find_cluster gives is kept in peers and given back in TearDown.
        for (const char *n : {"west", "north", "cold"}) {
            MzMCluster *c = MzMCluster::find_cluster(n);
            ASSERT_NE(c, nullptr);
            // A target needs both its contact known and its cluster up. Every test starts with
            // both set and takes one away to get a cluster left out.
            c->setFlags(MzMCluster::CM_CONTACT_KNOWN, true);
            c->set_cluster_up(true);
            peers.push_back(c);
        }
        west = peers[0];
        north = peers[1];
        // The distribute orders wait on a blocked queue (the fixture drops
        // them at the end).
        schedd->schedd_queue = new MachineQueue("127.0.0.1", 9, MZ_SOCKET_STREAM);
        schedd->schedd_queue->drain();
    }
    void TearDown() override {
        // A cluster is marked down by a change that may still be running when the test body ends.
        // The references below may go only once no such change is left.
        EXPECT_TRUE(testing_util::eventually(
            [&] { return negotiator->peers.changesRunning() == 0; }, std::chrono::seconds(60)));
        for (MzMCluster *c : peers) c->rel_ref("test");
        NegotiatorFixture::TearDown();
    }

    // A scale-across job asking for clusters (none: any).
    cmStep *job_step(int number, const std::vector<const char *> &clusters,
                     const char *schedd_host = nullptr) {
        // The number tells the jobs of one test apart, so a test that makes several passes a
        // different one each time.
        cmJob *job = routed_job("carl", {{"batch", "lab", Step::IDLE}}, number);
        ClusterInfo *info = new ClusterInfo;
        job->setClusterInfo(info);
        for (const char *c : clusters) job->requested_clusters.insert(string(c));
        cmStep *s = steps_of(job)[0];
        s->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
        EXPECT_EQ(1, s->initialize());
        s->initializeScaleAcrossStepData();
        // Replaces the host routed_job gave the job. A name with no machine record, such as
        // "nowhere", leaves the job without a schedd machine to send through.
        if (schedd_host) job->schedd_host = schedd_host;
        return s;
    }
    // The states are read under the step's lock because an arrival report may be posted from
    // another thread. A cluster without an entry gives -1, which differs from an entry that is
    // still NOT_SENT.
    int state_of(cmStep *s, MzMCluster *c) {
        MZ_READ_HOLD(hold, s->scaleAcrossLock(), "_scale_across_lock");
        return s->getScaleAcross()._arrival_states.stateOf(c);
    }
    std::string messages(cmStep *s) {
        // The text is copied into the returned std::string before this local goes out of scope, so
        // the caller never sees a pointer into it.
        string out;
        return s->getMessages(out).data();
    }

    // A member function of its own, so that an ASSERT that fails in it returns from here only and
    // the statement that called it goes on to TearDown().
    void first_arming_without_a_timer_thread();

    std::vector<MzMCluster *> peers;
    MzMCluster *west = nullptr, *north = nullptr;
};

TEST_F(DistributionTest, ClustersLeftOutGetTheirReasonLinesInRequestOrder) {
    // Each requested cluster fails for one reason of its own: north loses just its contact and
    // west just its up state, while cold keeps both and lacks only the permission. south is not
    // configured at all.
    north->setFlags(MzMCluster::CM_CONTACT_KNOWN, false);
    west->set_cluster_up(false);
    cmStep *s = job_step(1, {"south", "east", "cold", "west", "north"});
    LogCapture log(D_FULLDEBUG);
    negotiator->distribute_job(s->_cm_job);
    EXPECT_EQ(
        "Cluster south: unknown cluster\n"
        "Cluster east: the main cluster\n"
        "Cluster cold: does not allow scale-across jobs\n"
        "Cluster west: cluster is down\n"
        "Cluster north: CM contact is unknown.\n",
        std::string(s->_distribution_message.data()));
    // The query shows them.
    EXPECT_NE(std::string::npos,
              messages(s).find("Cluster cold: does not allow scale-across jobs"));
    // Being left out for a passing reason keeps the entry at NOT_SENT, which lets a later round
    // still send to the cluster.
    EXPECT_EQ(NOT_SENT, state_of(s, west));
    EXPECT_EQ(NOT_SENT, state_of(s, north));
    EXPECT_FALSE(has(log, "to clusters"));  // nothing sent
    // With no order sent there is no report to wait for, so no timer may run.
    EXPECT_FALSE(s->getScaleAcross()._timer.armed());
}

TEST_F(DistributionTest, AnyMeansEveryLocalClusterAndASecondRoundSendsOnlyTheUnsent) {
    north->set_cluster_up(false);
    cmStep *s = job_step(1, {"any"});
    {
        LogCapture log(D_FULLDEBUG);
        negotiator->distribute_job(s->_cm_job);
        // The blank and the newline belong to the match: they show that the list ends after west.
        // A list that went on with north would not match.
        EXPECT_TRUE(has(log, "to clusters west \n")) << "cold takes no part, north is down";
    }
    EXPECT_EQ(SENT, state_of(s, west));
    EXPECT_EQ(NOT_SENT, state_of(s, north));
    // cold has no entry at all, whereas north, merely down, has one at NOT_SENT. That is why the
    // second round can pick up north but not cold.
    EXPECT_EQ(-1, state_of(s, peers[2]));
    EXPECT_TRUE(s->getScaleAcross()._timer.armed());
    north->set_cluster_up(true);
    {
        LogCapture log(D_FULLDEBUG);
        negotiator->distribute_job(s->_cm_job);
        // north follows "to clusters" directly, so west, already at SENT, was not sent to again.
        EXPECT_TRUE(has(log, "to clusters north \n"));
    }
    EXPECT_EQ(SENT, state_of(s, north));
}

TEST_F(DistributionTest, TheWaitEndsWithTheSilentTargetTimedOutAndMarkedDown) {
    cmStep *s = job_step(1, {"west", "north"});
    negotiator->distribute_job(s->_cm_job);
    // Both targets must be at SENT before the wait starts, or the result below would not show how
    // the wait itself ends.
    ASSERT_EQ(SENT, state_of(s, west));
    ASSERT_EQ(SENT, state_of(s, north));
    // west reports the arrival, north stays silent.
    std::thread reporter([&] {
        // Posted from a second thread because waitForDistribute blocks this one. Whether the
        // report comes before or during the wait makes no difference, as long as it beats the
        // timeout.
        MZ_WRITE_HOLD(hold, s->scaleAcrossLock(), "_scale_across_lock");
        s->getScaleAcross()._arrival_states.post(west);
    });
    s->waitForDistribute();
    // The thread uses s and west by reference and must be joined before its object is destroyed.
    reporter.join();
    EXPECT_EQ(RECEIVED, state_of(s, west));
    EXPECT_EQ(TIMEOUT, state_of(s, north));
    // Polled, since the change that marks the cluster down may finish after the wait has returned.
    EXPECT_TRUE(testing_util::eventually([&] { return !north->flagIsSet(MzMCluster::CLUSTER_UP); },
                                         std::chrono::seconds(60)));
    EXPECT_TRUE(west->flagIsSet(MzMCluster::CLUSTER_UP));
}

// The process's first arming, with no timer thread to be had: the
// distribution says its timer could not be armed (not that it started),
// and the wait takes the silent target as timed out instead of waiting
// for ever; the next distribution's arming runs the timer. Only a
// process's first arming starts the timer service, and a test that ran
// before in the same process may have armed one: the case runs in a
// process of its own.
TEST_F(DistributionTest, WithoutATimerThreadTheWaitTimesTheTargetsOutAtOnce) {
    // TearDown() is part of the statement, so the process that runs the body also does the
    // fixture's cleaning up.
    MZ_IN_OWN_PROCESS(first_arming_without_a_timer_thread(); TearDown());
}

void DistributionTest::first_arming_without_a_timer_thread() {
    cmStep *s = job_step(1, {"west"});
    {
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        // Refuses the start only while it is in scope. The block ends before the second
        // distribution, whose arming can then start the thread.
        mztest::RefusedThreadStarts none("timer service");
        negotiator->distribute_job(s->_cm_job);
        ASSERT_EQ(none.refusals(), 1) << "a timer was armed earlier in this process";
        EXPECT_TRUE(has(log, "SA: Cannot arm the timer for " + std::string(s->id().data())));
        EXPECT_FALSE(has(log, "Timer started"));
    }
    // The order went out although no timer could be armed, so no timer is there to end the wait
    // for this target.
    EXPECT_EQ(SENT, state_of(s, west));
    EXPECT_FALSE(s->getScaleAcross()._timer.armed());
    s->waitForDistribute();  // returns at once
    EXPECT_EQ(TIMEOUT, state_of(s, west));
    EXPECT_TRUE(testing_util::eventually([&] { return !west->flagIsSet(MzMCluster::CLUSTER_UP); },
                                         std::chrono::seconds(60)));
    // The change that marked west down must be over before west is set up again, or it could still
    // undo that.
    ASSERT_TRUE(testing_util::eventually([&] { return negotiator->peers.changesRunning() == 0; },
                                         std::chrono::seconds(60)));

    west->set_cluster_up(true);
    // A fresh step, since the first one's entry for west already stands at TIMEOUT.
    cmStep *again = job_step(2, {"west"});
    LogCapture log(D_FULLDEBUG);
    negotiator->distribute_job(again->_cm_job);
    EXPECT_TRUE(has(log, "SA: Timer started for " + std::string(again->id().data())));
    EXPECT_TRUE(again->getScaleAcross()._timer.armed());
}

TEST_F(DistributionTest, WithoutTheJobsScheddMachineNothingIsLeftToWaitFor) {
    cmStep *s = job_step(1, {"west"}, "nowhere");
    negotiator->distribute_job(s->_cm_job);
    // west is up and allowed, yet stays at NOT_SENT because the order had no machine to go
    // through. The wait counts only targets that were sent to.
    EXPECT_EQ(NOT_SENT, state_of(s, west));
    LogCapture log(D_FULLDEBUG);
    s->waitForDistribute();  // returns at once
    EXPECT_TRUE(has(log, "all StepArrived responses received"));
    // A cluster that was never asked is not blamed for its silence.
    EXPECT_TRUE(west->flagIsSet(MzMCluster::CLUSTER_UP));
}

TEST_F(DistributionTest, AResentStepRebuildsItsArrivalStatesFromItsRunClusters) {
    cmStep *s = job_step(1, {"west", "north"});
    negotiator->distribute_job(s->_cm_job);
    // Cancelled so that the armed timer found below can only come from reconcileStepClusters.
    s->getScaleAcross()._timer.cancel();
    north->set_cluster_up(false);
    // The reverse of the requested order: north as the first entry then shows that the entries
    // were rebuilt from this list and not kept from the distribution.
    s->getScaleAcross()._run_clusters = {string("north"), string("west")};
    // False means that nothing has to be distributed again. A listed cluster that is up is waited
    // for anew as SENT, and one that is down counts as TIMEOUT at once.
    EXPECT_FALSE(s->reconcileStepClusters(s, 600));
    EXPECT_EQ(SENT, state_of(s, west));
    EXPECT_EQ(TIMEOUT, state_of(s, north));
    EXPECT_TRUE(s->getScaleAcross()._timer.armed());
    {
        MZ_READ_HOLD(hold, s->scaleAcrossLock(), "_scale_across_lock");
        auto &e = s->getScaleAcross()._arrival_states.entries();
        ASSERT_EQ(2u, e.size());
        EXPECT_EQ(north, e[0]->cluster);  // in list order
    }
    s->getScaleAcross()._timer.cancel();

    // An empty list: every entry NOT_SENT, and distributed again unless held.
    s->getScaleAcross()._run_clusters.clear();
    EXPECT_TRUE(s->reconcileStepClusters(s, 600));
    EXPECT_EQ(NOT_SENT, state_of(s, west));
    EXPECT_EQ(NOT_SENT, state_of(s, north));
    // The hold is the only thing changed since the call that returned true, so it alone turns the
    // answer to false.
    s->flags |= Step::FLAG_USER_HOLD;
    EXPECT_FALSE(s->reconcileStepClusters(s, 600));
}

TEST_F(DistributionTest, AStepBackFromItsScheddHoldsTheMainNodeAgainWhenItIsUnderway) {
    // The machine this negotiator runs on.
    Machine *own = Machine::get_machine(Listener::local_host().data());
    // Remembers whether the record was made here, because only then may the test take it out of
    // the machine table again.
    const bool made = own == nullptr;
    if (made) {
        cmMachine *m = new cmMachine(Listener::local_host());
        ASSERT_EQ(1, Machine::add_machine(m));
        own = m;
        // The rel_ref at the end runs on both paths; this is the reference it gives back when the
        // record was made here.
        own->get_ref("test");
    }
    const struct {
        int state;
        bool holds;
    } cases[] = {{Step::IDLE, false},   {Step::PENDING, true},        {Step::STARTING, true},
                 {Step::RUNNING, true}, {Step::VACATE_PENDING, true}, {Step::COMPLETED, false}};
    int number = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        cmStep *st = job_step(number++, {"west"});
        // Set after job_step, which makes every step Idle.
        st->state_code = c.state;
        negotiator->processNewScaleAcrossStep(st);
        // Stops the wait's timer so that no timeout of west falls into a later case.
        st->getScaleAcross()._timer.cancel();
        bool holds = false;
        for (cmMachine *m : st->_machine_list) holds = holds || m == own;
        EXPECT_EQ(c.holds, holds);
        // Only once, however often it comes.
        if (c.holds) {
            negotiator->processNewScaleAcrossStep(st);
            st->getScaleAcross()._timer.cancel();
            // Adding the node again on the second call would make this 2.
            EXPECT_EQ(1u, st->_node_usages[0].size());
        }
        // The usages go first and the list is refreshed after them, so that the step no longer
        // names the machine when it is removed below.
        st->_node_usages.clear();
        st->refreshMachineList();
    }
    // Removed from the table while the test still holds its own reference, which keeps the pointer
    // valid for the release that follows.
    if (made) Machine::remove_machine(own);
    own->rel_ref("test");
}

TEST_F(DistributionTest, AnIdleStepThatComesAgainIsATerminationForTheStartCollection) {
    // Under the backfill scheduler: a persistent top dog whose step comes
    // back Idle gives its place up; one that is underway keeps it.
    delete negotiator->scheduler;
    // The daemon object takes ownership: its destructor deletes the scheduler.
    negotiator->scheduler = new Hard;
    const struct {
        int state;
        bool released;
    } cases[] = {{Step::IDLE, true}, {Step::RUNNING, false}};
    int number = 30;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        cmStep *st = job_step(number++, {"west"});
        st->state_code = c.state;
        TopDog td(st);
        td.persistent = 1;
        negotiator->persistent_top_dogs.insert(&td);
        // The one step stands for both the step already known and the one that comes again, so its
        // state alone decides the case.
        negotiator->processDuplicateScaleAcrossStep(st, st);
        st->getScaleAcross()._timer.cancel();
        EXPECT_EQ(c.released ? 0 : 1, negotiator->persistent_top_dogs.size());
        EXPECT_EQ(c.released ? 0 : 1, td.persistent);
        // td lives on the stack of this round. Both the set and the step point to it, so both must
        // let go of it before the round ends, also when it was not released.
        negotiator->persistent_top_dogs.clear();
        st->_top_dog = nullptr;
    }
}

// A step as a schedd resends it: after the core items, the clusters it was
// sent to (40120, a vector of names).
class ResentStep : public JobStep {
  public:
    std::vector<const char *> clusters;
    // Returns 0 as soon as a part fails. An empty list writes no tag either, so the reader must
    // cope with the item being absent; otherwise the tag goes first and the names follow.
    int encode(MzStream &s) override {
        if (!JobStep::encode(s)) return 0;
        if (clusters.empty()) return 1;
        Vector<string> names(0, 5);
        for (const char *c : clusters) names.insert(string(c));
        int tag = MZ_StepScaleAcrossClusters;
        return s.route(tag) && names.route(s);
    }
};

TEST_F(DistributionTest, AResentStepsRunClustersAreReadFromTheStream) {
    Job *sent = new Job;
    sent->schedd_host = "sched1";
    sent->number = 7;
    Credential *cred = new Credential;
    cred->user_name = "carl";
    sent->setCredential(cred);
    for (int n = 0; n < 2; n++) {
        ResentStep *st = new ResentStep;
        st->number = n;
        st->editStepVars().step_class = "batch";
        // The sent step is marked in flags, whereas the received one gets SV_SCALE_ACROSS in
        // sv_flags further down, as in job_step.
        st->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
        if (n == 0) st->clusters = {"north", "west"};
        sent->addStep(st);
    }
    sent->get_ref("test");
    // Starts empty and is filled by the writing stream. The buffer then belongs to the test, which
    // frees it once the reading stream is gone.
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        // The reading stream below must carry the same flag, so that both sides agree on which
        // items a step consists of.
        out.setRouteFlag(cmStep::SCHEDD_STEP_ROUTE_FLAG);
        ASSERT_TRUE(Element::route_encode(out, sent));
        out.endofrecord(1);
    }
    sent->rel_ref("test");
    Element *got = nullptr;
    {
        MzStream in(&block, 1);
        in.setRouteFlag(cmStep::SCHEDD_STEP_ROUTE_FLAG);
        ASSERT_TRUE(Element::route_decode(
            in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); }));
    }
    std::free(block.dptr);
    // The decoder makes a cmJob, not a plain Job, because the daemon's constructor set
    // Job::_allocFcn to cm::allocJob.
    cmJob *job = dynamic_cast<cmJob *>(got);
    ASSERT_NE(job, nullptr);
    job->get_ref("test");
    string id = job->id();
    // This job did not come through routed_job, so it is entered in the job table and the
    // fixture's list by hand.
    negotiator->jobpath.do_enqueue(job, &id);
    jobs.push_back(job);
    std::vector<cmStep *> steps = steps_of(job);
    ASSERT_EQ(2u, steps.size());
    // The second step was read in step with the stream after the first's list.
    EXPECT_EQ(1, steps[1]->number);
    EXPECT_STREQ("batch", steps[1]->stepVars().step_class.data());
    EXPECT_TRUE(steps[1]->rareOrDefaults().sa_run_clusters.empty());
    ASSERT_EQ(2u, steps[0]->rareOrDefaults().sa_run_clusters.size());
    EXPECT_STREQ("north", steps[0]->rareOrDefaults().sa_run_clusters[0].data());

    // The scale-across data takes the list, and the arrival states are
    // rebuilt from it.
    cmStep *s = steps[0];
    s->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
    s->initializeScaleAcrossStepData();
    north->set_cluster_up(false);
    // No distribution ran for this step, so west's SENT can only come from the list that was read.
    EXPECT_FALSE(s->reconcileStepClusters(s, 600));
    EXPECT_EQ(SENT, state_of(s, west));
    EXPECT_EQ(TIMEOUT, state_of(s, north));
    s->getScaleAcross()._timer.cancel();
}

}  // namespace

// The two map slots after a job of a scale-across resend.
class JobMapsTest : public NegotiatorFixture {};

TEST_F(JobMapsTest, EmptySlotsUnreadableMapsAndACutStream) {
    const struct {
        const char *what;
        bool garbage;  // slot 1 carries a buffer that is no job
        bool cut;      // the stream ends before slot 2
        // A map that cannot be applied is only logged and still gives 1, since the stream stays
        // readable. Only the cut stream gives 0.
        int result;
        // Null where no log line is checked.
        const char *line;
    } cases[] = {
        {"two empty slots", false, false, 1, nullptr},
        {"a map that cannot be applied", true, false, 1, "Cannot apply"},
        {"a cut stream", false, true, 0, "Error encountered routing mapping buffer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmJob *job = routed_job("carl", {{"batch", "lab", Step::IDLE}}, 1);
        datum block{nullptr, 0};
        {
            MzStream out(&block, 0);
            // A slot starts with a tag: 0 marks it empty, and any buffer follows a tag that is not
            // 0.
            int field = c.garbage ? int(MZ_ClusterAttributeJobMap) : 0;
            out.route(field);
            if (c.garbage) {
                char bytes[] = "not a job at all";
                // sizeof counts the closing null byte too: 16 characters make a map of 17 bytes.
                datum map{bytes, int(sizeof bytes)};
                out.route(map);
            }
            if (!c.cut) {
                int none = 0;
                out.route(none);
            }
            // The record is closed in the cut case as well, so the reader finds a complete record
            // that merely lacks the second slot.
            out.endofrecord(1);
        }
        LogCapture log(D_ALWAYS | D_MUSTER);
        {
            MzStream in(&block, 1);
            in.skiprecord();
            EXPECT_EQ(c.result, negotiator->receiveJobMaps(in, job));
        }
        std::free(block.dptr);
        if (c.line) {
            EXPECT_TRUE(has(log, c.line));
        }
        // Holds in all three cases: the step counts as distributed even when a map is unusable or
        // the stream breaks off.
        EXPECT_TRUE(steps_of(job)[0]->stepVars().sv_flags & StepVars::SV_DISTRIBUTED);
        // Each round makes job number 1 again, so the old one must be gone from the fixture first.
        release_job(job);
        jobs.clear();
    }
}
