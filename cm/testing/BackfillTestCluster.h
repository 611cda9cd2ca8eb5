// Test helper of the backfill time axis: a negotiator with the backfill
// scheduler, three machines of class "small" (4 slots each), a schedd
// machine, user and group records, steps made on demand, and the
// process-wide control and the start-and-preempt collection's lock held as
// the cycle holds them. The time
// axis starts at NOW with V0 alone.
#ifndef CM_BACKFILLTESTCLUSTER_H
#define CM_BACKFILLTESTCLUSTER_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/state/GroupRec.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/state/UserRec.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/Thread.h"
#include "util/VirtualSpaces.h"

class BackfillTestCluster : public ::testing::Test {
  public:
    static constexpr long NOW = 1000000;

    virtual Hard *makeScheduler() { return new Hard; }

    void SetUp() override {
        // The test thread works as the dispatching cycle does: with the
        // process-wide control, under which it may hold several records.
        Thread::gainControl();
        virtual_spaces()->reset(NOW);
        negotiator = std::make_unique<cm>();
        hard = makeScheduler();
        negotiator->scheduler = hard;
        PreemptResourcesTracker::cluster = &cluster;
        cls = negotiator->classpath.do_get("small");
        for (int i = 0; i < 3; i++) {
            auto m = std::make_unique<cmMachine>(string(("m" + std::to_string(i)).c_str()));
            auto p = std::make_unique<MzRunpolicy>("general");
            p->runclasses.emplace_back("small", 4);
            m->setOwnRunpolicy(std::move(p));
            m->set_initiators();
            m->get_ref("fixture");
            machines.push_back(std::move(m));
        }
        schedd = new cmMachine("s0");
        schedd->get_ref("fixture");
        user = std::make_unique<UserRec>("ann", nullptr);
        group = std::make_unique<GroupRec>("physics", nullptr);
        uclass = std::make_unique<AuxClassRec>(cls, nullptr);
        uclass->user = user.get();
        coll = JobStartPreemptCollection::instance();
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "fixture");
    }

    void TearDown() override {
        delete negotiator->availability_space;
        negotiator->availability_space = nullptr;
        negotiator->resource_list.clear();
        coll->starting_steps.clear();
        mz_unlock(coll->lock, "JobStartPreemptCollection", "fixture");
        for (auto &s : steps) {
            string id = s->id();
            negotiator->global_steppath.dequeue(&id);
        }
        steps.clear();
        schedd->rel_ref("fixture");
        schedd = nullptr;
        machines.clear();
        uclass.reset();
        group.reset();
        user.reset();
        negotiator.reset();
        PreemptResourcesTracker::cluster = nullptr;
        virtual_spaces()->reset(0);
        Thread::loseControl();
    }

    cmMachine *m(int i) { return machines[static_cast<size_t>(i)].get(); }

    // A step of class small with one node of one task on each listed
    // machine, in state, whose expected remaining time is run seconds
    // (limit run - 5, no fudge); entered into the step tree when listed.
    cmStep *make_step(std::vector<int> on, int state, int run, bool in_tree = true) {
        auto s = std::make_unique<cmStep>();
        s->get_ref("test");
        s->number = static_cast<int>(steps.size()) + 1;
        s->_class_rec = cls;
        s->_user_rec = user.get();
        s->_group_rec = group.get();
        s->_user_class_rec = uclass.get();
        s->_schedd_machine = schedd;
        schedd->get_ref("test");
        s->state_code = state;
        s->editStepVars().wall_clock_limit._hard = run - 5;
        Node *n = new Node;
        Task *t = new Task;
        t->num_tasks = 1;
        n->tasks.insert_last(t);
        s->addNode(n);
        s->_node_usages.resize(1);
        for (int i : on) s->_node_usages[0].push_back({m(i), 1});
        cmStep *raw = s.get();
        steps.push_back(std::move(s));
        if (in_tree) {
            string id = raw->id();
            EXPECT_EQ(1, negotiator->global_steppath.enqueue(raw, &id));
        }
        return raw;
    }

    // A running step ending at end (the availability space adds fudge + 5).
    cmStep *running_step(std::vector<int> on, long end) {
        cmStep *s = make_step(on, Step::RUNNING, static_cast<int>(end - NOW));
        s->_expected_end_time = static_cast<int>(end - 5);
        PreemptResourcesTracker::decreaseRealResourcesBy(s, PreemptResourcesTracker::TERMINATE);
        return s;
    }

    ClusterAvailabilityVSpace *space() { return negotiator->getClusterAvailabilityVSpace(); }

    std::unique_ptr<cm> negotiator;
    Hard *hard = nullptr;
    MzCluster cluster;
    ClassRec *cls = nullptr;
    std::vector<std::unique_ptr<cmMachine>> machines;
    cmMachine *schedd = nullptr;
    std::unique_ptr<UserRec> user;
    std::unique_ptr<GroupRec> group;
    std::unique_ptr<AuxClassRec> uclass;
    std::vector<std::unique_ptr<cmStep>> steps;
    JobStartPreemptCollection *coll = nullptr;
};

#endif
