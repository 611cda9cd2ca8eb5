// Adapters serving a step's requirements, their windows, and the schedule
// result of a step.
#include "coremz/model/MzAdapter.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepScheduleResult.h"
#include "testing/ContextDump.h"

namespace {

// Gives each test a step with one node. The tests add requirements to the step's own list, which
// canService reaches through the node.
class AdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        step = new Step;
        // The fixture's one reference to the step, given back in TearDown.
        step->get_ref("test");
        node = new Node;
        step->addNode(node);
    }
    void TearDown() override { step->rel_ref("test"); }
    // Returns the new requirement so that a test can set its mode or protocol once it is in the
    // step's list.
    AdapterReq *require(const char *name) {
        AdapterReq *r = new AdapterReq;
        r->name = name;
        step->adapters.insert_last(r);
        return r;
    }
    Step *step = nullptr;
    Node *node = nullptr;
};

// The plain adapter is offered one requirement that names it and one for any switch network. It
// takes the first and leaves the second, so the count is 1.
TEST_F(AdapterTest, APlainAdapterServesWhatNamesItWithoutLimit) {
    require("eth0");
    require("sn_all");
    MzAdapter eth("eth0", "ethernet");
    MzAdapter_Allocation *a = MzAdapter_Allocation::createAdapterAllocation(&eth, nullptr);
    MzError *err = nullptr;
    EXPECT_EQ(eth.canService(*node, a, 1, 0, &err), INT_MAX);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(a->satisfied_count, 1);
    // The record still lists eth0 as satisfied and sn_all is not accepted, so nothing is taken and
    // an error is made.
    EXPECT_EQ(eth.canService(*node, a, 1, 0, &err), 0) << "nothing new to serve";
    ASSERT_NE(err, nullptr);
    delete err;
    string out;
    EXPECT_STREQ(a->format(out, "  ").data(),
                 "  adapter eth0: 1 requirement(s) satisfied, 0 window(s)");
    delete a;
}

// Walks one adapter from free to nearly full, back to free and then to not ready, checking the
// answer and the record along the way.
TEST_F(AdapterTest, ASwitchAdapterServesByFreeWindowsWhileReady) {
    AdapterReq *all = require("sn_all");
    all->subsystem = AdapterReq::US;
    require("sw1")->subsystem = AdapterReq::US;
    MzSwitchAdapter sw("sw1", "switch", 5);
    MzAdapter_Allocation *a = MzAdapter_Allocation::createAdapterAllocation(&sw, nullptr);
    MzError *err = nullptr;
    // Both requirements are user space and both are accepted, sn_all by its special name and sw1
    // by the adapter's own: 5 / 2 gives 2 instances.
    EXPECT_EQ(sw.canService(*node, a, 1, 0, &err), 2) << "two windows per instance, five free";
    EXPECT_EQ(a->windows, 2);
    MzAdapterUsage *u = new MzAdapterUsage;
    u->get_ref("test");
    // assign takes one window per instance for the single requirement passed to it, so 4 instances
    // use 4 of the 5 windows, whatever canService reported before.
    EXPECT_EQ(sw.assign(*all, u, 1, a, 0, 4), nullptr);
    EXPECT_EQ(sw.usableWindows(-1), 1);
    EXPECT_EQ(sw.usableWindows(sw.fabric + 1), 0) << "another fabric has none";
    // Without this the two requirements would still count as satisfied, and the next call would
    // fail for that reason and not for lack of windows.
    a->clearSatisfiedReqs();
    // One free window against two per instance gives 1 / 2 = 0, so both entries are taken out of
    // the record again.
    EXPECT_EQ(sw.canService(*node, a, 1, 0, &err), 0);
    EXPECT_EQ(a->satisfied_count, 0) << "nothing is kept when no window is free";
    delete err;
    // canService passes the old *err to the error it makes, so the deleted pointer must be cleared
    // before the next failing call.
    err = nullptr;
    // The usage carries the count of 4, which brings used_windows back to 0.
    sw.release(*u);
    EXPECT_EQ(sw.usableWindows(-1), 5);
    sw.ready = false;
    EXPECT_FALSE(sw.isReady(*step));
    EXPECT_EQ(sw.canService(*node, a, 1, 0, &err), 0);
    delete err;
    u->rel_ref("test");
    delete a;
}

// Which requirements an adapter takes: by its name or network type; any
// switch network only on a switch adapter; user space only there too.
TEST(AdapterAcceptsTest, RequirementsTakenByNameTypeAndMode) {
    MzAdapter eth("eth0", "ethernet");
    MzSwitchAdapter sw("sw0", "switch", 4);
    // Each row is put to both adapters. The two ethernet rows differ in mode alone, which shows
    // that user space is what the plain adapter refuses.
    struct Case {
        const char *req;
        int subsystem;
        bool plain, on_switch;
    } cases[] = {
        {"eth0", AdapterReq::IP, true, false},      {"ethernet", AdapterReq::IP, true, false},
        {"ethernet", AdapterReq::US, false, false}, {"sw0", AdapterReq::US, false, true},
        {"switch", AdapterReq::IP, false, true},    {"sn_single", AdapterReq::US, false, true},
        {"sn_all", AdapterReq::IP, false, true},    {"", AdapterReq::IP, false, false},
        {"ib0", AdapterReq::IP, false, false},
    };
    for (const Case &c : cases) {
        AdapterReq r;
        r.name = c.req;
        r.subsystem = c.subsystem;
        EXPECT_EQ(eth.accepts(r), c.plain) << c.req << " " << c.subsystem;
        EXPECT_EQ(sw.accepts(r), c.on_switch) << c.req << " " << c.subsystem;
    }
    // ready is still true here, so the result depends on current alone.
    sw.current = false;
    EXPECT_FALSE(sw.isUsable()) << "an adapter no longer reported is not used";
}

// A switch adapter hands one window per instance to user space only; the
// usage names the window it got and prints as the job query shows it.
TEST_F(AdapterTest, UserSpaceTakesWindowsAndIpOverTheSwitchDoesNot) {
    AdapterReq *us = require("sn_single");
    us->subsystem = AdapterReq::US;
    us->comm = "MPI";
    // Kept out of the step's list: assign works on the requirement it is handed and does not
    // search the step.
    AdapterReq ip;
    ip.name = "sn_single";
    ip.comm = "MPI";
    MzSwitchAdapter sw("sw0", "switch", 3);
    MzAdapterUsage *a = new MzAdapterUsage, *b = new MzAdapterUsage, *c = new MzAdapterUsage;
    for (MzAdapterUsage *u : {a, b, c}) u->get_ref("test");
    // Two instances on an unused adapter take two windows, so a starts at window 0 and b, assigned
    // next, at window 2. That uses up all three.
    EXPECT_EQ(sw.assign(*us, a, 2, nullptr, 0, 2), nullptr);
    EXPECT_EQ(sw.assign(*us, b, 1, nullptr, 0, 1), nullptr);
    EXPECT_EQ(sw.usableWindows(-1), 0);
    EXPECT_EQ(sw.assign(ip, c, 1, nullptr, 0, 1), nullptr) << "IP needs no window";
    // The refusal comes before the usage is touched, so c keeps its IP description, which the
    // format check below relies on.
    MzError *e = sw.assign(*us, c, 1, nullptr, 0, 1);
    ASSERT_NE(e, nullptr) << "no window left";
    delete e;
    EXPECT_EQ(a->window, 0);
    EXPECT_EQ(b->window, 2);
    EXPECT_EQ(b->format(), string("sw0(MPI,US,2,Shared,0M)"));
    EXPECT_EQ(c->format(), string("sw0(MPI,IP,-1,Shared,0M)"));
    b->sharing = AdapterReq::NOT_SHARED;
    // format shows whole megabytes, so 3 << 20 prints as 3M.
    b->memory = int64_t(3) << 20;
    EXPECT_EQ(b->format(), string("sw0(MPI,US,2,Not Shared,3M)"));
    // Given back and taken again (a step counted anew) the windows add up.
    sw.release(*a);
    EXPECT_EQ(sw.usableWindows(-1), 2);
    // release set a's count to 0, so it is put back by hand to stand for a usage that still holds
    // two windows when it is counted anew.
    a->windows = 2;
    EXPECT_EQ(sw.take(*a), nullptr);
    EXPECT_EQ(sw.usableWindows(-1), 0);
    // All three windows are in use again at this point, so even a single one is refused.
    a->windows = 1;
    e = sw.take(*a);
    EXPECT_NE(e, nullptr) << "more than is free";
    delete e;
    for (MzAdapterUsage *u : {a, b, c}) u->rel_ref("test");
}

// A machine's adapters travel with it in both forms, each of its kind with
// its reported values; what the negotiator counts on an adapter (windows in
// use) does not travel, and a report decoded into a machine that holds an
// adapter of that name updates the adapter in place.
TEST(AdapterPhysnetTest, TheNetworkIsTheAddressUnderItsNetmask) {
    // The rows with a result cover a mask on a byte boundary, one inside a byte (130 & 128 is 128)
    // and a full mask. The others expect an empty string: a missing part, a host name, a bare
    // prefix length and an IPv6 pair are not dotted IPv4 addresses.
    struct Case {
        const char *address, *netmask, *physnet;
    } cases[] = {
        {"10.79.0.2", "255.255.255.0", "10.79.0.0"},
        {"192.168.17.130", "255.255.255.128", "192.168.17.128"},
        {"10.79.0.2", "255.255.255.255", "10.79.0.2"},
        {"10.79.0.2", "", ""},
        {"", "255.255.255.0", ""},
        {"node1", "255.255.255.0", ""},
        {"10.79.0.2", "24", ""},
        {"fe80::1", "ffff:ffff::", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(string(c.physnet),
                  MzAdapter::EvaluateAdapterPhysnet(string(c.address), string(c.netmask)))
            << c.address << " " << c.netmask;
}

// The primary adapter is the first the startd still reports with an
// address; a step's usage of an adapter takes its interface along.
TEST(AdapterPhysnetTest, ThePrimaryAdapterAndAUsageCarryTheInterface) {
    MzMachine *m = new MzMachine("n1.example");
    m->get_ref("test");
    string name, address, physnet;
    // With no adapter in the list yet, the lookup reports failure.
    EXPECT_EQ(-1, m->getPrimaryAdapterInfo(name, address, &physnet));
    MzAdapter *gone = new MzAdapter("eth9", "ethernet");
    gone->interface_address = "10.9.0.1";
    // It has an address but is no longer reported, so it must be passed over although it comes
    // first in the list.
    gone->current = false;
    // Reported but without an address, so it is passed over too and the third adapter becomes the
    // primary.
    MzAdapter *bare = new MzAdapter("ib0", "infiniband");
    MzAdapter *eth = new MzAdapter("eth0", "ethernet");
    eth->interface_address = "10.0.3.7";
    eth->interface_netmask = "255.255.252.0";
    for (MzAdapter *a : {gone, bare, eth}) m->adapter_list.insert_last(a);
    ASSERT_EQ(0, m->getPrimaryAdapterInfo(name, address, &physnet));
    EXPECT_EQ(string("eth0"), name);
    EXPECT_EQ(string("10.0.3.7"), address);
    EXPECT_EQ(string("10.0.0.0"), physnet);

    AdapterReq r;
    r.comm = "MPI";
    MzAdapterUsage *u = new MzAdapterUsage;
    u->get_ref("test");
    // Copies the interface into the usage and leaves the instance count at 0.
    u->describeUse(*eth, r);
    EXPECT_EQ(string("10.0.3.7"), u->interface_address);
    EXPECT_EQ(string("255.255.252.0"), u->interface_netmask);
    EXPECT_EQ(string("10.0.0.0"), u->evaluateAdapterPhysnet());
    // hasOwnInterface needs a positive count as well as a netmask, and describeUse supplied just
    // the netmask.
    u->instances = 1;
    EXPECT_TRUE(u->hasOwnInterface());
    u->rel_ref("test");
    m->rel_ref("test");
}

// Sends a machine with two adapters into a machine that already holds one of them, to show which
// values come from the sender and which stay with the receiver.
TEST(AdapterWireTest, AMachinesAdaptersTravelWithIt) {
    // The same expectations must hold for the fast path and for the general encode and decode.
    for (bool fast : {true, false}) {
        MzMachine *m = new MzMachine("n1.example");
        m->get_ref("test");
        MzAdapter *eth = new MzAdapter("eth0", "ethernet");
        eth->interface_address = "10.0.0.1";
        eth->interface_netmask = "255.255.0.0";
        eth->interface_name = "n1.example";
        MzSwitchAdapter *sw = new MzSwitchAdapter("sw0", "switch", 8);
        // Differs from the receiver's count of 1, so a count that travelled by mistake would show.
        sw->used_windows = 3;
        sw->network_id = 77;
        m->adapter_list.insert_last(eth);
        m->adapter_list.insert_last(sw);

        WireRecord w;
        {
            MzStream out(&w.block, 0);
            ASSERT_TRUE(fast ? m->routeFastPath(out) : Element::route_encode(out, m));
            out.endofrecord(1);
        }
        MzMachine *got = new MzMachine("n1.example");
        got->get_ref("test");
        // Same name as the sender's switch adapter but other values: window total, windows in use
        // and current flag all differ, so each check below can tell an update from a leftover.
        MzSwitchAdapter *held = new MzSwitchAdapter("sw0", "switch", 2);
        held->used_windows = 1;
        held->current = false;
        got->adapter_list.insert_last(held);
        {
            MzStream in(&w.block, 1);
            Element *target = got;
            ASSERT_TRUE(fast ? got->routeFastPath(in) : Element::route_decode(in, target)) << fast;
        }
        ASSERT_EQ(got->adapter_list.count(), 2) << fast;
        UiLink<MzAdapter> *cur = nullptr;
        MzAdapter *first = got->adapter_list._list.next(cur);
        MzAdapter *second = got->adapter_list._list.next(cur);
        // The sender lists eth0 first, yet sw0 comes first here: it kept its place in the
        // receiver's list and eth0 was added behind it. The same pointer shows that the object was
        // not replaced.
        EXPECT_EQ(first, held) << "updated in place";
        EXPECT_EQ(held->total_windows, 8);
        EXPECT_EQ(held->used_windows, 1) << "the negotiator's count stays";
        EXPECT_EQ(held->network_id, 77u);
        // The flag is not among the routed fields; decoding the adapter is what turns it back on.
        EXPECT_TRUE(held->current);
        ASSERT_NE(second, nullptr);
        EXPECT_FALSE(second->isSwitchAdapter());
        EXPECT_EQ(second->text(), string("eth0(ethernet,10.0.0.1)"));
        EXPECT_EQ(second->interface_name, string("n1.example"));
        EXPECT_EQ(second->interface_netmask, string("255.255.0.0"));
        // Worked out by the receiver from the address and netmask that arrived, as the network
        // itself is not a routed field of an adapter.
        EXPECT_EQ(second->physnet(), string("10.0.0.0"));
        got->rel_ref("test");
        m->rel_ref("test");
    }
}

// Follows one result from setup through the stores to the step that receives it. The stores take
// no step argument and work on a current result, so the order of the calls matters.
TEST(StepScheduleResultTest, ResultsAreKeptPerMachineAndHandedToTheStep) {
    Step *s = new Step;
    s->get_ref("test");
    // Made before any setup, so it has no result to go into and must not create one.
    StepScheduleResult::storeGlobalScheduleResult(725, "ignored %d\n", 1);
    EXPECT_EQ(StepScheduleResult::current(), nullptr) << "nothing without a current result";
    StepScheduleResult::setupScheduleResult(s);
    StepScheduleResult::storeGlobalScheduleResult(725, "Not enough %s\n", "machines");
    // Names the machine that the next two stores apply to.
    StepScheduleResult::setupMachineScheduleResult("m1");
    StepScheduleResult::storeMachineTasksMet(3);
    // The reason is passed as an argument and not as the format, so its own %s must come through
    // unchanged.
    StepScheduleResult::storeMachineResult(807, "%s", "a reason with %s inside\n");
    StepScheduleResult::_current_schedule_phase = 3;
    StepScheduleResult::transferScheduleResult();
    // Handing the result over also ends it as the current one.
    EXPECT_EQ(StepScheduleResult::current(), nullptr);
    ASSERT_NE(s->schedule_result, nullptr);
    EXPECT_EQ(s->schedule_result->global_code, 725);
    EXPECT_STREQ(s->schedule_result->globalText().data(), "Not enough machines\n");
    EXPECT_EQ(s->schedule_result->phase, 3);
    const auto &m1 = s->schedule_result->machines.at("m1");
    EXPECT_EQ(m1.tasks_met, 3);
    ASSERT_EQ(m1.reasons.size(), 1u);
    EXPECT_STREQ(m1.reasons[0].second.data(), "a reason with %s inside\n");
    // The phase is static and would carry over into later tests if it kept the value 3.
    StepScheduleResult::_current_schedule_phase = 0;
    s->rel_ref("test");
}

// A global result kept by its numbers makes its text only when read; a
// later store of either kind replaces the earlier one.
int texts_made = 0;
// Matches what the storing call with numbers expects: the step and the two stored numbers. The
// counter lets a test see when the text is made.
string refusal_text(const Step *s, int available, int needed) {
    texts_made++;
    return string("step ") + (s != nullptr ? s->number : -1) + ": " + available + " of " + needed +
           "\n";
}

TEST(StepScheduleResultTest, AGlobalResultKeptByItsNumbersIsFormattedWhenRead) {
    Step *s = new Step;
    s->get_ref("test");
    s->number = 4;
    // The counter is shared by the file's tests, so it is reset before use.
    texts_made = 0;
    StepScheduleResult::setupScheduleResult(s);
    StepScheduleResult::storeGlobalScheduleResult(725, refusal_text, 2, 5);
    StepScheduleResult::transferScheduleResult();
    ASSERT_NE(s->schedule_result, nullptr);
    const StepScheduleResult &kept = *s->schedule_result;
    // Must be checked before globalText is read below, because that read is what makes the text.
    EXPECT_EQ(texts_made, 0) << "no text while nobody reads it";
    EXPECT_EQ(kept.global_code, 725);
    EXPECT_STREQ(kept.globalText().data(), "step 4: 2 of 5\n");
    EXPECT_TRUE(kept.machines.empty());
    EXPECT_EQ(kept.machines.begin(), kept.machines.end());

    // One pair of stores into the same result, and the text that must be read afterwards.
    struct Store {
        const char *first;  // "numbers" or "text"
        const char *then;
        const char *reads;
    };
    // The first two rows switch the kind of store in both directions. The third stores the same
    // text twice and expects it once, so a store that appended would fail.
    for (const Store &c : std::vector<Store>{{"numbers", "text", "formatted 1\n"},
                                             {"text", "numbers", "step 4: 1 of 3\n"},
                                             {"text", "text", "formatted 1\n"}}) {
        // Each row starts a new result for the same step, and the transfer at the end puts it in
        // place of the previous row's.
        StepScheduleResult::setupScheduleResult(s);
        for (const char *how : {c.first, c.then}) {
            // Compared as std::string, since == on two char pointers would compare addresses and
            // not the words.
            if (std::string(how) == "text")
                StepScheduleResult::storeGlobalScheduleResult(731, "formatted %d\n", 1);
            else
                StepScheduleResult::storeGlobalScheduleResult(725, refusal_text, 1, 3);
        }
        StepScheduleResult::transferScheduleResult();
        EXPECT_STREQ(s->schedule_result->globalText().data(), c.reads) << c.first << c.then;
    }
    s->rel_ref("test");
}

// Checks when a machine gets an entry and which count ends up in it. In these cases a count waits
// with the current machine until a reason makes the entry, and it is dropped if another machine is
// named first.
TEST(StepScheduleResultTest, AMachineIsKeptOnlyWithReasonsAndThenWithTheTasksItMet) {
    // Calls on the current result: 'M' names the machine, 'T' stores tasks
    // met, 'N' stores tasks met for the named machine, 'R' stores a
    // reason; then the result goes to the step. Each case runs with the
    // machines named by a copied name, by a stable name (a machine
    // record's own, as a walk names them), and by the two in turn: one
    // machine is one machine however it is named.
    struct Call {
        char what;
        const char *name_or_text;
        int number;
    };
    // What an entry must hold in the end: the count, where -1 means none was stored, and the
    // reasons in the order they came.
    struct Kept {
        int tasks_met;
        std::vector<std::string> reasons;
    };
    struct Case {
        const char *name;
        std::vector<Call> calls;
        std::map<std::string, Kept> kept;
    };
    // In the case of a machine met again, m1 gets r1, m2 gets a count of 2 but no reason and is
    // not kept, then m1 gets 5 and r1b, which leaves m1 with 5 and both reasons. In the case of
    // named counts, m1 has an entry and takes the 7; m3 and m2 have none at that moment, so 2 and
    // 9 are lost and m2 later shows -1.
    const std::vector<Case> cases = {
        {"tasks met alone are not kept", {{'M', "m1", 0}, {'T', "", 3}}, {}},
        {"naming machines makes no entry", {{'M', "m1", 0}, {'M', "m2", 0}}, {}},
        {"tasks met before a reason",
         {{'M', "m1", 0}, {'T', "", 3}, {'R', "r1", 807}},
         {{"m1", {3, {"r1"}}}}},
        {"tasks met after a reason",
         {{'M', "m1", 0}, {'R', "r1", 807}, {'T', "", 0}},
         {{"m1", {0, {"r1"}}}}},
        {"no reason: -1 tasks met", {{'M', "m1", 0}, {'R', "r1", 826}}, {{"m1", {-1, {"r1"}}}}},
        {"the count of another machine is not carried over",
         {{'M', "m1", 0}, {'T', "", 3}, {'M', "m2", 0}, {'R', "r2", 807}},
         {{"m2", {-1, {"r2"}}}}},
        {"naming the current machine again keeps its count",
         {{'M', "m1", 0}, {'T', "", 4}, {'M', "m1", 0}, {'R', "r1", 807}},
         {{"m1", {4, {"r1"}}}}},
        {"a machine met again adds to its entry",
         {{'M', "m1", 0},
          {'R', "r1", 807},
          {'M', "m2", 0},
          {'T', "", 2},
          {'M', "m1", 0},
          {'T', "", 5},
          {'R', "r1b", 731}},
         {{"m1", {5, {"r1", "r1b"}}}}},
        {"no reason without a machine", {{'R', "lost", 807}}, {}},
        {"a named count reaches only a machine with an entry",
         {{'M', "m1", 0},
          {'R', "r1", 807},
          {'M', "m2", 0},
          {'N', "m1", 7},
          {'N', "m3", 2},
          {'N', "m2", 9},
          {'R', "r2", 807}},
         {{"m1", {7, {"r1"}}}, {"m2", {-1, {"r2"}}}}},
        {"a named count makes no entry", {{'M', "m1", 0}, {'N', "m1", 7}}, {}},
    };
    enum Naming { COPIED, STABLE, IN_TURN };
    for (const Naming naming : {COPIED, STABLE, IN_TURN})
        for (const Case &c : cases) {
            // Adds the way of naming to each failure message, since the same case runs three
            // times.
            SCOPED_TRACE(naming == COPIED   ? "copied names"
                         : naming == STABLE ? "stable names"
                                            : "in turn");
            // The machine records' names: one object per name, as each record
            // holds its own.
            std::map<std::string, std::unique_ptr<string>> records;
            // Starts again for each case, so the alternation does not depend on the cases before
            // it.
            int named = 0;
            Step *s = new Step;
            s->get_ref("test");
            StepScheduleResult::setupScheduleResult(s);
            for (const Call &call : c.calls) {
                if (call.what == 'M') {
                    // Counts up only when names are given in turn: the first is copied, the second
                    // stable, the third copied again. A case that names m1 twice therefore uses
                    // both ways for one machine.
                    const bool stable = naming == STABLE || (naming == IN_TURN && named++ % 2 == 1);
                    // The slot is made the first time a name appears and found again later, so a
                    // repeated name gives the same pointer. The map outlives the transfer and the
                    // checks, which keeps those pointers valid.
                    std::unique_ptr<string> &record = records[call.name_or_text];
                    if (record == nullptr) record = std::make_unique<string>(call.name_or_text);
                    if (stable)
                        StepScheduleResult::setupMachineScheduleResult(record.get());
                    else
                        StepScheduleResult::setupMachineScheduleResult(string(call.name_or_text));
                } else if (call.what == 'T')
                    StepScheduleResult::storeMachineTasksMet(call.number);
                else if (call.what == 'N')
                    StepScheduleResult::storeMachineTasksMet(string(call.name_or_text),
                                                             call.number);
                else
                    StepScheduleResult::storeMachineResult(call.number, "%s", call.name_or_text);
            }
            StepScheduleResult::transferScheduleResult();
            ASSERT_NE(s->schedule_result, nullptr) << c.name;
            const StepScheduleResult &r = *s->schedule_result;
            // No machine name may be left over in the handed-over result.
            EXPECT_TRUE(r.current_machine.empty()) << c.name;
            std::map<std::string, Kept> got;
            for (const auto &[machine, entry] : r.machines) {
                // Copied into the same form as the expectation. The reason codes are left out, so
                // the checks cover the texts and their order.
                Kept k{entry.tasks_met, {}};
                for (const auto &reason : entry.reasons) k.reasons.push_back(reason.second.data());
                got[machine] = k;
            }
            // The loop below looks up the wanted machines and would miss an extra one; comparing
            // the sizes catches it.
            EXPECT_EQ(got.size(), c.kept.size()) << c.name;
            for (const auto &[machine, want] : c.kept) {
                auto it = got.find(machine);
                // Stops before the iterator is used, because reading through end() would be
                // undefined.
                ASSERT_NE(it, got.end()) << c.name << ": " << machine;
                EXPECT_EQ(it->second.tasks_met, want.tasks_met) << c.name << ": " << machine;
                EXPECT_EQ(it->second.reasons, want.reasons) << c.name << ": " << machine;
            }
            s->rel_ref("test");
        }
}

}  // namespace
