// The data filter of a reply: a job written under one carries only the
// fields it names, member objects included, and reads back with the rest
// at their defaults; an empty filter writes what no filter writes; numbers
// outside the table are not taken.
#include "coremz/wire/FieldFilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/wire/MzStream.h"

namespace {

struct Wire {
    datum block{nullptr, 0};
    ~Wire() { std::free(block.dptr); }
};

// A job of two steps, the second placed on two machines, with a node,
// a task and two instances.
Job *sample_job() {
    Job *j = new Job();
    j->get_ref("test");
    j->name = "nightly";
    j->number = 17;
    j->schedd_host = "sub.example.site";
    j->queue_date = 1700000000;
    j->credential()->user_name = "ann";
    j->credential()->unix_group = "staff";
    for (int k = 0; k < 2; k++) {
        Step *s = static_cast<Step *>(Step::allocate());
        s->number = k;
        s->name = k == 0 ? "build" : "test";
        s->state_code = k == 0 ? Step::IDLE : Step::RUNNING;
        s->user_priority = 60 + k;
        s->editStepVars().step_class = "short";
        s->editStepVars().account = "a-1";
        Node *n = new Node();
        n->index = 3;
        Task *t = new Task();
        t->index = 2;
        t->vars().executable = "/bin/true";
        for (int i = 0; i < 2; i++) {
            TaskInstance *ti = new TaskInstance();
            ti->task_id = i;
            ti->machine_name = i == 0 ? "m1" : "m2";
            t->addInstance(ti);
        }
        n->addTask(t);
        s->addNode(n);
        if (k == 1) s->setAssignedMachines({{"m1", 2}, {"m2", 2}});
        j->addStep(s);
    }
    return j;
}

// The job written under the filter (none: null), its size and the job
// read back.
Job *through(Job *sent, const FieldFilter *filter, size_t *bytes) {
    Wire w;
    {
        MzStream out(&w.block, 0);
        out.setFieldFilter(filter);
        EXPECT_TRUE(Element::route_encode(out, sent));
        out.endofrecord(1);
    }
    *bytes = static_cast<size_t>(w.block.dsize);
    MzStream in(&w.block, 1);
    Element *got = nullptr;
    EXPECT_TRUE(Element::route_decode(
        in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); }));
    Job *job = dynamic_cast<Job *>(got);
    if (job) job->get_ref("test");
    return job;
}

std::vector<Step *> steps_of(Job *j) {
    std::vector<Step *> out;
    UiLink<Step> *cur = nullptr;
    for (Step *s = j->getFirstStep(cur); s; s = j->getNextStep(cur)) out.push_back(s);
    return out;
}

TEST(FieldFilterTest, AJobCarriesOnlyTheFieldsTheFilterNames) {
    Job *sent = sample_job();
    size_t all_bytes = 0, some_bytes = 0;
    Job *all = through(sent, nullptr, &all_bytes);
    const FieldFilter filter(
        std::vector<int>{MZ_JobNumber, MZ_JobScheddHost, MZ_JobCredential, MZ_CredentialUserName,
                         MZ_JobSteps, MZ_StepNumber, MZ_StepState, MZ_StepVarsRecord,
                         MZ_StepVarsClass, MZ_StepNodes, MZ_NodeIndex, MZ_NodeTasks, MZ_TaskIndex,
                         MZ_TaskInstances, MZ_TaskInstanceTaskId, MZ_TaskInstanceMachineName});
    Job *some = through(sent, &filter, &some_bytes);
    ASSERT_NE(all, nullptr);
    ASSERT_NE(some, nullptr);
    EXPECT_LT(some_bytes * 2, all_bytes);

    EXPECT_EQ(some->id(), "sub.example.site.17");
    EXPECT_EQ(std::string(some->credential()->user_name.data()), "ann");
    // Left out: plain fields of the job, its credential and its steps.
    EXPECT_TRUE(some->name.empty());
    EXPECT_EQ(some->queue_date, 0);
    EXPECT_TRUE(some->credential()->unix_group.empty());
    std::vector<Step *> got = steps_of(some);
    ASSERT_EQ(got.size(), 2u);
    for (int k = 0; k < 2; k++) {
        Step *s = got[size_t(k)];
        SCOPED_TRACE(k);
        EXPECT_EQ(s->number, k);
        EXPECT_EQ(s->state_code, k == 0 ? Step::IDLE : Step::RUNNING);
        EXPECT_EQ(std::string(s->stepVars().step_class.data()), "short");
        EXPECT_TRUE(s->name.empty());
        EXPECT_NE(s->user_priority, 60 + k);
        EXPECT_TRUE(s->stepVars().account.empty());
        // Not asked for: the machines of the step's record.
        EXPECT_FALSE(s->hasAssignedMachines());
        // The nodes, tasks and instances down to the machine names.
        UiLink<Node> *nc = nullptr;
        Node *n = s->nodes._list.next(nc);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->index, 3);
        UiLink<Task> *tc = nullptr;
        Task *t = n->tasks._list.next(tc);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->index, 2);
        EXPECT_TRUE(t->vars().executable.empty());
        EXPECT_EQ(t->instances.count(), 2);
        UiLink<TaskInstance> *ic = nullptr;
        TaskInstance *ti = t->instances.next(ic);
        ASSERT_NE(ti, nullptr);
        EXPECT_EQ(std::string(ti->machine_name.data()), "m1");
    }
    // Everything went without the filter, the machines too.
    EXPECT_EQ(std::string(all->name.data()), "nightly");
    EXPECT_TRUE(steps_of(all)[1]->hasAssignedMachines());

    const FieldFilter machines(std::vector<int>{MZ_JobSteps, MZ_StepMachineAssignments});
    size_t bytes = 0;
    Job *placed = through(sent, &machines, &bytes);
    ASSERT_NE(placed, nullptr);
    ASSERT_EQ(steps_of(placed).size(), 2u);
    ASSERT_EQ(steps_of(placed)[1]->assignedMachines().size(), 2u);
    EXPECT_EQ(std::string(steps_of(placed)[1]->assignedMachines()[1].name.data()), "m2");
    // An object left out is not written at all: the steps' nodes.
    EXPECT_EQ(steps_of(placed)[1]->nodes.count(), 0);

    for (Job *j : {all, some, placed, sent}) j->rel_ref("test");
}

TEST(FieldFilterTest, AnEmptyListWritesWhatNoFilterWrites) {
    Job *sent = sample_job();
    size_t none = 0, empty = 0;
    Job *a = through(sent, nullptr, &none);
    const FieldFilter everything{std::vector<int>{}};
    EXPECT_TRUE(everything.all());
    Job *b = through(sent, &everything, &empty);
    EXPECT_EQ(none, empty);
    for (Job *j : {a, b, sent})
        if (j) j->rel_ref("test");
}

TEST(FieldFilterTest, NumbersOutsideTheTableAreNotTaken) {
    // A request's list is the requester's: negative, unknown and huge
    // numbers name nothing, and a list of only those still narrows.
    const FieldFilter odd(std::vector<int>{-1, 0, 7, 1 << 30, 2147483647});
    EXPECT_FALSE(odd.all());
    for (int n : {-1, 0, 7, 1 << 30, 2147483647, static_cast<int>(MZ_JobName)})
        EXPECT_FALSE(odd.wants(n)) << n;
    const FieldFilter one(std::vector<int>{MZ_StepState, 1 << 30});
    EXPECT_TRUE(one.wants(MZ_StepState));
    EXPECT_FALSE(one.wants(MZ_StepState + 1));
}

TEST(FieldFilterTest, AScopePutsTheStreamsFilterBack) {
    MzStream s;
    const FieldFilter outer(std::vector<int>{MZ_JobName});
    s.setFieldFilter(&outer);
    {
        const FieldFilter inner(std::vector<int>{MZ_JobNumber});
        FieldFilterScope scope(s, inner);
        EXPECT_EQ(s.fieldFilter(), &inner);
        {
            // Everything: no filter while it lives.
            const FieldFilter all;
            FieldFilterScope none(s, all);
            EXPECT_EQ(s.fieldFilter(), nullptr);
        }
        EXPECT_EQ(s.fieldFilter(), &inner);
    }
    EXPECT_EQ(s.fieldFilter(), &outer);
}

}  // namespace
