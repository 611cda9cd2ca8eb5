// A machine's status of a step with its dispatch usage: both wire forms,
// taking a received status, the machine-status list in both forms with
// known and unknown machines, and bad input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "coremz/wire/AttributedList.h"
#include "testing/ContextDump.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"

namespace {

typedef AttributedList<MzMachine, Status> MachineStatusList;

// Each test must end with as many live Context objects as it began with, so a forgotten release
// fails the test. Objects local to the test body are already gone when TearDown() counts.
class StatusTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

rusage64 usage_of(int64_t base) {
    rusage64 u;
    // Each value is the base plus its index, so a swapped or dropped value shows up: with base 10,
    // the first is 10 and the third, the system time's seconds, is 12.
    for (int i = 0; i < RUSAGE64_VALUES; i++) rusage64_value(u, i) = base + i;
    // One below a full second, so adding two such usages must carry.
    u.ru_utime.tv_usec = 999999;
    return u;
}

// A status as a startd reports it at the end of a dispatch.
Status *reported_status() {
    // Returned without a reference: the caller takes one and frees the status by releasing it.
    Status *s = new Status();
    s->state(Status::COMPLETED);
    s->previous_state = Status::RUNNING;
    s->start_time = 1700000000;
    s->pending_update = 1;
    s->smt = 2;
    s->setMessage("step ended", Status::MESSAGE_INFO);
    s->setMessage("core dumped", Status::MESSAGE_ERROR);
    s->exitStatus(139);
    s->reported_power = 211.75;
    s->saved_state = Status::RUNNING;
    s->setStarterRusage(usage_of(100));
    // The vacate event is recorded between the two additions, so the usage it notes differs from
    // the final step usage.
    s->accumRusage(usage_of(200));
    s->addVacateEvent(1700000050);
    s->accumRusage(usage_of(300));
    return s;
}

// Writes o in the tagged or the fast form into w.
bool write(WireRecord &w, Context &o, bool fast) {
    MzStream out(&w.block, 0);
    bool ok = fast ? o.routeFastPath(out) : Element::route_encode(out, &o);
    // The record is closed even when routing failed, and the routing result is what the caller
    // gets.
    out.endofrecord(1);
    return ok;
}

// Reads w into o in the form it was written in.
int read(WireRecord &w, Context &o, bool fast) {
    // Every call opens its own stream at the start of the block, so a test can read one record
    // several times.
    MzStream in(&w.block, 1);
    if (fast) return o.routeFastPath(in);
    // A non-null target makes the decode fill this object in place.
    Element *target = &o;
    return Element::route_decode(in, target);
}

TEST_F(StatusTest, StatusWithItsUsageRoundTripsInBothForms) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "tagged");
        Status *sent = reported_status();
        sent->get_ref("test");
        WireRecord w;
        ASSERT_TRUE(write(w, *sent, fast));
        // Starts without a usage, so reading the record has to attach one.
        Status got;
        ASSERT_EQ(read(w, got, fast), 1);
        EXPECT_EQ(field_dump(got), field_dump(*sent));
        ASSERT_NE(got.dispatchUsage(), nullptr);
        EXPECT_EQ(got.dispatchUsage()->eventCount(), 1);
        // 211.75 is exact in binary, so plain equality holds after the trip in either form.
        EXPECT_EQ(got.reported_power, 211.75);
        EXPECT_EQ(got.message_level, Status::MESSAGE_ERROR);
        sent->rel_ref("test");
    }
}

// The usage a receiver attached beforehand is the one filled, and a
// second report replaces its events instead of adding to them.
TEST_F(StatusTest, ReceivedUsageFillsTheAttachedOne) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "tagged");
        Status *sent = reported_status();
        sent->get_ref("test");
        WireRecord w;
        ASSERT_TRUE(write(w, *sent, fast));
        Status got;
        DispatchUsage *attached = new DispatchUsage();
        // The status now holds the only reference, and the bare pointer is good for as long as
        // that status keeps it.
        got.dispatchUsage(attached);
        // Read twice on purpose: one event must be left after the second read, not two.
        ASSERT_EQ(read(w, got, fast), 1);
        ASSERT_EQ(read(w, got, fast), 1);
        EXPECT_EQ(got.dispatchUsage(), attached);
        EXPECT_EQ(attached->eventCount(), 1);
        EXPECT_EQ(field_dump(*attached), field_dump(*sent->dispatchUsage()));
        sent->rel_ref("test");
    }
}

TEST_F(StatusTest, UpdateTakesTheValuesAndAssignsTheUsage) {
    Status *from = reported_status();
    from->get_ref("test");
    Status stored;
    stored.setMessage("old", Status::MESSAGE_INFO);
    DispatchUsage *mine = new DispatchUsage();
    // Two old events against one in the source: the assignment must replace them, since appending
    // would leave three.
    mine->addEvent("CHECKPOINT", 5);
    mine->addEvent("CHECKPOINT", 6);
    stored.dispatchUsage(mine);
    // A second reference, held by the test, so the usage can still be counted and inspected on its
    // own account.
    mine->get_ref("test");
    stored.update(*from);
    EXPECT_EQ(stored.dispatchUsage(), mine);  // kept, not shared
    EXPECT_NE(stored.dispatchUsage(), from->dispatchUsage());
    EXPECT_EQ(field_dump(stored), field_dump(*from));
    // The two are the stored status and the test. The source status would be a third had its
    // pointer been shared.
    EXPECT_EQ(mine->display_ref(), 2);
    from->rel_ref("test");
    // The copy outlives the record it came from.
    EXPECT_EQ(mine->eventCount(), 1);
    EXPECT_EQ(stored.messages.size(), 2);
    // The stored status still holds its reference and frees the usage when it goes out of scope.
    mine->rel_ref("test");
}

TEST_F(StatusTest, StateNamesAndTermination) {
    // Besides the named codes, 17 falls in the gap between TERMINATED and PREEMPTED, and -1 lies
    // below the range. Both must give a name and not count as ended.
    const struct {
        int code;
        const char *name;
        int terminated;
    } cases[] = {
        {Status::IDLE, "IDLE", 0},
        {Status::PENDING, "PENDING", 0},
        {Status::READY, "READY", 0},
        {Status::RUNNING, "RUNNING", 0},
        {Status::SUSPENDED, "SUSPENDED", 0},
        {Status::COMPLETED, "COMPLETED", 1},
        {Status::REJECTED, "REJECTED", 1},
        {Status::REMOVED, "REMOVED", 1},
        {Status::MACHINE_FAILED, "MACHINE_FAILED", 1},
        {Status::VACATED, "VACATED", 1},
        {Status::TERMINATED, "TERMINATED", 1},
        {Status::PREEMPTED, "PREEMPTED", 0},  // the step may resume there
        {17, "UNKNOWN", 0},
        {-1, "UNKNOWN", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        Status s;
        s.state(c.code);
        EXPECT_STREQ(s.stateName(), c.name);
        EXPECT_EQ(s.isTerminated(), c.terminated);
    }
}

TEST_F(StatusTest, UsageArithmetic) {
    rusage64 a = usage_of(10), b = usage_of(20);
    // The peaks are set apart from the counted values because they combine differently: the sum
    // keeps 500, not 800.
    a.ru_maxrss = 500;
    b.ru_maxrss = 300;
    rusage64_add(a, b);
    // The microseconds add up to 1999998, which leaves 999998 and carries one second: 10 + 20 + 1
    // = 31.
    EXPECT_EQ(a.ru_utime.tv_sec, 10 + 20 + 1);  // the carried microseconds
    EXPECT_EQ(a.ru_utime.tv_usec, 999998);
    EXPECT_EQ(a.ru_stime.tv_sec, 12 + 22);
    EXPECT_EQ(a.ru_maxrss, 500);  // the larger one
    EXPECT_EQ(a.ru_nivcsw, 27 + 37);

    Status s;
    // The higher level comes first, so the later, lower one must not pull it down.
    s.setMessage("a", Status::MESSAGE_ERROR);
    s.setMessage("b", Status::MESSAGE_INFO);
    EXPECT_EQ(s.message_level, Status::MESSAGE_ERROR);
    s.clearMessages();
    EXPECT_EQ(s.messages.size(), 0);
    EXPECT_EQ(s.message_level, 0);
}

TEST_F(StatusTest, DispatchesHeldByAMachineUsage) {
    DispatchUsage *du = new DispatchUsage();
    Status s;
    s.dispatchUsage(du);
    {
        MachineUsage mu("node1");
        mu.addDispatchUsage(du);
        // A null usage is ignored, so the count stays at one.
        mu.addDispatchUsage(nullptr);
        EXPECT_EQ(mu.dispatchCount(), 1);
        // One reference is the status's and one the machine usage's. When the machine usage goes
        // out of scope, only the status's remains.
        EXPECT_EQ(du->display_ref(), 2);
    }
    EXPECT_EQ(du->display_ref(), 1);
}

TEST_F(StatusTest, BadInputFailsCleanly) {
    Status *sent = reported_status();
    sent->get_ref("test");
    WireRecord w;
    // Encoded once, then cut at every fourth byte, from the empty record up to just short of the
    // full size, so each prefix lacks its end.
    ASSERT_TRUE(encode_element(w, sent));
    // Every cut of the tagged record fails without a leak.
    for (int n = 0; n < static_cast<int>(w.block.dsize); n += 4)
        EXPECT_EQ(decode_prefix<Status>(w, n), nullptr) << n;
    sent->rel_ref("test");

    // Fast form: the usage marker must be 0 or 1, the message count not
    // negative.
    const struct {
        // Only the first row is valid. Markers 7 and -1 are refused after the messages were read,
        // and a count of -1 fails in the messages, before the marker matters.
        int count, marker, ok;
    } cases[] = {{0, 0, 1}, {0, 7, 0}, {0, -1, 0}, {-1, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.marker);
        WireRecord f;
        {
            MzStream out(&f.block, 0);
            int v = 3, count = c.count, increment = 5, marker = c.marker;
            // Written by hand in the order routeFastPath() reads: eight ints from the state to the
            // saved state, the power's 64 bits, the message list's count and increment, then the
            // usage marker. A change to the fast form has to be followed here.
            for (int i = 0; i < 8; i++) out.route(v);
            uint64_t power = 0;
            out.route(power);
            out.route(count);
            out.route(increment);
            out.route(marker);
            out.endofrecord(1);
        }
        Status got;
        MzStream in(&f.block, 1);
        EXPECT_EQ(got.routeFastPath(in), c.ok);
        // Holds for every row: a 0 marker needs no usage, and a refused record must not leave one
        // attached.
        EXPECT_EQ(got.dispatchUsage(), nullptr);
        if (c.ok) {
            // The saved state is the last of the eight ints, so a 3 here shows that the ones
            // before it were read in step.
            EXPECT_EQ(got.saved_state, 3);
        }
    }
}

// The machine-status list with machines the process knows and one it
// does not: with the locate flag only known machines are accepted, without
// it the unknown one is made (and not entered into the machine table).
class MachineStatusListTest : public StatusTest {
  protected:
    void SetUp() override {
        // The base counts the live objects before the known machine is made. TearDown() goes the
        // other way and removes the machine before the base counts again.
        StatusTest::SetUp();
        known = new MzMachine("known.example");
        Machine::add_machine(known);
    }
    void TearDown() override {
        // Only the machine table's reference may be left: the lists of the test must have given
        // theirs back.
        EXPECT_EQ(known->display_ref(), 1);
        Machine::remove_machine(known);
        StatusTest::TearDown();
    }
    static void add(MachineStatusList &l, const char *name, int state, int cpus) {
        // The sender gets a machine object of its own, not entered in the table even when its name
        // is the known one, so what the known machine shows later must have come through the
        // record.
        MzMachine *m = new MzMachine(name);
        m->cpus = cpus;
        // Adding the machine makes its association along with a status, which is then given the
        // state.
        l.add(*m)->_attribute->state(state);
    }
    MzMachine *known = nullptr;
};

TEST_F(MachineStatusListTest, BothFormsWithKnownAndUnknownMachines) {
    for (bool fast : {false, true}) {
        for (int locate : {0, 1}) {
            SCOPED_TRACE(testing::Message() << (fast ? "fast" : "tagged") << " locate " << locate);
            MachineStatusList sender;
            add(sender, "known.example", Status::RUNNING, 16);
            add(sender, "new.example", Status::READY, 4);
            // Set on the sender alone: the flag travels with the list and decides how the receiver
            // treats an unknown name.
            sender._locate_by_key = locate;
            WireRecord w;
            ASSERT_TRUE(write(w, sender, fast));
            MachineStatusList receiver;
            int rc = read(w, receiver, fast);
            if (locate) {
                // The whole read fails on the unknown machine, yet the association read before it
                // stays in the receiver.
                EXPECT_EQ(rc, 0);
                // The known machine arrived before the unknown one failed.
                ASSERT_EQ(receiver.count(), 1);
            } else {
                EXPECT_EQ(rc, 1);
                ASSERT_EQ(receiver.count(), 2);
            }
            UiLink<MachineStatusList::AttributedAssociation> *cur = nullptr;
            auto *first = receiver._associations.next(cur);
            // The receiver's entry is the table's own object, found by name, and the cpus that
            // arrived were written into it.
            EXPECT_EQ(first->_object, known);
            EXPECT_EQ(known->cpus, 16);
            // One reference for the machine table and one for the receiver's list.
            EXPECT_EQ(known->display_ref(), 2);
            EXPECT_EQ(first->_attribute->state_code, Status::RUNNING);
            if (!locate) {
                auto *second = receiver._associations.next(cur);
                EXPECT_EQ(second->_object->name(), "new.example");
                EXPECT_EQ(second->_object->cpus, 4);
                EXPECT_EQ(second->_attribute->state_code, Status::READY);
                // The machine made for the unknown name is held by the list alone and goes with
                // it.
                EXPECT_EQ(second->_object->display_ref(), 1);
                EXPECT_EQ(Machine::find_machine("new.example"), nullptr);
            }
            // Cleared so that the 16 expected in the next round can't be left over from this one.
            known->cpus = 0;
        }
    }
}

}  // namespace
