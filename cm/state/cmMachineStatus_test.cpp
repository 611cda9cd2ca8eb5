// The listing values a machine query answer carries: taken from the
// negotiator's run policy, resources and processor layout while the
// query is answered, the core machine's own otherwise.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "coremz/model/MzRunpolicy.h"
#include "testing/ContextDump.h"

namespace {

// Checks which status values reach the receiver when a machine is encoded with and without a
// StatusQueryScope. SetUp gives one machine a policy, resources and a processor layout; sent
// encodes it into a record and decodes that as a plain MzMachine, whose fields the tests compare.
// The texts and ints helpers turn the lists into standard vectors so that whole lists, order
// included, are compared at once.
class MachineStatusValuesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        negotiator = std::make_unique<cm>();
        negotiator->scheduler = new Hard;
        machine = new cmMachine("m1.example");
        // The reference taken next keeps the machine alive through the test; TearDown gives it
        // back while the negotiator still exists.
        machine->get_ref("test");
        auto p = std::make_unique<MzRunpolicy>("general");
        p->max_starters = 3;
        p->machine_mode = MzRunpolicy::MODE_BATCH;
        p->runclasses.emplace_back("night", 2);
        // One of night's two slots is in use, while day has none in use but is draining, so each
        // class list gets two different values.
        p->runclasses.back().starters_in_use = 1;
        p->runclasses.emplace_back("day", 1);
        p->runclasses.back().state = MzRunclass::RC_DRAINING;
        machine->setOwnRunpolicy(std::move(p));
        machine->resources.add("ConsumableMemory", 2048);
        // Leaves 2048 - 512 = 1536 available, the figure the query test expects.
        machine->resources.getResource("ConsumableMemory", 0)->consume(512, "s1");
        machine->resources.add("licenses", 4)->flags |= MzResource::RESOURCE_CHANGED;
        // Four CPUs in two MCMs with no cores given: the CPU text should join them as 0-3, the MCM
        // texts keep 0-1 and 2-3 apart.
        machine->setProcessorLayout(4, {bits({0, 1}), bits({2, 3})}, {});
        machine->rset_support_type = 0;
        machine->startd_runs_here = 1;
    }
    void TearDown() override {
        machine->rel_ref("test");
        negotiator.reset();
    }
    static BitArray bits(std::vector<int> on) {
        BitArray b(4);
        for (int i : on) b.set(i);
        return b;
    }
    // The machine as a command decodes it.
    MzMachine *sent(bool in_query) {
        WireRecord w;
        if (in_query) {
            // The scope covers the encoding alone and ends with this block, before the record is
            // decoded.
            cmMachine::StatusQueryScope scope;
            EXPECT_TRUE(encode_element(w, machine));
        } else {
            EXPECT_TRUE(encode_element(w, machine));
        }
        return decode_object<MzMachine>(w);
    }
    static std::vector<std::string> texts(const Vector<string> &v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
        return out;
    }
    static std::vector<int> ints(const Vector<int> &v) {
        std::vector<int> out;
        for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
        return out;
    }

    std::unique_ptr<cm> negotiator;
    cmMachine *machine = nullptr;
};

TEST_F(MachineStatusValuesTest, AQueryAnswerCarriesTheNegotiatorsView) {
    MzMachine *got = sent(true);
    ASSERT_NE(nullptr, got);
    got->get_ref("test");
    EXPECT_EQ(3, got->status_max_starters);
    // SetUp leaves max_dstg_starters alone, so this is the limit a new policy starts with.
    EXPECT_EQ(INT_MAX, got->status_max_dstg_starters);
    EXPECT_EQ(std::string("batch"), got->status_machine_mode.data());
    EXPECT_EQ((std::vector<std::string>{"night", "day"}), texts(got->status_class_names));
    EXPECT_EQ((std::vector<int>{2, 1}), ints(got->status_class_configured));
    EXPECT_EQ((std::vector<int>{1, 0}), ints(got->status_class_in_use));
    EXPECT_EQ((std::vector<int>{0, MzMachine::STATUS_CLASS_DRAINING}),
              ints(got->status_class_flags));
    EXPECT_EQ(1, got->status_startd_runs_here);
    EXPECT_EQ((std::vector<std::string>{"ConsumableMemory", "licenses"}),
              texts(got->status_resource_names));
    EXPECT_EQ((std::vector<std::string>{"2048", "4"}), texts(got->status_resource_totals));
    // Nothing was consumed from licenses, so all 4 remain.
    EXPECT_EQ((std::vector<std::string>{"1536", "4"}), texts(got->status_resource_available));
    // Only licenses was given RESOURCE_CHANGED, so only it is marked as coming from the startd.
    EXPECT_EQ((std::vector<int>{0, MzMachine::STATUS_RESOURCE_FROM_STARTD}),
              ints(got->status_resource_flags));
    EXPECT_EQ(0, got->rset_support_type);
    EXPECT_EQ(std::string("(0-3)"), got->status_cpu_text.data());
    EXPECT_EQ((std::vector<std::string>{"MCM0:\n\tCPUs: (0-1)\n", "MCM1:\n\tCPUs: (2-3)\n"}),
              texts(got->status_mcm_texts));
    EXPECT_EQ(1, got->status_reservation_permitted);
    EXPECT_GT(got->status_time_stamp, 0);
    got->rel_ref("test");
}

TEST_F(MachineStatusValuesTest, OtherRoutesCarryTheCoreValues) {
    MzMachine *got = sent(false);
    ASSERT_NE(nullptr, got);
    got->get_ref("test");
    // The machine still has a policy allowing 3 starters and two resources; -1 and the empty lists
    // show that without a scope describeStatus passes on the core machine's own values.
    EXPECT_EQ(-1, got->status_max_starters);
    EXPECT_EQ(0, got->status_class_names.size());
    EXPECT_EQ(0, got->status_resource_names.size());
    got->rel_ref("test");
}

}  // namespace
