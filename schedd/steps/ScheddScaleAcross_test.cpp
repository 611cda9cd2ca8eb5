// The scale-across dispatch in the schedd without a network: a step that
// waits for its clusters arms its timer; a wait whose thread cannot start
// refuses the dispatch and vacates the step; a cancelled wait does nothing
// to the step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "coremz/model/MzMCluster.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "testing/LogCapture.h"

namespace {

// Keeps the command number of each transaction that passes through doTellCM and then lets the real
// daemon code run, so a test can check what was reported without a listening peer.
class ReportingDaemon : public QdDaemon {
  public:
    void doTellCM(OutboundTransAction *t, ScheddStep *r, int state) override {
        {
            // The inner block ends the lock before the base call, so m is not held while
            // QdDaemon::doTellCM runs. The command is read first, and t is not touched after it is
            // handed on.
            std::lock_guard<std::mutex> l(m);
            codes.push_back(t->command());
        }
        QdDaemon::doTellCM(t, r, state);
    }
    // The removal notice to a dropped cluster refuses with a throw.
    void tellCM(ScheddStep *r, int state, MzMCluster *cluster = nullptr) override {
        // Only a removal addressed to a particular cluster throws. With a null cluster, or any
        // other state, the call takes the normal path even while the flag is set.
        if (refuse_removals && state == Step::REMOVED && cluster != nullptr)
            throw std::runtime_error("notice refused");
        QdDaemon::tellCM(r, state, cluster);
    }
    std::mutex m;
    std::vector<int> codes;
    bool refuse_removals = false;
};

// Put in place of Thread::origin_thread, it makes a thread start fail on demand: startThread
// returns the given code and never runs the function it was passed.
class FailingOrigin : public Thread {
  public:
    explicit FailingOrigin(int rc) : Thread(0, "failing origin", 0), _rc(rc) {}
    int startThread(ThreadAttrs &, void (*)(void *), void *, int, const char *) override {
        return _rc;
    }

  private:
    int _rc;
};

bool said(LogCapture &log, const std::string &text) {
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Holds a daemon with one inserted job whose single step is spread over east alone, and calls the
// dispatch directly on it.
class ScaleAcrossDispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        east = new MzMCluster(string("east"));
        east->get_ref("test");
        job = new QdJob();
        job->get_ref("test");
        job->schedd_host = "hostA";
        job->number = 8;
        step = new QdStep();
        step->number = 0;
        step->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS | StepVars::FLAG_RESTART;
        job->addStep(step);
        step->addStepCluster(east);
        // The step and its cluster are attached before the insert, and the record can be found
        // only after it. The reference findStep takes under "test" is given back in TearDown.
        ASSERT_EQ(0, daemon.insertJob(job, 0));
        record = daemon.findStep(step->id(), "test");
        ASSERT_NE(nullptr, record);
    }
    void TearDown() override {
        // Threads and workers are waited for before the references go, so none still running finds
        // the record, job or cluster released.
        Thread::synchronize();
        daemon.workers.synchronize();
        record->rel_stepRef("test");
        daemon.deleteJob(job);
        job->rel_ref("test");
        east->rel_ref("test");
    }
    // Names only east, so any other cluster a test has added to the step is one the dispatch
    // drops. The tests take the record's lock before calling this.
    int dispatch() {
        char bytes[4] = {0, 0, 0, 0};
        datum block{bytes, 4};
        MzStream s(&block, 1);
        Vector<string> clusters(0, 5);
        clusters.insert(string("east"));
        return daemon.dispatchScaleAcross(s, record, step, clusters);
    }

    ReportingDaemon daemon;
    MzMCluster *east = nullptr;
    QdJob *job = nullptr;
    QdStep *step = nullptr;
    ScheddStep *record = nullptr;
};

TEST_F(ScaleAcrossDispatchTest, AWaitWhoseThreadCannotStartRefusesTheDispatchAndVacatesTheStep) {
    LogCapture log(D_ALWAYS);
    FailingOrigin failing(-EAGAIN);
    Thread *saved = Thread::origin_thread;
    record->Lock("test");
    Thread::origin_thread = &failing;
    int rc = dispatch();
    // The pointer is shared by the whole process and failing is a local object, so the saved value
    // goes back before the checks and the teardown.
    Thread::origin_thread = saved;
    EXPECT_EQ(-1, rc);
    EXPECT_FALSE(step->scaleAcrossWaitArmed());
    EXPECT_EQ(0, step->flags & Step::FLAG_SCALE_ACROSS_WAIT);
    EXPECT_EQ(Step::IDLE, step->state_code);
    record->UnLock("test");
    EXPECT_TRUE(said(log, "Unable to allocate thread, running thread count = "));
    EXPECT_TRUE(said(
        log, "Cannot start scale across timer thread for step " + std::string(step->id().data())));
    EXPECT_TRUE(said(log, "the dispatch is refused and the step is vacated"));
    std::lock_guard<std::mutex> l(daemon.m);
    EXPECT_NE(daemon.codes.end(), std::find(daemon.codes.begin(), daemon.codes.end(), 12));
}

TEST_F(ScaleAcrossDispatchTest, AStepThatWaitsArmsItsTimerAndACancelledWaitLeavesIt) {
    LogCapture log(D_ALWAYS);
    record->Lock("test");
    // east has sent no machines yet, so the result is 1, waiting, rather than a step start.
    EXPECT_EQ(1, dispatch());
    EXPECT_TRUE(step->scaleAcrossWaitArmed());
    EXPECT_NE(0, step->flags & Step::FLAG_SCALE_ACROSS_WAIT);
    step->cancelSATimer();
    EXPECT_FALSE(step->scaleAcrossWaitArmed());
    record->UnLock("test");
    // The thread ends without touching the step.
    Thread::synchronize();
    EXPECT_EQ(Step::IDLE, step->state_code);
    // Cancelling disarms the timer but leaves the step's wait flag set; the two are separate
    // state.
    EXPECT_NE(0, step->flags & Step::FLAG_SCALE_ACROSS_WAIT);
    EXPECT_FALSE(said(log, "timed out waiting for resources"));
}

// A throw out of the removal notice to a cluster the dispatch drops gives
// back the dispatch's references on every dropped cluster: only the
// test's remain.
TEST_F(ScaleAcrossDispatchTest, AThrowWhileDroppedClustersAreToldGivesBackTheirReferences) {
    std::vector<MzMCluster *> others;
    // Two dropped clusters are needed: the notice to the first one throws, which leaves the other
    // not yet told, and both must still get their references back.
    for (const char *name : {"west", "north"}) {
        MzMCluster *c = new MzMCluster(string(name));
        c->get_ref("test");
        step->addStepCluster(c);
        others.push_back(c);
    }
    daemon.refuse_removals = true;
    record->Lock("test");
    EXPECT_THROW(dispatch(), std::runtime_error);
    record->UnLock("test");
    // Cleared before TearDown, where deleteJob could otherwise run into the forced throw.
    daemon.refuse_removals = false;
    for (MzMCluster *c : others) {
        // The 1 is the get_ref made above; a reference left behind by the dispatch would show as 2
        // or more.
        EXPECT_EQ(1, c->display_ref()) << c->name().data();
        c->rel_ref("test");
    }
}

}  // namespace
