// Scale-across steps in the backfill cycle of an in-process negotiator: the
// entry the decision takes for each role of the cluster, what a step on a
// main cluster without any local cluster shows in the job query, and how a
// local cluster's cycle ends while its main keeps it synchronised.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/daemon/cm.h"
#include "cm/state/ClassRec.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/LogCapture.h"
#include "testing/SchedulingFixture.h"
#include "util/VirtualSpaces.h"

namespace {

enum Role { ROLE_OFF, ROLE_NONE, ROLE_MAIN, ROLE_LOCAL };

class HardScaleAcrossTest : public SchedulingFixture {
  protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        hard = new Hard;
        negotiator->scheduler = hard;
        virtual_spaces()->reset(time(nullptr));
        JobStartPreemptCollection::instance();
    }
    void TearDown() override {
        negotiator->sa_idle_steps.clear();
        {
            MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
            negotiator->sa_synchronized = false;
            negotiator->sa_sync_step_id = string();
            negotiator->scale_across_timer.cancel();
            negotiator->_scale_across_cluster_states.clear();
        }
        role(ROLE_OFF);
        SchedulingFixture::TearDown();
        virtual_spaces()->reset(0);
    }

    // This cluster ("east") without multicluster processing, with it but
    // in no scale-across role, as the main or as a local cluster.
    void role(Role r) {
        MzCluster *cl = negotiator->cm_config->this_cluster();
        cl->multicluster = r != ROLE_OFF ? 1 : 0;
        MzMCluster *mc = nullptr;
        if (r != ROLE_OFF) {
            mc = new MzMCluster(string("east"));
            mc->local = 1;
            if (r == ROLE_MAIN) mc->setFlags(MzMCluster::SCALE_ACROSS_MAIN, true);
            if (r == ROLE_LOCAL) mc->setFlags(MzMCluster::SCALE_ACROSS_LOCAL, true);
        }
        cl->setMCluster(mc);
        cl->rel_ref("test");
    }

    cmStep *scale_across_step() {
        cmStep *s = idle_step("ann", "batch");
        // The mark as the schedd's step carries it.
        s->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
        s->initializeScaleAcrossStepData();
        s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
        return s;
    }

    // One cycle as do_dispatching runs it, over the global wait queue only,
    // with the process-wide control as the dispatching thread holds it.
    void cycle() {
        with_control([&] {
            time_t now = time(nullptr);
            hard->initializeResources(now, hard->machines_with_free_initiators,
                                      hard->machines_with_free_dstg_initiators,
                                      hard->number_of_domains, false, nullptr);
            hard->scale_across_cycle_start();
            time_t deadline = 0;
            hard->do_dispatching(negotiator->globalwaitpath, deadline, nullptr);
            time_t local_time = time(nullptr);
            hard->scale_across_cycle_end(local_time);
        });
    }

    static std::string messages(cmStep *s) {
        string out;
        return s->getMessages(out).data();
    }
    static bool logged(LogCapture &log, const std::string &part) {
        for (const std::string &l : log.lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    Hard *hard = nullptr;
};

TEST_F(HardScaleAcrossTest, TheDecisionTakesThePathOfTheClustersRole) {
    struct Case {
        const char *name;
        Role role;
        const char *message;  // in the step's query messages ("" none)
        const char *line;     // logged
        bool skipped;         // the "not configured" line
    };
    const Case cases[] = {
        {"no multicluster", ROLE_OFF, "does not support scale-across scheduling", "", true},
        {"no scale-across role", ROLE_NONE, "the scheduling cluster is not the main cluster", "",
         true},
        {"local", ROLE_LOCAL, "", "SA: This cluster is a LOCAL cluster.", false},
        {"main", ROLE_MAIN, "Not enough resources to start now.",
         "SA: This cluster is the MAIN cluster.", false},
    };
    machine("m1", {"batch"}, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        role(c.role);
        cmStep *s = scale_across_step();
        const std::string id = s->id().data();
        LogCapture log(D_ALWAYS | D_NEGOTIATE);
        cycle();
        const std::string text = messages(s);
        if (*c.message != '\0') {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
        if (*c.line != '\0') {
            EXPECT_TRUE(logged(log, c.line));
        }
        EXPECT_EQ(c.skipped, logged(log, "SA: Skip scale-across step " + id +
                                             ". Scale-Across environment is not configured."));
        // A local cluster no longer refuses the step as not the main.
        if (c.role == ROLE_LOCAL) {
            EXPECT_EQ(text.find("not the main cluster"), std::string::npos) << text;
        }
        // Nothing started it.
        EXPECT_EQ(s->state_code, Step::IDLE);
        EXPECT_FALSE(s->_waiting_start);
        s->contextLock(nullptr);
        negotiator->dequeue_step(s);
        s->changeState(Step::TERMINATED);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
    }
}

TEST_F(HardScaleAcrossTest, AMainWithoutLocalClustersShowsWhyTheStepWaits) {
    role(ROLE_MAIN);
    machine("m1", {"batch"}, 1);
    cmStep *s = scale_across_step();
    cmStep *ordinary = idle_step("bob", "batch");
    ordinary->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
    const std::string id = s->id().data();
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    cycle();
    const std::string text = messages(s);
    EXPECT_NE(text.find("No active clusters available for scale-across step " + id + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Not enough resources to start now.\n"), std::string::npos) << text;
    EXPECT_TRUE(logged(log, "SA: NO SOLUTION after NOW and TOP-DOG for step " + id));
    EXPECT_TRUE(logged(log, "SA: No synchronization required in this dispatch cycle"));
    EXPECT_EQ(s->_top_dog, nullptr);
    // The main still refuses ordinary steps with its own text.
    EXPECT_NE(messages(ordinary).find("The main cluster does not schedule non scale-across steps"),
              std::string::npos);
    EXPECT_FALSE(negotiator->sa_synchronized);
}

TEST_F(HardScaleAcrossTest, TheMainsGlobalCheckCountsTasksNotItsOwnMachines) {
    role(ROLE_MAIN);
    // The main runs no step itself: no machine of its own serves the class.
    cmStep *s = scale_across_step();
    s->editStepVars().wall_clock_limit._hard = 3600;
    ClassRec *c = s->_class_rec;
    ASSERT_NE(c, nullptr);
    struct Case {
        int max_total_tasks;
        int passed_over;
    };
    for (const Case k : {Case{-1, 0}, Case{1, 0}, Case{0, 1}}) {
        SCOPED_TRACE(k.max_total_tasks);
        c->max_total_tasks = k.max_total_tasks;
        time_t now = time(nullptr);
        hard->initializeResources(now, hard->machines_with_free_initiators,
                                  hard->machines_with_free_dstg_initiators, hard->number_of_domains,
                                  false, nullptr);
        int max_nodes = INT_MAX, max_tasks = INT_MAX;
        EXPECT_EQ(k.passed_over, hard->globalResource_check(s, max_nodes, max_tasks));
    }
    c->max_total_tasks = -1;
}

TEST_F(HardScaleAcrossTest, ALocalCycleEndsWhenItsSynchronisationIsReleased) {
    role(ROLE_LOCAL);
    struct Case {
        const char *name;
        const char *step;  // the synchronisation's step ("" the cycle)
        const char *line;
    };
    const Case cases[] = {
        // The main says nothing more: the negotiator's timer ends the wait.
        {"silent main", "", "SA: timed out waiting for synchronize order"},
        // The main names a step this cluster does not hold.
        {"unknown step", "nowhere.1.0",
         "SA: ERROR: can not proceed under synchronization: step nowhere.1.0 not found. "
         "Releasing synchronization."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
            negotiator->sa_synchronized = true;
            negotiator->sa_sync_response_due = false;
            negotiator->sa_sync_step_id = string(c.step);
            negotiator->scale_across_timer.enable(200, &negotiator->scale_across_event);
        }
        LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
        cycle();
        EXPECT_TRUE(logged(log, c.line));
        MZ_READ_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
        EXPECT_FALSE(negotiator->sa_synchronized);
        EXPECT_EQ(std::string(negotiator->sa_sync_step_id.data()), "");
    }
}

TEST_F(HardScaleAcrossTest, ALocalServesTheStepItsMainSynchronisedOnUntilTheStepsTimerRunsOut) {
    role(ROLE_LOCAL);
    machine("m1", {"batch"}, 1);
    cmStep *s = scale_across_step();
    const std::string id = s->id().data();
    // The main's synchronisation on the step, as its order leaves it; no
    // order for the step follows.
    {
        MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
        negotiator->sa_synchronized = true;
        negotiator->sa_sync_response_due = false;
        negotiator->sa_sync_step_id = string(id.c_str());
    }
    {
        MZ_WRITE_HOLD(hold, s->scaleAcrossLock(), "_scale_across_lock");
        ScaleAcrossStepData &sa = s->getScaleAcross();
        sa._timer.enable(200, &sa._event);
    }
    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
    cycle();
    EXPECT_TRUE(logged(log, "SA: timeout waiting for orders for step " + id));
    // Served once in the pass, as the step it stood on; the cycle's end
    // found nothing left to serve.
    EXPECT_TRUE(logged(log, "SA: synchronizing on step " + id));
    MZ_READ_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
    EXPECT_FALSE(negotiator->sa_synchronized);
    EXPECT_EQ(s->state_code, Step::IDLE);
}

TEST_F(HardScaleAcrossTest,
       AStepServedAtTheCyclesEndUnderTheMainsSynchronisationLeavesItsLocksFree) {
    role(ROLE_LOCAL);
    machine("m1", {"batch"}, 1);
    // Still new, the step is passed over by the cycle's pass, so the end of
    // the cycle serves it when the main synchronises on it; with no timer
    // for its orders, the synchronisation is released after it.
    cmStep *s = scale_across_step();
    s->_cm_flags |= cmStep::CM_NEW;
    const std::string id = s->id().data();
    {
        MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
        negotiator->sa_synchronized = true;
        negotiator->sa_sync_response_due = false;
        negotiator->sa_sync_step_id = string(id.c_str());
    }
    const int refs = s->display_ref();
    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG | D_LOCKING);
    cycle();
    EXPECT_TRUE(
        logged(log, "SA: step " + id + " was served but its orders' timer is not running."));
    // The start collection's lock as the synchronisation's serving traces it.
    const std::string sig = "void Hard::processScaleAcrossSynchronization(cmStep*, ...)";
    EXPECT_TRUE(logged(log, sig + " : Got JobStartPreemptCollection read lock."));
    EXPECT_TRUE(logged(log, "LOCK: (" + sig + ") Releasing lock on JobStartPreemptCollection."));
    EXPECT_STREQ(JobStartPreemptCollection::instance()->lock.state(), "Unlocked");
    EXPECT_STREQ(s->stepLock().state(), "Unlocked");
    EXPECT_EQ(refs, s->display_ref());
    MZ_READ_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
    EXPECT_FALSE(negotiator->sa_synchronized);
}

}  // namespace
