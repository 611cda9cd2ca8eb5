// The refusals of the cluster-wide check kept for the steps of one key in a
// pass: a step passed over is left as its own decision would leave it, and
// a step that differs in anything the refusal reads is decided in full.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardRefusedShapes.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/scheduler/VectorMapShapes.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmJob.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/model/Task.h"
#include "testing/SchedulingFixture.h"
#include "util/VirtualSpaces.h"

namespace {

class RefusedShapesTest : public SchedulingFixture {
  protected:
    bool runs_with_control() const override { return true; }

    void SetUp() override {
        SchedulingFixture::SetUp();
        hard = new Hard;
        negotiator->scheduler = hard;
        virtual_spaces()->reset(time(nullptr));
        JobStartPreemptCollection::instance();
        // Machines that run batch and other with every initiator taken:
        // the steps can use them, the cluster-wide check finds no machine
        // with a free initiator of their class. One initiator of a class no
        // step asks for is free, and no top dog may be made: the steps are
        // decided up to the check, and their decisions end there.
        for (const char *name : {"m1", "m2", "m3"}) {
            cmMachine *m = machine(name, {"batch", "other", "master"}, 2);
            m->runclasses.do_find("batch")->initiators_in_use.setReal(2, 0);
            m->runclasses.do_find("other")->initiators_in_use.setReal(2, 0);
            m->runclasses.do_find("master")->initiators_in_use.setReal(name[1] == '1' ? 1 : 2, 0);
        }
        negotiator->max_top_dogs = 0;
    }
    void TearDown() override {
        SchedulingFixture::TearDown();
        virtual_spaces()->reset(0);
    }

    // One pass over the global wait queue, as the cycle runs it: the maps
    // of one shape shared, the refusals kept when asked.
    long pass(bool keep_refusals) {
        time_t now = time(nullptr);
        hard->initializeResources(now, hard->machines_with_free_initiators,
                                  hard->machines_with_free_dstg_initiators, hard->number_of_domains,
                                  false, nullptr);
        VectorMapShapes::Scope shapes;
        std::unique_ptr<RefusedShapes::Scope> refusals;
        if (keep_refusals) refusals = std::make_unique<RefusedShapes::Scope>();
        time_t deadline = 0;
        hard->do_dispatching(negotiator->globalwaitpath, deadline, nullptr);
        return RefusedShapes::active() != nullptr ? RefusedShapes::active()->passed_over : 0;
    }

    void finish(const std::vector<cmStep *> &steps) {
        for (cmStep *s : steps) {
            s->contextLock(nullptr);
            negotiator->dequeue_step(s);
            s->changeState(Step::TERMINATED);
            negotiator->enqueue_step(s);
            s->contextUnLock(nullptr);
        }
    }

    static void add_cpus(cmStep *s, int amount) {
        Task *t = new Task;
        t->index = 0;
        t->parallel_type = Task::UNSPECIFIED;
        t->num_tasks = 1;
        t->resources.insert_last(new ResourceReq(string("ConsumableCpus"), amount));
        first_node(s)->addTask(t);
    }

    // Everything a decision leaves on the step that the job query, the log
    // or the next cycle reads, the step's id written as <id> and the time
    // it was considered as from its pass's V0 (the two passes may fall in
    // two seconds).
    static std::string left_on(cmStep *s) {
        const std::string id = s->id().data();
        auto neutral = [&id](std::string t) {
            for (size_t at = t.find(id); at != std::string::npos; at = t.find(id, at))
                t.replace(at, id.size(), "<id>");
            return t;
        };
        string messages;
        s->getMessages(messages);
        std::string out = "messages: " + neutral(messages.data());
        out += "static: " + neutral(s->_query_message.data());
        out += "global: " + neutral(s->_global_reasons.text(*s).data());
        out += "flags: " + std::to_string(s->flags) + " usable " +
               std::to_string(s->_machine_usable) + " tasks " +
               std::to_string(s->max_cluster_tasks) + "/" +
               std::to_string(s->max_cluster_tasks_virtual) + " map machines " +
               std::to_string(s->_map_machine_count) + " considered " +
               std::to_string(s->considered_at - static_cast<int64_t>(virtual_spaces()->time(0))) +
               " total " + std::to_string(s->total_tasks) + "\n";
        for (int v = 0; v < s->_node_machines.size(); v++) {
            string bits;
            if (s->_node_machines[v] != nullptr) s->_node_machines[v]->output_vector(bits);
            out += "bits " + std::to_string(v) + ": " + bits.data() + "\n";
        }
        std::string map;
        s->_node_map.for_each(
            [&map](int k, int v) { map += std::to_string(k) + "=" + std::to_string(v) + " "; });
        out += "node map: " + map + "\n";
        if (const StepScheduleResult *r = s->schedule_result.get())
            out += "result: " + std::to_string(r->global_code) + " " +
                   neutral(r->globalText(s).data()) + " phase " + std::to_string(r->phase) +
                   " machines " + std::to_string(r->machines.size()) + "\n";
        return out;
    }

    static ResourceReq *first_request(cmStep *s) {
        UiLink<Task> *tc = nullptr;
        Task *t = first_node(s)->tasks._list.next(tc);
        UiLink<ResourceReq> *rc = nullptr;
        return t->resources._list.next(rc);
    }

    Hard *hard = nullptr;
};

struct Shape {
    const char *owner;
    const char *cls;
    int instances;
    int initiators;
    const char *requirements;
    int cpus;
};

const std::vector<Shape> &shapes() {
    static const std::vector<Shape> all = {
        {"ann", "batch", 1, 1, "", 0}, {"bob", "batch", 1, 1, "", 0},
        {"ann", "batch", 2, 1, "", 0}, {"ann", "batch", 1, 2, "(Disk >= 1)", 0},
        {"ann", "other", 1, 1, "", 1}, {"busy", "batch", 1, 1, "", 0},
    };
    return all;
}

// Each shape three times over, interleaved.
std::vector<cmStep *> queue_of(const std::function<cmStep *(const Shape &)> &make) {
    std::vector<cmStep *> out;
    for (int round = 0; round < 3; round++)
        for (const Shape &s : shapes()) out.push_back(make(s));
    return out;
}

TEST_F(RefusedShapesTest, AStepPassedOverIsLeftAsItsOwnDecisionLeavesIt) {
    auto make = [this](const Shape &sh) {
        cmStep *s = idle_step(sh.owner, sh.cls);
        first_node(s)->min_instances = first_node(s)->max_instances = sh.instances;
        first_node(s)->initiator_count = sh.initiators;
        first_node(s)->requirements = sh.requirements;
        if (sh.cpus > 0) add_cpus(s, sh.cpus);
        s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
        return s;
    };
    const std::vector<cmStep *> kept = queue_of(make);
    const long passed_over = pass(true);
    std::vector<std::string> with;
    for (cmStep *s : kept) with.push_back(left_on(s));
    finish(kept);

    const std::vector<cmStep *> full = queue_of(make);
    EXPECT_EQ(0, pass(false));
    ASSERT_EQ(with.size(), full.size());
    for (size_t i = 0; i < full.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(left_on(full[i]), with[i]);
    }
    // Of the 18 steps, the 3 of busy (a job limit of 0) stop at their maps;
    // the other 15 reach the check under 4 keys (ann's and bob's steps of
    // one shape share one: neither user has a limit set), and all but the
    // first of each key are passed over.
    EXPECT_EQ(11, passed_over);
    EXPECT_NE(with[0].find("Not enough machines to start step <id>"), std::string::npos) << with[0];
}

TEST_F(RefusedShapesTest, AStepDifferingInWhatTheRefusalReadsIsDecidedInFull) {
    struct Case {
        const char *what;
        std::function<void(cmStep *)> change;
        bool passed_over;
    };
    const std::vector<Case> cases = {
        {"the same", [](cmStep *) {}, true},
        {"another owner, no limit of the user's set", [](cmStep *) {}, true},
        {"an owner with a job limit", [](cmStep *) {}, false},
        {"another class", [](cmStep *) {}, false},
        {"its instances", [](cmStep *s) { first_node(s)->min_instances = 2; }, false},
        {"its tasks per node", [](cmStep *s) { first_node(s)->initiator_count = 2; }, false},
        {"its requirements", [](cmStep *s) { first_node(s)->requirements = "(Disk >= 1)"; }, false},
        {"a consumable request", [](cmStep *s) { add_cpus(s, 1); }, false},
        {"its blocking", [](cmStep *s) { s->editStepVars().blocking_factor = 2; }, false},
        {"its flag word", [](cmStep *s) { s->flags |= 0x40; }, false},
        {"no wall-clock limit", [](cmStep *s) { s->editStepVars().wall_clock_limit._hard = -1; },
         false},
        {"its node usage not shared", [](cmStep *s) { s->node_usage = 3; }, false},
        {"its wall-clock limit alone",
         [](cmStep *s) { s->editStepVars().wall_clock_limit._hard += 600; }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        const char *owner = what == "an owner with a job limit"                   ? "busy"
                            : what == "another owner, no limit of the user's set" ? "bob"
                                                                                  : "ann";
        const char *cls = what == "another class" ? "other" : "batch";
        cmStep *first = idle_step("ann", "batch");
        cmStep *second = idle_step(owner, cls);
        for (cmStep *s : {first, second}) {
            s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
            s->editStepVars().wall_clock_limit._hard = 3600;
        }
        c.change(second);
        EXPECT_EQ(c.passed_over ? 1 : 0, pass(true));
        finish({first, second});
    }
}

// The key's hash stands for the texts, nodes and tasks; a step whose hash
// is that of a kept refusal's key but whose texts differ is not given it.
TEST_F(RefusedShapesTest, AStepWhoseKeyHashesAlikeIsComparedByWhatItHolds) {
    struct Case {
        const char *what;
        std::function<void(cmStep *)> change;
    };
    const std::vector<Case> cases = {
        {"its requirements", [](cmStep *s) { first_node(s)->requirements = "(Disk >= 2)"; }},
        {"a consumable request's name", [](cmStep *s) { first_request(s)->name = "Memory"; }},
        {"a consumable request's amount", [](cmStep *s) { first_request(s)->amount = 2; }},
        {"its task geometry", [](cmStep *s) { s->task_geometry = "{(0)}"; }},
        {"a second node", [](cmStep *s) { s->addNode(new Node); }},
    };
    const RefusedShapes::Epoch epoch{1, 1, 3, 32, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *first = idle_step("ann", "batch");
        cmStep *twin = idle_step("ann", "batch");
        cmStep *other = idle_step("ann", "batch");
        first_node(first)->requirements = "(Disk >= 1)";
        first_node(twin)->requirements = "(Disk >= 1)";
        first_node(other)->requirements = "(Disk >= 1)";
        for (cmStep *s : {first, twin, other}) add_cpus(s, 1);
        c.change(other);
        RefusedShapes table;
        RefusedShapes::Key kf, kt, ko;
        ASSERT_TRUE(RefusedShapes::keyOf(*hard, first, true, 0, kf));
        ASSERT_TRUE(RefusedShapes::keyOf(*hard, twin, true, 0, kt));
        ASSERT_TRUE(RefusedShapes::keyOf(*hard, other, true, 0, ko));
        EXPECT_TRUE(kf == kt);
        // As if the hashes met: every field of the key the same.
        ko.shape = kf.shape;
        ko.nodes = kf.nodes;
        ASSERT_TRUE(ko == kf);
        table.find(kf, first, epoch);
        ASSERT_NE(nullptr, table.store(kf, first, RefusedShapes::Refusal(), epoch));
        // Looked up later than its key, then straight after it (as a
        // decision does, which gives the step a token).
        EXPECT_NE(nullptr, table.find(kt, twin, epoch));
        EXPECT_EQ(nullptr, table.find(ko, other, epoch));
        ASSERT_TRUE(RefusedShapes::keyOf(*hard, twin, true, 0, kt));
        EXPECT_NE(nullptr, table.find(kt, twin, epoch));
        ASSERT_TRUE(RefusedShapes::keyOf(*hard, other, true, 0, ko));
        ko.shape = kf.shape;
        ko.nodes = kf.nodes;
        EXPECT_EQ(nullptr, table.find(ko, other, epoch));
        // A key made for another step leaves no copy for this one.
        ASSERT_TRUE(RefusedShapes::keyOf(*hard, twin, true, 0, kt));
        EXPECT_EQ(nullptr, table.find(ko, other, epoch));
        finish({first, twin, other});
    }
}

// A step changed between two passes the way the negotiator changes one
// (a modify of its consumables or of its class: each marks the step's map
// to be made again) is keyed by what it holds then, not by the token its
// first key wrote; an unchanged step keeps sharing its refusal.
TEST_F(RefusedShapesTest, AStepChangedBetweenPassesIsKeyedByWhatItHoldsThen) {
    struct Case {
        const char *what;
        std::function<void(cmStep *, cmStep *)> change;  // the step, one of class other
    };
    const std::vector<Case> cases = {
        {"nothing", nullptr},
        {"a consumable's amount", [](cmStep *s, cmStep *) { first_request(s)->amount = 2; }},
        {"a consumable added",
         [](cmStep *s, cmStep *) {
             UiLink<Task> *tc = nullptr;
             first_node(s)->tasks._list.next(tc)->resources.insert_last(
                 new ResourceReq(string("ConsumableMemory"), 64));
         }},
        {"the consumables replaced",
         [](cmStep *s, cmStep *) {
             UiLink<Task> *tc = nullptr;
             Task *t = first_node(s)->tasks._list.next(tc);
             t->resources.clearList();
             t->resources.insert_last(new ResourceReq(string("ConsumableMemory"), 64));
         }},
        {"its class",
         [](cmStep *s, cmStep *o) {
             s->editStepVars().step_class = "other";
             s->_class_rec = o->_class_rec;
             s->_user_class_rec = o->_user_class_rec;
             s->_group_class_rec = o->_group_class_rec;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cmStep *> steps;
        for (int i = 0; i < 3; i++) {
            cmStep *s = idle_step("ann", "batch");
            add_cpus(s, 1);
            s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
            steps.push_back(s);
        }
        cmStep *other = loose_step("other", "ann");
        EXPECT_EQ(2, pass(true));
        ASSERT_NE(nullptr, steps[0]->_shape_token);
        EXPECT_EQ(steps[0]->_shape_token, steps[2]->_shape_token);
        cmStep *changed = steps[2];
        // Its class's records, put back for the queues it is filed in.
        auto *const class_rec = changed->_class_rec;
        auto *const user_class_rec = changed->_user_class_rec;
        auto *const group_class_rec = changed->_group_class_rec;
        if (c.change) {
            c.change(changed, other);
            changed->recreate_step_vector = 1;
        }
        pass(true);
        const long last = pass(true);
        EXPECT_EQ(c.change ? 1 : 2, last);
        RefusedShapes::Key k0, k2;
        ASSERT_TRUE(RefusedShapes::keyOf(*hard, steps[0], false, 0, k0));
        ASSERT_TRUE(RefusedShapes::keyOf(*hard, changed, false, 0, k2));
        EXPECT_EQ(!c.change, k0 == k2);
        EXPECT_EQ(!c.change, steps[0]->_shape_token == changed->_shape_token);
        if (c.change) {
            // Written again from what it holds: as a step made so keys.
            cmStep *fresh = loose_step("batch", "ann");
            first_node(fresh)->max_instances = 1;
            first_node(fresh)->initiator_count = 1;
            add_cpus(fresh, 1);
            c.change(fresh, other);
            RefusedShapes::Key kf;
            ASSERT_TRUE(RefusedShapes::keyOf(*hard, fresh, true, 0, kf));
            EXPECT_EQ(kf.shape, k2.shape);
        }
        changed->_class_rec = class_rec;
        changed->_user_class_rec = user_class_rec;
        changed->_group_class_rec = group_class_rec;
        finish(steps);
    }
}

}  // namespace

// The steps passed over with one refusal hold one record of its reasons;
// the first step, decided in full, holds its own. The next pass decides
// each again: each holds its own then, and each reads what it read.
TEST_F(RefusedShapesTest, StepsPassedOverHoldOneReasonsRecordUntilTheirNextCheck) {
    std::vector<cmStep *> steps;
    for (const char *owner : {"ann", "bob", "ann"}) {
        cmStep *s = idle_step(owner, "batch");
        s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
        steps.push_back(s);
    }
    EXPECT_EQ(2, pass(true));
    std::vector<std::string> first;
    for (cmStep *s : steps) {
        first.push_back(left_on(s));
        EXPECT_FALSE(s->_global_reasons.empty());
    }
    EXPECT_TRUE(steps[1]->_global_reasons.sharedWith(steps[2]->_global_reasons));
    EXPECT_FALSE(steps[0]->_global_reasons.sharedWith(steps[1]->_global_reasons));

    EXPECT_EQ(0, pass(false));
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(left_on(steps[i]), first[i]);
        for (size_t j = 0; j < i; j++)
            EXPECT_FALSE(steps[i]->_global_reasons.sharedWith(steps[j]->_global_reasons));
    }
    finish(steps);
}

// The steps passed over with one refusal hold one schedule result, made
// for none of them, and the first step's node map; each reads them as its
// own decision leaves them: the global text with its own id where the text
// names the step, the phase, the map. The next pass decides each again,
// each with a result of its own.
TEST_F(RefusedShapesTest, StepsPassedOverHoldOneResultAndMapEachReadsAsItsOwn) {
    struct Case {
        const char *what;
        // The cluster and the class as the case has them, and back.
        std::function<void(cmStep *, bool)> set;
        int code;
        const char *text;  // what the passed-over steps' result reads ("": none)
    };
    const std::vector<Case> cases = {
        {"refused for its machines: the text names the step", [](cmStep *, bool) {}, 725,
         "Not enough machines to start step <id>, machines with available class initiators = 0, "
         "needed = 1\n"},
        {"refused under a task limit of its owner's: no text",
         [this](cmStep *s, bool on) {
             machines[0]->runclasses.do_find("batch")->initiators_in_use.setReal(on ? 1 : 2, 0);
             s->_user_rec->max_total_tasks = on ? 1 : -1;
             s->_user_rec->cur_total_tasks.setReal(on ? 1 : 0, 0);
         },
         0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cmStep *> steps;
        // Steps of one key: ann's and bob's alike while no limit of
        // theirs is set.
        const bool limited = std::string(c.text).empty();
        for (const char *owner : {"ann", limited ? "ann" : "bob", "ann", limited ? "ann" : "bob"}) {
            cmStep *s = idle_step(owner, "batch");
            s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
            steps.push_back(s);
        }
        c.set(steps[0], true);
        EXPECT_EQ(3, pass(true));
        std::vector<std::string> kept;
        for (cmStep *s : steps) kept.push_back(left_on(s));
        const StepScheduleResult *first = steps[0]->schedule_result.get();
        const StepScheduleResult *one = steps[1]->schedule_result.get();
        ASSERT_NE(nullptr, first);
        ASSERT_NE(nullptr, one);
        EXPECT_FALSE(first->shared());
        EXPECT_EQ(steps[0], first->step);
        EXPECT_TRUE(one->shared());
        for (size_t i = 1; i < steps.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(one, steps[i]->schedule_result.get());
            // The node map too: the first step's (its shape's), not a copy.
            EXPECT_TRUE(steps[i]->_node_map.sharedWith(steps[0]->_node_map));
            const std::string text = one->globalText(steps[i]).data();
            const std::string own_id = steps[i]->id().data();
            EXPECT_EQ(c.code, one->global_code);
            EXPECT_EQ(std::string(c.text).empty(), text.empty()) << text;
            if (!text.empty()) {
                EXPECT_NE(std::string::npos, text.find(own_id)) << text;
                for (size_t j = 0; j < steps.size(); j++) {
                    if (j == i) continue;
                    EXPECT_EQ(std::string::npos, text.find(steps[j]->id().data()));
                }
            }
            EXPECT_NE(std::string::npos,
                      kept[i].find(std::string("result: ") + std::to_string(c.code) + " " + c.text +
                                   " phase 0 machines 0"))
                << kept[i];
        }

        EXPECT_EQ(0, pass(false));
        for (size_t i = 0; i < steps.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(left_on(steps[i]), kept[i]);
            EXPECT_FALSE(steps[i]->schedule_result->shared());
            EXPECT_EQ(steps[i], steps[i]->schedule_result->step);
        }
        c.set(steps[0], false);
        finish(steps);
    }
}
