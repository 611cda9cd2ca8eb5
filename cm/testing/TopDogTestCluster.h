// Test helper of the top dogs and data staging: the backfill test cluster
// with a scheduler whose placement takes, for a step, the first machines on
// which no step runs over every space the step's run would touch (width
// machines, one task each; or refuses every step, with a reason when
// asked), a job to put steps in, and the clean-up of the
// planned allocations and windows a test leaves.
#ifndef CM_TOPDOGTESTCLUSTER_H
#define CM_TOPDOGTESTCLUSTER_H

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/testing/BackfillTestCluster.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/backfill/SchedWindowAllocation.h"
#include "cm/backfill/TopDog.h"
#include "cm/state/cmJob.h"

class FitHard : public Hard {
  public:
    Accumulator *schedule_step(cmStep *step, int) override {
        calls++;
        VirtualSpaces *vs = virtual_spaces();
        probed.push_back(vs->time(vs->current_index));
        if (refuse) {
            if (reasons)
                SchedulingReasons::add(string(
                    ("No fit at " + std::to_string(vs->time(vs->current_index)) + ".\n").c_str()));
            return nullptr;
        }
        const int last = computeLastInterferingVirtualSpace(step);
        const auto w = width.find(step);
        size_t want = w != width.end() ? static_cast<size_t>(w->second) : 1;
        // A step with a host list runs on exactly those hosts.
        const bool listed = !step->host_list.empty();
        if (listed) want = step->host_list.size();
        std::vector<cmMachine *> chosen;
        for (cmMachine *m : machines) {
            if (listed && !step->hostListHas(m->name())) continue;
            if (chosen.size() < want && m->steps_running.getVirtual(vs->current_index, last) <= 0)
                chosen.push_back(m);
        }
        if (chosen.size() < want) return nullptr;
        Accumulator *acc = new Accumulator(1);
        for (cmMachine *m : chosen) {
            Machine_Allocation *ma = new Machine_Allocation;
            ma->get_ref("runlist");
            ma->machine = m;
            ma->num_tasks = 1;
            acc->runlist[0].insert_last(ma);
        }
        placed_at.push_back(vs->time(vs->current_index));
        std::vector<std::string> &names = placed_on[step];
        names.clear();
        for (cmMachine *m : chosen) names.push_back(m->name().data());
        return acc;
    }
    std::vector<cmMachine *> machines;
    std::map<cmStep *, int> width;
    std::vector<long> placed_at;
    std::map<cmStep *, std::vector<std::string>> placed_on;  // the last placement's hosts
    int calls = 0;
    std::vector<long> probed;  // the time of every placement tried, in order
    bool refuse = false;
    bool reasons = false;  // a refusal adds a reason naming the time probed
};

class TopDogTestCluster : public BackfillTestCluster {
  public:
    Hard *makeScheduler() override { return fit = new FitHard; }

    void SetUp() override {
        BackfillTestCluster::SetUp();
        for (int i = 0; i < 3; i++) fit->machines.push_back(m(i));
        job = new cmJob;
        job->get_ref("test");
        job->schedd_host = "h";
        job->number = 1;
        cls->top_dogs = 0;
        DstgSchedHelper::dstg_time = DstgSchedHelper::AT_SUBMIT;
        DstgSchedHelper::min_scheduling_interval = 0;
    }

    // The top-dog search for s with its lock held as the dispatching cycle
    // holds a step it decides (promotable read).
    TopDog *search(cmStep *s) {
        s->stepLock().pr_promote();
        TopDog *td = hard->compute_top_dog_start_time(s);
        s->stepLock().v();
        return td;
    }

    void TearDown() override {
        DstgSchedHelper::me()->removeAllSchedWindows();
        std::vector<ResourceAllocation *> left;
        for (int i = 0; i < negotiator->resource_list.size(); i++)
            left.push_back(negotiator->resource_list[i]);
        for (ResourceAllocation *a : left) {
            if (auto *w = dynamic_cast<SchedWindowAllocation *>(a)) {
                delete w;
            } else if (auto *td = dynamic_cast<TopDog *>(a)) {
                td->removeUsage();
                if (std::find(kept.begin(), kept.end(), td) == kept.end()) kept.push_back(td);
            }
        }
        for (TopDog *td : kept) delete td;
        kept.clear();
        for (auto &s : steps) {
            s->_job = nullptr;
            s->_cm_job = nullptr;
        }
        while (job->steps._list.delete_first() != nullptr) {
        }
        job->rel_ref("test");
        DstgSchedHelper::dstg_time = DstgSchedHelper::AT_SUBMIT;
        DstgSchedHelper::min_scheduling_interval = 0;
        BackfillTestCluster::TearDown();
    }

    // A step of the test job numbered number (ids "h.1.<number>").
    cmStep *job_step(int number, std::vector<int> on, int state, int run, int marks = 0,
                     const char *depends = "") {
        cmStep *s = make_step(on, state, run, false);
        s->number = number;
        s->editStepVars().flags |= marks;
        s->editStepVars().dstg_dependency = depends;
        s->_job = job;
        s->_cm_job = job;
        job->steps._list.insert_last(s);
        return s;
    }

    // Every machine's running steps in every space.
    std::vector<std::vector<int>> amounts() {
        std::vector<std::vector<int>> out;
        VirtualSpaces *vs = virtual_spaces();
        for (int k = 0; k < vs->count; k++) {
            std::vector<int> row;
            for (int i = 0; i < 3; i++) row.push_back(m(i)->steps_running.getVirtual(k));
            out.push_back(row);
        }
        return out;
    }

    FitHard *fit = nullptr;
    cmJob *job = nullptr;
    std::vector<TopDog *> kept;  // deleted by the clean-up
};

#endif
