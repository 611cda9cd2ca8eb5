// A machine's reported values and lists: through a memory XDR record, the
// list setters with their stanza registrations, reInit, bad input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "coremz/config/ConfigStanza.h"
#include "coremz/wire/ContextList.h"
#include "testing/ContextDump.h"
#include "coremz/model/MzMachine.h"

namespace {

// Records the stanzas a machine registers; hands each out with a
// reference as the configuration would, and keeps one of its own.
struct Registry {
    // Keyed "type:name", so feature gpu is "4:gpu" and pool 5 is "8:5". One map holds the stanza,
    // the other how often the registrar was called for it.
    std::map<std::string, ConfigStanza *> stanzas;
    std::map<std::string, int> calls;
    ~Registry() {
        // Runs when the fixture is destroyed, after TearDown has checked that this reference is
        // the last one left on each stanza.
        for (auto &s : stanzas) s.second->rel_ref("test registry");
    }
};
// The registrar is a plain function that gets only a name and a type, so it reaches the running
// test's Registry through this pointer.
Registry *registry = nullptr;

// Counts each call but makes the stanza only on the first one for a key. The reference is also
// taken just once, so TearDown can expect a count of exactly 1 however often a name was
// registered.
void record_stanza(const char *name, int type) {
    std::string key = std::to_string(type) + ":" + name;
    registry->calls[key]++;
    ConfigStanza *&s = registry->stanzas[key];
    if (s == nullptr) {
        s = new ConfigStanza(name, type, "test", 0);
        s->get_ref("test registry");
    }
}

class MzMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The baseline must be read before the test makes any object, because TearDown compares
        // the live count with it to find leaked ones.
        live_at_start = Context::live_objects();
        registry = &reg;
        MzMachine::stanza_registrar = &record_stanza;
    }
    void TearDown() override {
        // These statics outlive the fixture. The registrar goes first, so that it is never
        // installed while registry is null; default_values may still point at a local of the test
        // body.
        MzMachine::stanza_registrar = nullptr;
        registry = nullptr;
        MzMachine::default_values = nullptr;
        // The test body has returned by now, so its local machines, lists and streams are already
        // gone and don't count as live.
        EXPECT_EQ(Context::live_objects(), live_at_start);
        // The machine dropped every reference it was handed.
        for (auto &s : reg.stanzas) EXPECT_EQ(s.second->ref_count(), 1) << s.first;
    }
    int live_at_start = 0;
    Registry reg;
};

// The caller owns the returned element and gives it up with deallocate().
Element *texts_element(std::initializer_list<const char *> items) {
    Vector<string> v = text_vector(items);
    return Element::allocate_array(MZ_StringElement, &v);
}

Element *ints_element(std::initializer_list<int> items) {
    Vector<int> v;
    for (int i : items) v.insert(i);
    return Element::allocate_array(MZ_IntegerElement, &v);
}

// A machine as a startd report leaves it: every kind of member set.
MzMachine *reported_machine() {
    // Returned without a reference taken here: each caller calls get_ref at once, and its matching
    // rel_ref at the end frees the machine.
    MzMachine *m = new MzMachine("node4.example");
    m->set_architecture("x86_64");
    m->set_cpus(64);
    m->set_custom_metric(-3);
    // 2^40 does not fit in 32 bits, so a route that narrowed this value would show in the round
    // trip.
    m->set_disk(1L << 40);
    m->set_free_real_memory(123456);
    m->set_large_page_size(1L << 21);
    m->set_large_page_count(512);
    m->set_large_page_free(17);
    m->set_large_page_real_memory(1L << 30);
    m->set_total_real_memory(1L << 36);
    m->set_load_average(3.25);
    m->set_machine_speed(1.5);
    m->set_master_node_exclusive(1);
    m->set_opsys("Linux6");
    m->set_mach_operating_system(7);
    m->set_pages_freed(11);
    m->set_pages_paged_in(12);
    m->set_pages_paged_out(13);
    m->set_pages_scanned(14);
    m->set_real_memory(65536);
    m->set_subnet("10.1.2");
    m->set_swap_space(1L << 33);
    m->get_reservation_list() = text_vector({"sched1.3.r", "sched1.4.r"});
    m->set_startd_configtime(1700000000);
    m->set_startd_microsec_time(999999);
    m->set_startd_enteredstate(1700000100);
    m->set_startd_running(1);
    m->set_startd_state("Busy");
    m->set_startd_mzversion("5.1.0.4");
    m->set_startd_ckptversion(3);
    m->set_keyboard_idle(600);
    m->set_tmp(1L << 34);
    m->set_hierarchical_level_delay(0.5);
    m->append_feature("gpu");
    // The empty feature, the pool -1 and the repeated step below are edge values that must be
    // stored and must survive the wire like the others.
    m->append_feature("");
    m->append_pool(5);
    m->append_pool(-1);
    m->append_step("sched1.3.0");
    m->append_step("sched1.3.0");
    m->schedd_state = MzMachine::SCHEDD_DRAINING;
    m->schedd_running = 4;
    m->schedd_queued = 9;
    // Bits 0, 1, 2 and 9 are set (0x207 is 519), so a copy that kept only the low byte would come
    // out as 7.
    m->state_flags = 0x207;
    return m;
}

TEST_F(MzMachineTest, ReportedMachineRoundTripsFieldByField) {
    MzMachine *sent = reported_machine();
    sent->get_ref("test");
    WireRecord w;
    ASSERT_TRUE(encode_element(w, sent));
    // A type-6 object is made as an MzMachine unless a daemon says else.
    MzMachine *got = decode_object<MzMachine>(w);
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    // The dumps only show that both sides agree. The literal checks below also catch a value that
    // the setters had already lost on the sending side.
    EXPECT_EQ(field_dump(*got), field_dump(*sent));
    EXPECT_EQ(got->name(), "node4.example");
    EXPECT_EQ(got->disk, int64_t(1) << 40);
    EXPECT_DOUBLE_EQ(got->load_average, 3.25);
    ASSERT_EQ(got->pool_list.size(), 2);
    EXPECT_EQ(got->pool_list[1], -1);
    ASSERT_EQ(got->feature_list.size(), 2);
    EXPECT_EQ(got->feature_list[1], "");
    EXPECT_EQ(got->step_list.size(), 2);
    EXPECT_EQ(got->get_reservation_list().size(), 2);
    got->rel_ref("test");
    sent->rel_ref("test");
}

TEST_F(MzMachineTest, TruncatedOrMistypedMachineFailsCleanly) {
    MzMachine *sent = reported_machine();
    sent->get_ref("test");
    WireRecord w;
    ASSERT_TRUE(encode_element(w, sent));
    // Every prefix of the record is refused and leaves nothing behind.
    for (int n = 0; n < w.block.dsize; n += 3) {
        // The length grows by 3 while XDR data comes in units of 4 bytes, so the cuts at 0, 3, 6,
        // 9 and so on fall at every offset within a unit.
        SCOPED_TRACE(n);
        EXPECT_EQ(decode_prefix<MzMachine>(w, n), nullptr);
    }
    // A text where the processor count stands.
    WireRecord bad;
    {
        // Builds a record by hand in wire order: object type, field number, value type, value,
        // then a closing 0. Only the value type is wrong, so the refusal must come from there.
        MzStream out(&bad.block, 0);
        int type = MZ_Machine, specno = MZ_MachineCpus, value_type = MZ_StringElement, end = 0;
        string text = "many";
        // route takes its argument by reference because the same call also reads, hence the named
        // variables instead of constants.
        ASSERT_TRUE(out.route(type) && out.route(specno) && out.route(value_type) &&
                    out.route(text) && out.route(end));
        out.endofrecord(1);
    }
    EXPECT_EQ(decode_object<MzMachine>(bad), nullptr);
    sent->rel_ref("test");
}

TEST_F(MzMachineTest, HierarchicalLevelDelayKeepsOnlyPositiveValues) {
    // Values at or below zero are stored as 0, so -2.5 becomes 0, while 0.25 and 30 are kept. All
    // of them are exact in binary, which lets the test compare with EXPECT_EQ.
    const struct { double given, stored; } cases[] = {{-2.5, 0}, {0, 0}, {0.25, 0.25}, {30, 30}};
    MzMachine m("a");
    for (const auto &c : cases) {
        m.set_hierarchical_level_delay(c.given);
        EXPECT_EQ(m.hierarchical_level_delay, c.stored) << c.given;
    }
}

TEST_F(MzMachineTest, PoolsAndFeaturesAreAddedAndRegisteredOnce) {
    MzMachine m("a");
    m.append_pool(5);
    // The repeated 5 changes neither the list nor the call count: the list ends as 5, 12, with one
    // registration under each key.
    m.append_pool(5);
    m.append_pool(12);
    ASSERT_EQ(m.pool_list.size(), 2);
    EXPECT_EQ(m.pool_list[0], 5);
    EXPECT_EQ(m.pool_list[1], 12);
    EXPECT_EQ(reg.calls["8:5"], 1);
    EXPECT_EQ(reg.calls["8:12"], 1);
    m.append_feature("gpu");
    m.append_feature("gpu");
    EXPECT_EQ(m.feature_list.size(), 1);
    EXPECT_EQ(reg.calls["4:gpu"], 1);
    // Without a registrar the lists still fill.
    MzMachine::stanza_registrar = nullptr;
    m.append_pool(7);
    m.append_feature("fast");
    EXPECT_EQ(m.pool_list.size(), 3);
    EXPECT_EQ(m.feature_list.size(), 2);
}

TEST_F(MzMachineTest, ListSettersReplaceOrAppendAndIgnoreWhatIsNotTheirKind) {
    MzMachine m("a");
    m.append_feature("old");
    m.append_pool(1);
    m.append_step("s.1.0");

    Element *features = texts_element({"gpu", "ssd"});
    // Replaces "old" instead of adding to it, so two entries remain, and each new name is
    // registered.
    m.set_feature_list(features);
    ASSERT_EQ(m.feature_list.size(), 2);
    EXPECT_EQ(m.feature_list[0], "gpu");
    EXPECT_EQ(reg.calls["4:gpu"], 1);
    EXPECT_EQ(reg.calls["4:ssd"], 1);
    // Unlike append_feature, the list form does not skip names already present: 2 entries plus the
    // same 2 make 4.
    m.append_feature_list(features);  // the list form appends every text
    EXPECT_EQ(m.feature_list.size(), 4);
    m.append_feature_list(nullptr);
    Element *pools = ints_element({3, 4});
    m.append_feature_list(pools);  // integers are no feature names
    EXPECT_EQ(m.feature_list.size(), 4);

    m.set_pool_list(pools);
    ASSERT_EQ(m.pool_list.size(), 2);
    EXPECT_EQ(m.pool_list[0], 3);
    EXPECT_EQ(reg.calls["8:3"], 1);
    m.append_pool_list(features);  // texts are no pool numbers
    EXPECT_EQ(m.pool_list.size(), 2);

    // The step s.1.0 added at the start is dropped, although there is no element to read new steps
    // from.
    m.set_step_list(nullptr);  // empties and adds nothing
    EXPECT_EQ(m.step_list.size(), 0);
    Element *steps = texts_element({"s.2.0", "s.2.0"});
    m.set_step_list(steps);
    m.append_step_list(steps);
    m.append_step("s.2.0");
    // Two from the set, two from the append and one single step make 5.
    EXPECT_EQ(m.step_list.size(), 5);  // duplicates allowed
    // Steps are not registered as feature stanzas. count() is used because operator[] would insert
    // the key it looks for.
    EXPECT_EQ(reg.calls.count("4:s.2.0"), 0u);
    features->deallocate();
    pools->deallocate();
    steps->deallocate();
}

// Shows whether reInit reaches the virtual init, and with which name. A call made from the
// MzMachine constructor would not land in this override, so inits starts empty.
class InitCounting : public MzMachine {
  public:
    explicit InitCounting(const string &n) : MzMachine(n) {}
    int init(const string &name) override {
        inits.push_back(name.data());
        return 1;
    }
    std::vector<std::string> inits;
};

TEST_F(MzMachineTest, ReInitNeedsTheDefaultMachine) {
    InitCounting m("node9");
    EXPECT_FALSE(MzMachine::default_is_initialized());
    // Without default values reInit returns 0 and never calls init. Once they are set it calls
    // init with the machine's own name, node9, and not the name of the defaults.
    EXPECT_EQ(m.reInit(), 0);
    EXPECT_TRUE(m.inits.empty());
    MzMachine defaults("default");
    // Points at a local machine; TearDown sets the static back to null.
    MzMachine::default_values = &defaults;
    EXPECT_TRUE(MzMachine::default_is_initialized());
    EXPECT_EQ(m.reInit(), 1);
    EXPECT_EQ(m.inits, std::vector<std::string>{"node9"});
}

// A daemon's own machine class, made through the machine hook.
class DaemonMachine : public MzMachine {};
Machine *make_daemon_machine() { return new DaemonMachine(); }
Machine *make_plain_machine() { return new Machine(); }

// The process's machine table holding a machine of its own and a plain
// machine (not an MzMachine) for the time of a test.
class MachineTableTest : public MzMachineTest {
  protected:
    void SetUp() override {
        // The base goes first so that its live count is taken before the two table machines exist.
        // TearDown runs the other way round and removes them before the base counts again.
        MzMachineTest::SetUp();
        known = new MzMachine("known.example");
        plain = new Machine("plain.example");
        Machine::add_machine(known);
        Machine::add_machine(plain);
    }
    void TearDown() override {
        Machine::_allocFcn = nullptr;
        // One reference is the table's own. A test that kept a reference from locate or from a
        // list fails here.
        EXPECT_EQ(known->display_ref(), 1);
        EXPECT_EQ(plain->display_ref(), 1);
        Machine::remove_machine(known);
        Machine::remove_machine(plain);
        MzMachineTest::TearDown();
    }
    MzMachine *known = nullptr;
    Machine *plain = nullptr;
};

TEST_F(MachineTableTest, LocateHandsOutTheTableMachineWithAReference) {
    // A successful locate raises the count from 1 to 2, and the caller has to give that reference
    // back.
    StringElement name("known.example");
    MzMachine *m = MzMachine::locate(name);
    ASSERT_EQ(m, known);
    EXPECT_EQ(known->display_ref(), 2);
    m->rel_ref("test");

    StringElement unknown("other.example"), empty(""), plain_name("plain.example");
    IntegerElement number(5);
    // Four keys that give null: a name not in the table, an empty name, a table machine of the
    // wrong class, and a key that is no text.
    for (Element *k : std::initializer_list<Element *>{&unknown, &empty, &plain_name, &number}) {
        SCOPED_TRACE(k->type());
        EXPECT_EQ(MzMachine::locate(*k), nullptr);
    }
    // The plain machine's look-up reference was given back.
    EXPECT_EQ(plain->display_ref(), 1);
}

TEST_F(MachineTableTest, AllocateMakesUnregisteredMachinesWithoutAReference) {
    StringElement name("known.example");
    // Unlike locate, allocate leaves the count of a table machine at 1. A machine it has to make
    // comes from the hook with a count of 0.
    EXPECT_EQ(MzMachine::allocate(name), known);
    EXPECT_EQ(known->display_ref(), 1);  // the caller takes its own

    Machine::_allocFcn = &make_daemon_machine;
    StringElement fresh("fresh.example");
    MzMachine *m = MzMachine::allocate(fresh);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(dynamic_cast<DaemonMachine *>(m), nullptr);
    EXPECT_EQ(m->name(), "fresh.example");
    EXPECT_EQ(m->display_ref(), 0);
    EXPECT_EQ(Machine::find_machine("fresh.example"), nullptr);  // not entered
    // The count goes from 0 to 1 and back to 0, which destroys the machine; without this pair the
    // live count in TearDown would be off.
    m->get_ref("test");
    m->rel_ref("test");  // the last reference frees it

    StringElement empty("");
    IntegerElement number(7);
    EXPECT_EQ(MzMachine::allocate(empty), nullptr);
    EXPECT_EQ(MzMachine::allocate(number), nullptr);
    // A hook that makes machines of another kind gives nothing (and leaks
    // nothing: TearDown counts the objects).
    Machine::_allocFcn = &make_plain_machine;
    EXPECT_EQ(MzMachine::allocate(fresh), nullptr);
}

TEST_F(MzMachineTest, ReportedMachineRoundTripsInTheFastForm) {
    MzMachine *m = reported_machine();
    m->get_ref("test");
    WireRecord w;
    {
        MzStream out(&w.block, 0);
        // The same method writes or reads depending on how the stream was opened: 0 here for
        // writing, 1 below for reading.
        ASSERT_EQ(m->routeFastPath(out), 1);
        out.endofrecord(1);
    }
    MzMachine got;
    {
        MzStream in(&w.block, 1);
        ASSERT_EQ(got.routeFastPath(in), 1);
    }
    EXPECT_EQ(field_dump(got), field_dump(*m));
    EXPECT_EQ(got.load_average, 3.25);
    // Every cut of the record fails.
    for (int n = 0; n < static_cast<int>(w.block.dsize); n += 4) {
        // At least one byte is requested because malloc(0) may return null, and memcpy must not be
        // given a null pointer even for a length of 0.
        datum part{static_cast<char *>(std::malloc(n > 0 ? n : 1)), n};
        std::memcpy(part.dptr, w.block.dptr, n);
        {
            // A new machine for each cut keeps fields read from one prefix out of the next
            // attempt. The stream also ends before its buffer is freed.
            MzMachine cut;
            MzStream in(&part, 1);
            EXPECT_EQ(cut.routeFastPath(in), 0) << n;
        }
        std::free(part.dptr);
    }
    m->rel_ref("test");
}

TEST_F(MachineTableTest, ReceivedMachineKeepsItsName) {
    MzMachine other("impostor.example");
    // Values that known does not have, so any field taken over from the refused record can be
    // recognised.
    other.cpus = 99;
    other.opsys = "ImpostorOS";
    other.status_class_names.insert(string("stolen"));
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        WireRecord w;
        {
            MzStream out(&w.block, 0);
            ASSERT_TRUE(fast ? other.routeFastPath(out) : Element::route_encode(out, &other));
            out.endofrecord(1);
        }
        MzStream in(&w.block, 1);
        Element *target = known;
        // Both forms must fail when the record names another machine than the one it is read into.
        EXPECT_EQ(fast ? known->routeFastPath(in) : Element::route_decode(in, target), 0);
        EXPECT_EQ(known->name(), "known.example");
        // Nothing of the other machine's record is taken, in either form.
        EXPECT_NE(known->cpus, 99);
        EXPECT_FALSE(known->opsys == "ImpostorOS");
        EXPECT_EQ(known->status_class_names.size(), 0);
        EXPECT_EQ(Machine::find_machine("impostor.example"), nullptr);
    }
    known->cpus = 0;
}

// Machine lists: with the locate flag a received name is looked up in the
// table (an unknown one is read into a new machine); without it the
// machine class makes it.
TEST_F(MachineTableTest, MachineListTakesKnownMachinesFromTheTable) {
    for (int locate : {1, 0}) {
        SCOPED_TRACE(locate);
        ContextList<MzMachine> sender;
        sender._locate_by_key = locate;
        // A second object with the same name as the table's machine. It is never entered in the
        // table, so finding known in the receiver proves the look-up went by name.
        MzMachine *a = new MzMachine("known.example");
        a->cpus = 8;
        MzMachine *b = new MzMachine("new.example");
        b->cpus = 4;
        sender.insert_last(a);
        sender.insert_last(b);
        WireRecord w;
        ASSERT_TRUE(encode_element(w, &sender));
        {
            // The receiver's scope ends inside the pass, which drops its reference on known and
            // brings the count back to 1 for the next pass.
            ContextList<MzMachine> receiver;
            MzStream in(&w.block, 1);
            in.list_merge_mode = 1;
            Element *target = &receiver;
            ASSERT_EQ(Element::route_decode(in, target), 1);
            ASSERT_EQ(receiver.count(), 2);
            // A null cursor starts at the head of the list, and each next call moves it on by one
            // link.
            UiLink<MzMachine> *cur = nullptr;
            MzMachine *first = receiver._list.next(cur);
            MzMachine *second = receiver._list.next(cur);
            EXPECT_EQ(first, known);
            EXPECT_EQ(known->cpus, 8);
            EXPECT_EQ(known->display_ref(), 2);  // the table's and the list's
            EXPECT_EQ(second->name(), "new.example");
            EXPECT_EQ(second->cpus, 4);
            EXPECT_EQ(second->display_ref(), 1);
            EXPECT_EQ(Machine::find_machine("new.example"), nullptr);
        }
        // Reset so that the 8 seen in the second pass must have come from that pass's record.
        known->cpus = 0;
    }
}

}  // namespace
