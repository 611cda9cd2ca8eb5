// Vector maps shared by steps of one shape in a cycle: a copied map equals
// the map the step's own machine walk makes (bits, per-machine tasks,
// reasons, counts, the schedule result's machine), steps of another shape
// get their own, the first step of a shape made from the cycle's snapshot
// of the machines gets what its walk would make, and a machine change voids
// what was kept.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/scheduler/VectorMapShapes.h"
#include "cm/state/cmMachineGroup.h"
#include "coremz/model/StepScheduleResult.h"
#include "testing/SchedulingFixture.h"

namespace {

// Everything a map leaves on its step, as text.
std::string map_of(cmStep *s, int machines) {
    std::string out = "usable " + std::to_string(s->_machine_usable) + "\n";
    for (int v = 0; v < s->_node_machines.size(); v++) {
        string bits;
        if (s->_node_machines[v] != nullptr) s->_node_machines[v]->output_vector(bits);
        out += "vector " + std::to_string(v) + ": " + bits.data() + "\n";
    }
    for (int i = 0; i < machines; i++) {
        auto it = s->_node_map.find(i);
        out += it == s->_node_map.end() ? "-" : std::to_string(it->second);
        out += i < s->nodeQualifiedCount() ? "/" + std::to_string(s->nodeQualified(i)) : "";
        out += " ";
    }
    out += "\n";
    out += s->_query_message.data();
    if (StepScheduleResult *r = StepScheduleResult::current())
        out += "result machine " + r->current_machine + "\n";
    return out;
}

class VectorMapShapesTest : public SchedulingFixture {
  protected:
    // A pass runs in the dispatching cycle, with the control.
    bool runs_with_control() const override { return true; }

    void SetUp() override {
        SchedulingFixture::SetUp();
        // Three of a group, one with fewer initiators, one without the
        // class, one with less memory.
        group = new cmMachineGroup;
        group->get_ref("test");
        for (const char *n : {"ga", "gb", "gc"}) group->addMachine(machine(n, {"batch"}, 3, false));
        machine("small", {"batch"}, 1, false);
        machine("other", {"other"}, 2, false);
        cmMachine *odd = machine("odd", {"batch"}, 3, false);
        for (cmMachine *m : machines) m->set_real_memory(m == odd ? 512 : 2048);
    }
    void TearDown() override {
        for (cmMachine *m : machines)
            if (m->machine_group == group) group->delMachine(m);
        group->rel_ref("test");
        SchedulingFixture::TearDown();
    }

    // A step of the given shape: tasks per node, and the requirements.
    cmStep *step_of(int initiators, const char *requirements, bool geometry) {
        cmStep *s = loose_step();
        Node *n = first_node(s);
        n->initiator_count = initiators;
        n->min_instances = 1;
        n->requirements = requirements;
        if (geometry) {
            Node *second = new Node;
            second->initiator_count = 1;
            second->min_instances = 1;
            s->addNode(second);
            s->task_geometry = "{(0,1) (2)}";
            s->_node_order.clear();
            s->_node_order.insert(0);
            s->_node_order.insert(1);
            s->_node_machines.resize(0);
        }
        return s;
    }

    // The map of s made as the cycle makes it, inside a fresh schedule
    // result.
    std::string mapped(cmStep *s) {
        StepScheduleResult::setupScheduleResult(s);
        scheduler.create_vector_map(s);
        std::string out = map_of(s, negotiator->MachineNumber);
        StepScheduleResult::setupScheduleResult(nullptr);
        return out;
    }

    Hard scheduler;
    cmMachineGroup *group = nullptr;
};

TEST_F(VectorMapShapesTest, ACopiedMapEqualsTheMapOfTheStepsOwnWalk) {
    struct Shape {
        const char *what;
        int initiators;
        const char *requirements;
        bool geometry;
    };
    const Shape shapes[] = {
        {"one task per machine", 1, "", false},
        {"more tasks than the small machine has", 2, "", false},
        {"requirements of the machine alone", 1, "(Memory >= 1024)", false},
        {"requirements no machine meets", 1, "(Memory > 9999)", false},
        {"task geometry", 2, "", true},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.what);
        // Outside a cycle: every step walks the machines.
        const std::string own =
            mapped(step_of(shape.initiators, shape.requirements, shape.geometry));
        EXPECT_GT(scheduler.map_evaluations, 0);
        VectorMapShapes::Scope cycle;
        VectorMapShapes *kept = VectorMapShapes::active();
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(mapped(step_of(shape.initiators, shape.requirements, shape.geometry)), own);
        EXPECT_EQ(kept->made(), 1);
        EXPECT_EQ(mapped(step_of(shape.initiators, shape.requirements, shape.geometry)), own);
        EXPECT_EQ(scheduler.map_evaluations, 0) << "the second step of the shape walks nothing";
        EXPECT_EQ(kept->copied, 1);
    }
}

TEST_F(VectorMapShapesTest, AMapMadeFromTheSnapshotEqualsTheStepsOwnWalk) {
    // A member of the group that its leader's REQUIREMENTS result does not
    // fit, a pending member (evaluated on its own, with fewer initiators),
    // and a machine without starters.
    for (cmMachine *m : machines)
        if (std::string(m->name().data()) == "gb") m->set_real_memory(512);
    cmMachine *pending = machine("gd", {"batch"}, 1, false);
    pending->set_real_memory(2048);
    group->addMachine(pending);
    group->setPending(pending);
    cmMachine *idle = machine("nostart", {"batch"}, 3, false);
    idle->set_real_memory(2048);
    idle->max_starters = 0;
    struct Shape {
        const char *what;
        int initiators;
        const char *requirements;
        bool geometry;
    };
    const Shape shapes[] = {
        {"one task per machine", 1, "", false},
        {"more tasks than the small machine has", 2, "", false},
        {"more tasks than the group's pending member has", 3, "", false},
        {"more tasks than any machine has", 4, "", false},
        {"requirements the group's leader meets and a member does not", 1, "(Memory >= 1024)",
         false},
        {"the same requirements, two tasks", 2, "(Memory >= 1024)", false},
        {"requirements no machine meets", 1, "(Memory > 9999)", false},
        {"task geometry", 2, "", true},
        {"task geometry with requirements", 3, "(Memory >= 1024)", true},
    };
    // Outside a cycle: every step walks the machines.
    std::vector<std::string> own;
    for (const Shape &shape : shapes)
        own.push_back(mapped(step_of(shape.initiators, shape.requirements, shape.geometry)));
    VectorMapShapes::Scope cycle;
    VectorMapShapes *kept = VectorMapShapes::active();
    for (size_t i = 0; i < std::size(shapes); i++) {
        SCOPED_TRACE(shapes[i].what);
        EXPECT_EQ(mapped(step_of(shapes[i].initiators, shapes[i].requirements, shapes[i].geometry)),
                  own[i]);
    }
    EXPECT_EQ(kept->walked, 0) << "no step walks the machines";
    EXPECT_EQ(kept->summarised, static_cast<long>(std::size(shapes)));
    // A changed machine voids the snapshot with the kept maps.
    idle->max_starters = 4;
    scheduler.inform_changes(idle);
    const std::string after = mapped(step_of(1, "", false));
    EXPECT_NE(after, own[0]);
    group->unsetPending(pending);
}

TEST_F(VectorMapShapesTest, StepsOfAnotherShapeGetTheirOwnMap) {
    const std::string one = mapped(step_of(1, "", false));
    const std::string two = mapped(step_of(2, "", false));
    const std::string met = mapped(step_of(1, "(Memory >= 1024)", false));
    ASSERT_NE(one, two);
    ASSERT_NE(one, met);
    VectorMapShapes::Scope cycle;
    EXPECT_EQ(mapped(step_of(1, "", false)), one);
    EXPECT_EQ(mapped(step_of(2, "", false)), two);
    EXPECT_EQ(mapped(step_of(1, "(Memory >= 1024)", false)), met);
    cmStep *other = loose_step("other");
    first_node(other)->initiator_count = 1;
    first_node(other)->min_instances = 1;
    const std::string other_map = mapped(other);
    EXPECT_NE(other_map.find("usable 1\n"), std::string::npos) << other_map;
    EXPECT_EQ(VectorMapShapes::active()->copied, 0);
    EXPECT_EQ(VectorMapShapes::active()->made(), 4);
}

TEST_F(VectorMapShapesTest, AChangedMachineVoidsTheKeptMaps) {
    VectorMapShapes::Scope cycle;
    const std::string before = mapped(step_of(1, "", false));
    cmMachine *small = nullptr;
    for (cmMachine *m : machines)
        if (std::string(m->name().data()) == "small") small = m;
    ASSERT_NE(small, nullptr);
    small->runclasses.do_find("batch")->initiators = 0;
    scheduler.inform_changes(small);
    const std::string after = mapped(step_of(1, "", false));
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("Machine small cannot be used: not enough class initiators"),
              std::string::npos)
        << after;
    EXPECT_EQ(VectorMapShapes::active()->copied, 0);
}

TEST_F(VectorMapShapesTest, StepsOfOneShapeShareTheirBitsAndRowsUntilAMapIsMadeAgain) {
    // The bits and rows of a map, as the placement reads them.
    auto bits_and_rows = [&](cmStep *s) {
        const std::string all = map_of(s, negotiator->MachineNumber);
        size_t end = 0;
        for (int line = 0; line < 2 + s->_node_machines.size() && end != std::string::npos; line++)
            end = all.find('\n', end) + 1;
        return all.substr(0, end);
    };
    cmMachine *small = nullptr;
    for (cmMachine *m : machines)
        if (std::string(m->name().data()) == "small") small = m;
    ASSERT_NE(small, nullptr);
    for (bool geometry : {false, true}) {
        SCOPED_TRACE(geometry ? "task geometry" : "one node");
        cmStep *a = step_of(2, "", geometry);
        cmStep *b = step_of(2, "", geometry);
        {
            VectorMapShapes::Scope cycle;
            EXPECT_EQ(mapped(a), mapped(b));
        }
        const std::string of_b = bits_and_rows(b);
        ASSERT_GT(b->_node_machines.size(), 0);
        EXPECT_NE(b->_shared_node_machines, nullptr);
        EXPECT_EQ(a->_node_machines[0], b->_node_machines[0]) << "one vector, not a copy";
        if (geometry) {
            EXPECT_NE(b->_shared_qualified, nullptr);
            EXPECT_EQ(a->_shared_qualified, b->_shared_qualified);
            EXPECT_EQ(b->_node_qualified.size(), 0) << "no row array of its own";
        }
        // The small machine gains an initiator: a's map, made again in
        // place from the map it has, takes it; b's stays the map it was
        // given.
        small->runclasses.do_find("batch")->initiators = 2;
        scheduler.inform_changes(small);
        mapped(a);
        EXPECT_EQ(a->_shared_node_machines, nullptr);
        EXPECT_EQ(a->_shared_qualified, nullptr);
        EXPECT_NE(a->_node_machines[0], b->_node_machines[0]);
        EXPECT_NE(bits_and_rows(a), of_b);
        EXPECT_EQ(bits_and_rows(b), of_b) << "the shared bits and rows were not written";
        small->runclasses.do_find("batch")->initiators = 1;
        scheduler.inform_changes(small);
    }
}

TEST_F(VectorMapShapesTest, AStepWithAMapAlreadyIsNotGivenACopy) {
    cmStep *s = step_of(1, "", false);
    mapped(s);
    VectorMapShapes::Scope cycle;
    mapped(step_of(1, "", false));
    // Its own map is brought up to date incrementally, as before.
    mapped(s);
    EXPECT_EQ(VectorMapShapes::active()->copied, 0);
}

// The reasons of a copied map are kept for the steps of its shape whose own
// lines and cluster-wide bound read the same: a step whose class bounds its
// tasks (above what it needs) has its own total in the last line, and the
// steps after it the shape's text again.
TEST_F(VectorMapShapesTest, AKeptReasonsTextIsTakenOnlyByStepsWhoseOwnLinesAreTheSame) {
    const std::string own = mapped(step_of(2, "(Memory >= 1024)", false));
    VectorMapShapes::Scope cycle;
    cmStep *first = step_of(2, "(Memory >= 1024)", false);
    cmStep *second = step_of(2, "(Memory >= 1024)", false);
    cmStep *third = step_of(2, "(Memory >= 1024)", false);
    EXPECT_EQ(mapped(first), own);
    EXPECT_EQ(mapped(second), own);
    EXPECT_EQ(mapped(third), own) << "the kept text";
    EXPECT_EQ(second->_query_message.shared(), third->_query_message.shared());
    cmStep *bounded = step_of(2, "(Memory >= 1024)", false);
    ASSERT_NE(bounded->_class_rec, nullptr);
    const int limit = bounded->_class_rec->max_total_tasks;
    bounded->_class_rec->max_total_tasks = 3;
    const std::string bounded_map = mapped(bounded);
    bounded->_class_rec->max_total_tasks = limit;
    EXPECT_NE(bounded_map.find(" 3 tasks total.\n"), std::string::npos) << bounded_map;
    EXPECT_NE(own.find(" 9 tasks total.\n"), std::string::npos) << own;
    EXPECT_EQ(mapped(step_of(2, "(Memory >= 1024)", false)), own);
    EXPECT_EQ(VectorMapShapes::active()->made(), 1);
    EXPECT_EQ(VectorMapShapes::active()->copied, 4);
}

}  // namespace
