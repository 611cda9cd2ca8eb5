// Machine groups: machines whose summaries and snapshot values agree share
// a group in any list order; a changed dynamic property moves a machine;
// the last member leaving lets the group be reused under a new number; many
// machines regrouped on parallel threads each end in one group with the
// reference counts in balance.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineGroup.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/wire/BitArray.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

namespace {

bool mentions(LogCapture &log, const std::string &part) {
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Every machine made through machine() carries one reference labelled "test", held for the
// fixture. The tests may add and move group memberships freely, because TearDown undoes whatever
// is left and then checks that this one reference remains.
class MachineGroupTest : public NegotiatorFixture {
  protected:
    // The order matters: members leave first, while their groups are still alive, because a group
    // holds a reference on each member. Only then are the table's references given up, and last
    // the fixture's own on the machines.
    void TearDown() override {
        // Out of every group, then the table lets the groups go.
        for (cmMachine *m : machines)
            if (cmMachineGroup *g = m->machine_group) g->delMachine(m);
        // The pointers are copied out before clear(), since afterwards the table could no longer
        // name them. The table's reference on each group is then released by hand, and with no
        // members left that release destroys the group.
        std::vector<cmMachineGroup *> groups = table_groups();
        negotiator->machine_groups.clear();
        for (cmMachineGroup *g : groups) g->rel_ref("test");
        for (cmMachine *m : machines) {
            // One reference must be left, the one taken in machine(). A group that kept its
            // reference on a former member would show here as 2.
            EXPECT_EQ(1, m->display_ref()) << m->name().data();
            m->rel_ref("test");
        }
        // The base class goes last because the steps above still use the negotiator and its group
        // table.
        NegotiatorFixture::TearDown();
    }

    // A machine with a run policy of the given classes and features.
    cmMachine *machine(const std::string &name, const std::vector<std::string> &features,
                       int slots = 2) {
        cmMachine *m = new cmMachine(string(name.c_str()));
        m->get_ref("test");
        auto p = std::make_unique<MzRunpolicy>(string("general"));
        // The order of the classes is relied on below: runclasses[0] is "small" with the given
        // slots, and runclasses[1] is "big" with 1.
        p->runclasses.push_back(MzRunclass(string("small"), slots));
        p->runclasses.push_back(MzRunclass(string("big"), 1));
        m->setOwnRunpolicy(std::move(p));
        for (const std::string &f : features) m->feature_list.insert(string(f.c_str()));
        m->set_cpus(4);
        m->set_startd_state(string("Idle"));
        machines.push_back(m);
        return m;
    }
    // Returns plain pointers in the table's order, without taking references or a lock. Use it
    // only while no other thread is regrouping.
    std::vector<cmMachineGroup *> table_groups() {
        std::vector<cmMachineGroup *> out;
        auto &t = negotiator->machine_groups;
        for (auto it = t.begin(); it != t.end(); ++it) out.push_back(it->value);
        return out;
    }
    std::vector<cmMachine *> machines;
};

TEST_F(MachineGroupTest, EqualMachinesShareAGroupInAnyListOrder) {
    cmMachine *a = machine("a", {"x", "y", "z"});
    cmMachine *b = machine("b", {"z", "x", "y"});
    Hard::groupMachine(a);
    // The capture starts after a has been grouped, so the messages checked below stem from b's
    // regrouping alone.
    LogCapture log(D_FULLDEBUG);
    Hard::groupMachine(b);
    ASSERT_NE(nullptr, a->machine_group);
    EXPECT_EQ(a->machine_group, b->machine_group);
    EXPECT_EQ(2, a->machine_group->countAll);
    EXPECT_TRUE(mentions(log, "cmMachineGroup::can [\"b\":S] be grouped into"));
    EXPECT_TRUE(mentions(log, "rc = true"));
    EXPECT_EQ(1u, table_groups().size());
    // The regrouping leaves no summaries on the machines.
    EXPECT_EQ(nullptr, b->feature_list_summary);
    // A machine with other features founds its own group.
    cmMachine *c = machine("c", {"x"});
    Hard::groupMachine(c);
    EXPECT_NE(a->machine_group, c->machine_group);
    EXPECT_EQ(2u, table_groups().size());
}

// Machines group only with the same processor layout: SMT state, resource
// set support, MCMs and threads per core.
TEST_F(MachineGroupTest, DifferentProcessorLayoutsFoundGroupsOfTheirOwn) {
    auto cpus = [](std::initializer_list<int> list) {
        BitArray b;
        for (int c : list) b.set(c);
        return b;
    };
    auto lay_out = [&](cmMachine *m, std::vector<BitArray> mcms, std::vector<BitArray> cores) {
        m->setProcessorLayout(4, mcms, cores);
    };
    // The same two CPU sets serve once as MCMs and once as cores. With pairs a core has two
    // threads, with singles it has one.
    const std::vector<BitArray> two_mcms{cpus({0, 1}), cpus({2, 3})};
    const std::vector<BitArray> pairs{cpus({0, 1}), cpus({2, 3})};
    const std::vector<BitArray> singles{cpus({0}), cpus({1}), cpus({2}), cpus({3})};
    // Each change alters one aspect of the layout that first has, so a case that fails names the
    // property the comparison missed.
    struct Case {
        const char *what;
        std::function<void(cmMachine *)> change;
    } cases[] = {
        {"SMT state", [](cmMachine *m) { m->smt_state = 0; }},
        {"resource set support", [](cmMachine *m) { m->rset_support_type = 0; }},
        {"one MCM of four CPUs",
         [&](cmMachine *m) {
             lay_out(m, {cpus({0, 1, 2, 3})}, pairs);
         }},
        {"one thread per core", [&](cmMachine *m) { lay_out(m, two_mcms, singles); }},
    };
    cmMachine *first = machine("first", {"x"});
    lay_out(first, two_mcms, pairs);
    Hard::groupMachine(first);
    ASSERT_NE(nullptr, first->machine_group);
    cmMachine *same = machine("same", {"x"});
    lay_out(same, two_mcms, pairs);
    Hard::groupMachine(same);
    // This guards the cases below: if machines never shared a group at all, their "not equal"
    // checks would pass for the wrong reason.
    EXPECT_EQ(first->machine_group, same->machine_group) << "an equal layout groups";
    for (const Case &c : cases) {
        cmMachine *m = machine(c.what, {"x"});
        // The case starts from first's layout and is then changed, so that nothing but the tested
        // property differs. The two layout cases call lay_out again and replace what is set here.
        lay_out(m, two_mcms, pairs);
        c.change(m);
        Hard::groupMachine(m);
        ASSERT_NE(nullptr, m->machine_group) << c.what;
        EXPECT_NE(first->machine_group, m->machine_group) << c.what;
    }
}

// Machines group only with the same adapters: the same plain adapter
// names and as many ready and not-ready switch adapters on each network.
TEST_F(MachineGroupTest, DifferentAdaptersFoundGroupsOfTheirOwn) {
    // The adapters go on before the machine is grouped, because the comparison uses what the
    // machine holds at that moment.
    auto with = [&](const char *name, std::function<void(cmMachine *)> add) {
        cmMachine *m = machine(name, {"x"});
        add(m);
        Hard::groupMachine(m);
        return m;
    };
    auto sw = [](cmMachine *m, unsigned long net, bool ready) {
        MzSwitchAdapter *a = new MzSwitchAdapter("sw0", "switch", 4);
        a->network_id = net;
        a->ready = ready;
        m->adapter_list.insert_last(a);
    };
    auto eth = [](cmMachine *m, const char *name) {
        m->adapter_list.insert_last(new MzAdapter(name, "ethernet"));
    };
    cmMachine *first = with("first", [&](cmMachine *m) {
        sw(m, 1, true);
        eth(m, "eth0");
    });
    // The same two adapters in the opposite order: the summaries have to match by content, not by
    // list position.
    cmMachine *same = with("same", [&](cmMachine *m) {
        eth(m, "eth0");
        sw(m, 1, true);
    });
    ASSERT_NE(nullptr, first->machine_group);
    EXPECT_EQ(first->machine_group, same->machine_group) << "the same adapters group";
    struct Case {
        const char *what;
        std::function<void(cmMachine *)> add;
    } cases[] = {
        {"no adapters", [](cmMachine *) {}},
        {"another interface", [&](cmMachine *m) { sw(m, 1, true), eth(m, "eth1"); }},
        {"another network", [&](cmMachine *m) { sw(m, 2, true), eth(m, "eth0"); }},
        {"a switch adapter not ready", [&](cmMachine *m) { sw(m, 1, false), eth(m, "eth0"); }},
        {"an adapter no longer reported",
         [&](cmMachine *m) {
             sw(m, 1, true);
             eth(m, "eth0");
             // A null cursor makes next() return the first adapter, here the switch adapter added
             // two lines above. It stays ready on network 1, so only its cleared current flag sets
             // this machine apart from first.
             UiLink<MzAdapter> *cur = nullptr;
             m->adapter_list._list.next(cur)->current = false;
         }},
    };
    for (const Case &c : cases) {
        cmMachine *m = with(c.what, c.add);
        ASSERT_NE(nullptr, m->machine_group) << c.what;
        EXPECT_NE(first->machine_group, m->machine_group) << c.what;
    }
}

TEST_F(MachineGroupTest, AChangedDynamicPropertyMovesTheMachine) {
    cmMachine *a = machine("a", {"x"});
    cmMachine *b = machine("b", {"x"});
    Hard::groupMachine(a);
    Hard::groupMachine(b);
    cmMachineGroup *g = a->machine_group;
    ASSERT_EQ(g, b->machine_group);
    // A startd update marks b pending; nothing compared changed: it stays.
    g->setPending(b);
    EXPECT_TRUE(g->isPending(b));
    // The load average is not among the compared properties, so regrouping keeps b where it is and
    // only clears its pending mark.
    b->load_average = 3.5;
    Hard::groupMachine(b);
    EXPECT_EQ(g, b->machine_group);
    EXPECT_FALSE(g->isPending(b));
    // Its class slots change: it leaves for a group of its own.
    b->runpolicy()->runclasses[0].slot_count = 5;
    // The "small" slots went from 2 to 5, which no longer matches a. As a stays behind, g cannot
    // be reused for b: it drops from two members to one and b gets another group.
    Hard::groupMachine(b);
    ASSERT_NE(nullptr, b->machine_group);
    EXPECT_NE(g, b->machine_group);
    EXPECT_EQ(1, g->countAll);
    EXPECT_FALSE(g->isGrouped(b));
    // Changed back, it returns to a's group.
    b->runpolicy()->runclasses[0].slot_count = 2;
    // b is now the only member of its own group, but a group that accepts it is preferred to
    // founding one again, so g is back at 2.
    Hard::groupMachine(b);
    EXPECT_EQ(g, b->machine_group);
    EXPECT_EQ(2, g->countAll);
}

TEST_F(MachineGroupTest, TheLastMemberLeavingReusesTheGroupUnderANewNumber) {
    cmMachine *a = machine("a", {"x"});
    Hard::groupMachine(a);
    cmMachineGroup *g = a->machine_group;
    // The number is saved by value because reuse overwrites it in the same object.
    int first = g->number;
    a->runpolicy()->runclasses[1].slot_count = 3;
    LogCapture log(D_FULLDEBUG);
    Hard::groupMachine(a);
    EXPECT_EQ(g, a->machine_group) << "the same object";
    EXPECT_GT(g->number, first) << "numbers are never reused";
    EXPECT_EQ(1u, table_groups().size());
    EXPECT_EQ(2, g->display_ref()) << "the member's and the table's";
    // Membership changes of a member or a stranger change nothing.
    cmMachine *z = machine("z", {"q"});
    // Adding a present member again and removing a machine that never joined must both leave the
    // count at 1.
    g->addMachine(a);
    g->delMachine(z);
    EXPECT_EQ(1, g->countAll);
}

TEST_F(MachineGroupTest, ALastReleaseDestroysAGroup) {
    cmMachineGroup *g = new cmMachineGroup();
    g->get_ref("test");
    LogCapture log(D_FULLDEBUG);
    // get_ref raised the count to 1, so this release returns 0 and deletes the object; g must not
    // be used afterwards. The name in the message is still the default, as init never ran.
    EXPECT_EQ(0, g->rel_ref("test"));
    EXPECT_TRUE(mentions(log, "destroy cmMachineGroup UNKNOWN"));
}

TEST_F(MachineGroupTest, ParallelRegroupingsEndWithEachMachineInOneGroup) {
    const int n = 32;
    for (int i = 0; i < n; i++)
        machine("m" + std::to_string(i), {i % 2 ? "odd" : "even"}, i % 4 < 2 ? 2 : 3);
    std::vector<std::thread> threads;
    // Thread t takes machines t, t + 4, t + 8 and so on, so no machine is regrouped by two threads
    // at once; what the threads share is the group table. All machines exist before the first
    // thread starts, so the vector is only read.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this, t] {
            // The later rounds regroup machines that already have a group, which must neither move
            // them nor add references.
            for (int round = 0; round < 3; round++)
                for (size_t i = t; i < machines.size(); i += 4) Hard::groupMachine(machines[i]);
        });
    for (std::thread &t : threads) t.join();
    std::vector<cmMachineGroup *> groups = table_groups();
    // By i % 4 the machines are even with 2 slots, odd with 2, even with 3 and odd with 3, eight
    // of each.
    EXPECT_EQ(4u, groups.size()) << "two feature kinds times two slot counts";
    int members = 0;
    for (cmMachineGroup *g : groups) {
        members += g->countAll;
        // One reference for each member and one for the table.
        EXPECT_EQ(g->countAll + 1, g->display_ref()) << g->name.data();
        for (cmMachine *m : g->members()) EXPECT_EQ(g, m->machine_group);
    }
    // Together with the pointer check above, a total of 32 shows that no machine was lost or
    // counted in two groups.
    EXPECT_EQ(n, members);
    for (cmMachine *m : machines) {
        ASSERT_NE(nullptr, m->machine_group);
        EXPECT_EQ(2, m->display_ref()) << "the test's and the group's";
    }
}

}  // namespace
