// The decisions of a small backfill main pass (MAX_TOP_DOGS 0) against a
// stored list: which steps start, on which machines, and which become top
// dogs with what start. A change to the scheduler that alters a decision
// fails here, not only in the benchmark figures. When the list no longer
// matches, the actual one is written to the build directory
// (bench/sched/<name>.actual.txt) for review; copy it over the stored one
// only when the new decisions are the intended ones.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench/sched/SchedWorkload.h"
#include "cm/TopDog.h"

namespace {

class ReferenceDecisionsTest : public SchedWorkload {
  protected:
    void TestBody() override {}

    // One line per queued step that left Idle or holds a top dog, in
    // intake order: its id, its state, its machines with the node
    // instances placed on each, or "topdog +<seconds after the build>".
    std::string decisions() const {
        std::ostringstream out;
        for (cmStep *s : queued) {
            if (s->state_code == Step::IDLE && s->_top_dog == nullptr) continue;
            out << s->id().data() << " " << Step::stateName(s->state_code);
            for (const auto &node : s->_node_usages) {
                out << " [";
                for (size_t i = 0; i < node.size(); i++)
                    out << (i ? " " : "") << node[i].machine->name().data() << "*"
                        << node[i].instances;
                out << "]";
            }
            if (s->_top_dog != nullptr)
                out << " topdog +" << (s->_top_dog->getStartTime() - built_at);
            out << "\n";
        }
        return out.str();
    }

    void check(const std::string &name) {
        const std::string got = decisions();
        std::ifstream in(std::string(MIROZ_SOURCE_DIR) + "/bench/sched/testdata/" + name + ".txt");
        std::stringstream want;
        want << in.rdbuf();
        if (got != want.str()) {
            const std::string actual =
                std::string(MIROZ_BINARY_DIR) + "/bench/sched/" + name + ".actual.txt";
            std::ofstream(actual) << got;
            ADD_FAILURE() << "the decisions differ from bench/sched/testdata/" << name
                          << ".txt; the actual list is in " << actual;
        }
    }

    long built_at = 0;
};

TEST_F(ReferenceDecisionsTest, ASmallMainPassDecidesAsStored) {
    sched_workload::Spec spec;
    spec.machines = 8;
    spec.group_size = 4;
    spec.steps = 60;
    spec.expressions = true;
    spec.scheduler = Scheduler::BACKFILL;
    spec.max_top_dogs = 0;
    built_at = time(nullptr);
    build(spec);
    ASSERT_EQ(queued.size(), 60u);
    {
        sched_workload::QuietLog quiet(0);
        negotiator->scheduler->do_dispatching();
    }
    EXPECT_GT(started(), 0);
    EXPECT_EQ(top_dogs(), 0) << "MAX_TOP_DOGS 0 makes none";
    check("backfill_main_pass");
}

}  // namespace
