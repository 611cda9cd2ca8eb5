// Test helper of the preemption analysis: the backfill test cluster with a
// second class "big" whose rules may preempt class "small", and a scheduler
// whose placement is a stand-in: a step fits when enough machines are free
// in the current virtual space (steps_running 0), and it is placed on the
// first free ones. The requirement test the minimisation asks is a
// stand-in too: it counts the machines with an accumulated requirement as
// held, and forgets the requirements afterwards. The hand-over to the start
// collection is recorded, not carried out.
#ifndef CM_PREEMPTIONTESTCLUSTER_H
#define CM_PREEMPTIONTESTCLUSTER_H

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/testing/BackfillTestCluster.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"

class StandInPlacementHard : public Hard {
  public:
    // The free machines in the current virtual space, in machine order.
    std::vector<cmMachine *> freeMachines(bool count_requirements) {
        std::vector<cmMachine *> out;
        const int cur = virtual_spaces()->current_index;
        for (cmMachine *m : machines) {
            int used = m->steps_running.getVirtual(cur);
            if (count_requirements) used += m->steps_running.getAmountRequirement();
            if (used <= 0) out.push_back(m);
        }
        return out;
    }

    Accumulator *schedule_step(cmStep *, int) override {
        placements++;
        std::vector<cmMachine *> free = freeMachines(false);
        if (static_cast<int>(free.size()) < need) return nullptr;
        Accumulator *acc = new Accumulator(1);
        for (int i = 0; i < need; i++) {
            Machine_Allocation *ma = new Machine_Allocation;
            ma->get_ref("runlist");
            ma->machine = free[static_cast<size_t>(i)];
            ma->num_tasks = 1;
            acc->runlist[0].insert_last(ma);
        }
        acc->task_count = need;
        return acc;
    }

    bool preemption_requirement_test(cmStep *, int method) override {
        tests++;
        methods.push_back(method);
        bool fits = static_cast<int>(freeMachines(true).size()) >= need;
        if (answer >= 0) fits = answer != 0;
        for (cmMachine *m : machines) m->steps_running.resetRequirement();
        return fits;
    }

    // The hand-over to the start collection is recorded only.
    void start_after_preemption(cmStep *step, std::vector<cmStep *> &toPreempt) override {
        started = step;
        handed = toPreempt;
    }
    void withdraw_starting_step(StartingCMStepContainer *entry) override {
        withdrawn.push_back(entry);
    }

    std::vector<cmMachine *> machines;
    cmStep *started = nullptr;
    std::vector<cmStep *> handed;
    std::vector<StartingCMStepContainer *> withdrawn;
    int need = 1;
    int answer = -1;  // -1: count; 0 or 1: that answer
    int placements = 0;
    int tests = 0;
    std::vector<int> methods;
};

class PreemptionTestCluster : public BackfillTestCluster {
  public:
    Hard *makeScheduler() override { return placing = new StandInPlacementHard; }

    void SetUp() override {
        BackfillTestCluster::SetUp();
        for (int i = 0; i < 3; i++) placing->machines.push_back(m(i));
        big = negotiator->classpath.do_get("big");
        schedd->max_jobs_scheduled = -1;
    }

    void TearDown() override {
        for (cmStep *s : locked) s->stepLock().v();
        locked.clear();
        // The top dogs the top-dog search made while the test ran, then the
        // test's own.
        for (int i = 0; i < negotiator->resource_list.size(); i++) {
            ResourceAllocation *a = negotiator->resource_list[i];
            if (std::find(top_dogs.begin(), top_dogs.end(), a) == top_dogs.end())
                delete dynamic_cast<TopDog *>(a);
        }
        negotiator->resource_list.clear();
        for (TopDog *td : top_dogs) delete td;
        top_dogs.clear();
        for (StartingCMStepContainer *e : entries) delete e;
        entries.clear();
        BackfillTestCluster::TearDown();
    }

    // Class from may preempt class over (kind 0 ALL, 1 ENOUGH; method 0
    // suspend, 1 vacate, ...).
    void rule(ClassRec *from, ClassRec *over, int kind, int method) {
        if (from->preempt_rules == nullptr) from->preempt_rules = new PreemptClassRec;
        PreemptClassRec *r = from->preempt_rules;
        r->class_names.insert_last(new string(over->getName()));
        r->classes.insert_last(over);
        r->kinds.insert(kind);
        r->methods.insert(method);
        r->positions.insert(r->kinds.size() - 1);
    }

    // The step to place: class big, Idle, not in the step tree, its lock
    // held as the cycle holds it (promotable read).
    cmStep *preemptor(int run = 100) {
        cmStep *s = make_step({}, Step::IDLE, run, false);
        s->_node_usages.clear();
        s->_class_rec = big;
        s->stepLock().pr_promote();
        locked.push_back(s);
        return s;
    }

    // The cycle is done with a preemptor: its lock is given up, as the
    // cycle gives it up before it takes the next step (a case of a table
    // makes its steps with no other step held).
    void done_with(cmStep *s) {
        auto it = std::find(locked.begin(), locked.end(), s);
        if (it == locked.end()) return;
        s->stepLock().v();
        locked.erase(it);
    }

    // A top dog of step s recorded in the negotiator's allocation list,
    // using the current virtual space when interferes.
    TopDog *top_dog(cmStep *s, bool interferes) {
        TopDog *td = new TopDog(s);
        td->virtual_space_index = 0;
        td->start_time = NOW;
        if (interferes) td->usage.increaseVirtual(1, 0, 0);
        negotiator->resource_list.insert(td);
        top_dogs.push_back(td);
        return td;
    }

    // A starting entry of the start collection for s.
    StartingCMStepContainer *starting(cmStep *s, int method = 1) {
        StartingCMStepContainer *e = new StartingCMStepContainer;
        e->step = s;
        e->method = method;
        e->created = NOW;
        coll->starting_steps.push_back(e);
        entries.push_back(e);
        return e;
    }

    // Drops a top dog the attempt destroyed from the helper's list.
    void destroyed(TopDog *td) {
        for (auto it = top_dogs.begin(); it != top_dogs.end(); ++it)
            if (*it == td) {
                top_dogs.erase(it);
                return;
            }
    }

    int free_machines() { return static_cast<int>(placing->freeMachines(false).size()); }

    StandInPlacementHard *placing = nullptr;
    ClassRec *big = nullptr;
    std::vector<cmStep *> locked;
    std::vector<TopDog *> top_dogs;
    std::vector<StartingCMStepContainer *> entries;
};

#endif
