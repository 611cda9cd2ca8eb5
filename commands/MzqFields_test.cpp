// Every listing of mzq reads the same from an answer written with the
// fields it asks for (and, for the standard listing, records filled with
// only what it prints) as from one with every field: a fixed queue of jobs
// (every state the listings tell apart, held, favoured, moved, parallel,
// Zorbane, scale-across and remote jobs, a step's CPU time) goes through the encoder once
// whole and once under each form's data filter, and each form's output of
// the two is compared byte for byte.
#include "commands/MzqFields.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/MzqCustomListing.h"
#include "commands/MzqJobInfo.h"
#include "commands/MzqRecords.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/runtime/Rusage64.h"
#include "coremz/wire/FieldFilter.h"
#include "coremz/wire/MzStream.h"

namespace {

const int64_t kQueued = 1700000000;

struct StepSpec {
    int state;
    int flags;
    const char *cls;
    std::vector<const char *> assigned;   // the machines of its record
    std::vector<const char *> instances;  // its task instances' machines
};

Step *makeStep(int number, const StepSpec &shape) {
    Step *s = static_cast<Step *>(Step::allocate());
    s->number = number;
    s->name = (std::string("step") + std::to_string(number)).c_str();
    s->state_code = shape.state;
    s->flags = shape.flags;
    s->user_priority = 40 + number * 7;
    s->sysprio = 100 - number * 13;
    s->previous_sysprio = 3;
    s->dispatch_time = kQueued + 60 + number;
    s->completion_date = kQueued + 3600 + number;
    s->completion_code = 2 + number;
    s->editStepVars().step_class = shape.cls;
    s->editStepVars().group = "physics";
    s->editStepVars().account = (std::string("acct") + std::to_string(number)).c_str();
    s->editStepVars().image_size = 1000 + number;
    s->editStepVars().start_date = kQueued + 7200;
    s->editStepVars().comment = "a comment";
    s->editStepVars().output = "out.txt";
    s->reservation_id = string("resv.example.site.4.r");
    // Nodes whose index is not the order they come in, each with a
    // master and a parallel task.
    for (int k = 0; k < 2 && !shape.instances.empty(); k++) {
        Node *n = new Node();
        n->index = 1 - k;
        n->max_instances = 1;
        n->min_instances = 1;
        for (int t = 0; t < 2; t++) {
            Task *task = new Task();
            task->index = 1 - t;
            task->parallel_type = t == 0 ? Task::MASTER : Task::PARALLEL;
            task->vars().executable = "/bin/sleep";
            for (size_t i = size_t(k); i < shape.instances.size(); i += 2) {
                TaskInstance *ti = new TaskInstance();
                ti->task_id = int(i) * 2 + t;
                ti->machine_name = shape.instances[i];
                task->addInstance(ti);
            }
            n->addTask(task);
        }
        s->addNode(n);
    }
    std::vector<Step::AssignedMachine> placed;
    for (const char *m : shape.assigned) placed.push_back({m, 2});
    s->setAssignedMachines(placed);
    return s;
}

Job *makeJob(int number, const char *owner, const std::vector<StepSpec> &steps) {
    Job *j = new Job();
    j->get_ref("test");
    j->name = (std::string("job") + std::to_string(number)).c_str();
    j->number = number;
    j->schedd_host = "sub.example.site";
    j->submit_host = "desk.example.site";
    j->queue_date = kQueued + int64_t(number % 1000) * 61;
    j->queue_key = number;
    j->credential()->user_name = owner;
    j->credential()->unix_group = "staff";
    for (size_t i = 0; i < steps.size(); i++) j->addStep(makeStep(int(i), steps[i]));
    return j;
}

Step *stepOf(Job *j, int k) {
    UiLink<Step> *cur = nullptr;
    Step *s = j->getFirstStep(cur);
    for (int i = 0; s && i < k; i++) s = j->getNextStep(cur);
    return s;
}

std::vector<Job *> fixedQueue() {
    std::vector<Job *> q;
    const int userHold = Step::FLAG_USER_HOLD, sysHold = Step::FLAG_SYSTEM_HOLD;
    q.push_back(makeJob(10, "ann",
                        {{Step::RUNNING, 0, "short", {"m1.example.site", "m2.example.site"}, {}},
                         {Step::IDLE, userHold, "short", {}, {}},
                         {Step::IDLE, sysHold | userHold, "long", {}, {}},
                         {Step::COMPLETED, 0, "short", {}, {}}}));
    // Placed, with the machines only in its task instances.
    q.push_back(makeJob(11, "bob",
                        {{Step::STARTING, 0, "long", {}, {"n3.example.site", "n4.example.site"}},
                         {Step::PENDING, Step::FLAG_FAVORED, "long", {}, {"n5.example.site"}},
                         {Step::REMOVED, 0, "long", {}, {}},
                         {Step::DEFERRED, 0, "long", {}, {}}}));
    q.push_back(makeJob(12, "carol_with_a_very_long_name",
                        {{Step::PREEMPTED, 0, "a_class_of_a_long_name", {"m3.example.site"}, {}},
                         {Step::NOTQUEUED, 0, "short", {}, {}},
                         {Step::HOLD, 0, "short", {}, {}},
                         {Step::VACATE_PENDING, 0, "short", {"m4"}, {}},
                         {Step::REJECTED, 0, "short", {}, {}}}));
    // A moved job, parallel and MPICH, interactive.
    Job *moved = makeJob(123456789, "dan",
                         {{Step::RUNNING,
                           0,
                           "short",
                           {"p1.example.site", "p2.example.site"},
                           {"p1.example.site", "p2.example.site", "p1.example.site"}}});
    moved->id_host = string("a-schedd-host-of-a-long-name.example.site");
    moved->job_type = Job::INTERACTIVE;
    stepOf(moved, 0)->job_type = 1;
    stepOf(moved, 0)->editStepVars().flags |= StepVars::FLAG_MPICH;
    stepOf(moved, 0)->node_usage = 3;
    stepOf(moved, 0)->preempt_history = string("preempted by x.1.0 at some time");
    // What the schedd's listing shows as its CPU time.
    rusage64 &cpu = stepOf(moved, 0)->usage_total().step_rusage;
    cpu.ru_utime.tv_sec = 3725;
    cpu.ru_utime.tv_usec = 600000;
    cpu.ru_stime.tv_sec = 61;
    cpu.ru_stime.tv_usec = 500000;
    cpu.ru_maxrss = 4096;
    q.push_back(moved);
    // Zorbane and scale-across steps; a job from another cluster.
    Job *zb = makeJob(14, "erin",
                      {{Step::RUNNING, 0, "short", {"zb1.example.site"}, {}},
                       {Step::IDLE, 0, "short", {}, {}},
                       {Step::RUNNING, 0, "short", {"sa1.example.site"}, {}}});
    stepOf(zb, 0)->job_type = 4;
    stepOf(zb, 0)->zb_partition_allocated = "PART-01";
    stepOf(zb, 0)->zb_size_allocated = 512;
    stepOf(zb, 0)->zb_job_state = 2;
    stepOf(zb, 0)->zb_partition_state = 3;
    stepOf(zb, 1)->job_type = 4;
    stepOf(zb, 2)->editStepVars().cluster_option = string("scale_across");
    ClusterInfo *ci = new ClusterInfo();
    ci->scheduling_cluster = "east";
    ci->submitting_cluster = "west";
    ci->sending_cluster = "north";
    ci->requested_cluster = "east";
    ci->submitting_user = "erin@west";
    zb->setClusterInfo(ci);
    q.push_back(zb);
    return q;
}

struct Wire {
    datum block{nullptr, 0};
    ~Wire() { std::free(block.dptr); }
};

// The job as a reader gets it from an answer written under filter (every
// field when it wants all); bytes counts what was written.
Job *answered(Job *sent, const FieldFilter &filter, size_t &bytes) {
    Wire w;
    {
        MzStream out(&w.block, 0);
        FieldFilterScope scope(out, filter);
        EXPECT_TRUE(Element::route_encode(out, sent));
        out.endofrecord(1);
    }
    bytes += size_t(w.block.dsize);
    MzStream in(&w.block, 1);
    Element *got = nullptr;
    EXPECT_TRUE(Element::route_decode(
        in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); }));
    return dynamic_cast<Job *>(got);
}

struct Form {
    const char *name;
    int format, kind;
    bool wide;
    std::vector<const char *> categories;
    bool narrowed;  // the form asks for fewer than every field
};

std::vector<int> categoryValues(const std::vector<const char *> &names) {
    std::vector<int> out;
    for (const char *n : names) {
        int v = MzqCustomListing::categoryValue(n, out.data(), int(out.size()));
        EXPECT_NE(v, -1) << n;
        out.push_back(v);
    }
    return out;
}

// The listing of the queue as read from answers under the form's filter,
// and what the answers weighed.
std::string listing(const std::vector<Job *> &queue, const Form &f, const FieldFilter &filter,
                    size_t &bytes, MzqRecords::Fill fill) {
    MzqRecords recs(fill);
    for (Job *j : queue) {
        Job *read = answered(j, filter, bytes);
        if (read != nullptr) recs.add(read);  // the records' reference frees it
    }
    MzqJobInfo info(f.format, f.kind, f.wide, categoryValues(f.categories), true);
    std::string out = info.display(recs);
    recs.clear();
    return out;
}

TEST(MzqFieldsTest, EveryListingFormReadsTheSameFromTheFieldsItAsksFor) {
    setenv("TZ", "UTC", 1);
    const std::vector<const char *> all_but_windows = {
        "jn", "sn", "id", "o", "st", "dq", "dd", "dc", "dh", "cc", "p",  "is", "jt", "nh", "c",
        "gl", "gu", "a",  "h", "R",  "X",  "Xs", "Xk", "Xu", "Xf", "fj", "ZB", "PT", "BB", "BS"};
    const Form forms[] = {
        {"standard", FORMAT_STANDARD, KIND_CM, false, {}, true},
        {"standard -W", FORMAT_STANDARD, KIND_CM, true, {}, true},
        {"-b", FORMAT_STANDARD, KIND_ZORBANE, false, {}, true},
        {"-b -W", FORMAT_STANDARD, KIND_ZORBANE, true, {}, true},
        {"-p", FORMAT_STANDARD, KIND_PREEMPT, false, {}, true},
        {"-f every category", FORMAT_CUSTOM, KIND_CM, false, all_but_windows, true},
        {"-f -W every category", FORMAT_CUSTOM, KIND_CM, true, all_but_windows, true},
        {"-r every category", FORMAT_RAW, KIND_CM, false, all_but_windows, true},
        {"-f a few", FORMAT_CUSTOM, KIND_CM, false, {"id", "jn", "dq", "h"}, true},
        {"-r a few", FORMAT_RAW, KIND_CM, false, {"st", "nh", "Xs", "BB"}, true},
        {"-f with windows", FORMAT_CUSTOM, KIND_CM, false, {"id", "nw"}, false},
        {"-x", FORMAT_STANDARD, KIND_SCHEDD, false, {}, true},
        {"-x -W", FORMAT_STANDARD, KIND_SCHEDD, true, {}, true},
        {"-x -l", FORMAT_LONG, KIND_SCHEDD, false, {}, false},
        {"-l", FORMAT_LONG, KIND_CM, false, {}, false},
        {"-p -l", FORMAT_LONG, KIND_PREEMPT, false, {}, false},
    };
    std::vector<Job *> queue = fixedQueue();
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        const std::vector<int> wanted =
            MzqFields::wanted(f.format, f.kind, categoryValues(f.categories));
        EXPECT_EQ(f.narrowed, !wanted.empty());
        size_t whole_bytes = 0, asked_bytes = 0;
        const std::string whole = listing(queue, f, FieldFilter(), whole_bytes, MzqRecords::WHOLE);
        // mzq's standard listing also fills its records with only what it
        // prints.
        const bool standard = f.format == FORMAT_STANDARD && f.kind == KIND_CM;
        const std::string asked = listing(queue, f, FieldFilter(wanted), asked_bytes,
                                          standard ? MzqRecords::STANDARD : MzqRecords::WHOLE);
        EXPECT_EQ(whole, asked);
        if (standard) {
            // Another cluster's answer (-X) fills its records whole.
            size_t again = 0;
            EXPECT_EQ(whole, listing(queue, f, FieldFilter(wanted), again, MzqRecords::WHOLE));
        }
        // Steps are listed (two listings that lost them all compare equal).
        EXPECT_GT(whole.size(), 100u) << whole;
        if (f.narrowed) {
            EXPECT_LT(asked_bytes * 3, whole_bytes);
        }
    }
    for (Job *j : queue) j->rel_ref("test");
}

}  // namespace
